// FROM items, type names, column definitions and storage options of the parse tree.

#include <limits>
#include <memory>
#include <string>

#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace {

using namespace ast;

// Column names in an alias, AS s(x, y): the FROM items have no place for them,
// and ignoring them would leave the columns under their old names.
void refuse_alias_columns(const JsonValue& f, int32_t loc) {
  // A missing alias, an alias without colnames and an empty colnames list all pass, so AS s is
  // accepted and only a form such as AS s(x) reaches the refusal.
  const JsonValue* alias = object_member(f, "alias");
  const auto* columns = alias != nullptr ? array_member(*alias, "colnames") : nullptr;
  if (columns == nullptr || columns->empty()) return;
  // The alias name only serves the message; without one the text reads AS (...).
  const std::string* name = string_member(*alias, "aliasname");
  unsupported("column names in an alias (AS " + (name != nullptr ? *name : std::string()) +
                  "(...)) are not supported; rename the columns in a derived table's SELECT list",
              loc);
}

// Both sides go back through translate_from_item, so the result nests as the parser built it: a
// JOIN b JOIN c becomes a join whose left side is itself the join of a and b. The node owns both
// of its sides.
FromItem translate_join(const JsonValue& f) {
  const Loc loc = loc_of(f);
  refuse_alias_columns(f, loc.offset);
  auto join = std::make_unique<JoinClause>();
  join->loc = loc;
  // Without a jointype the node keeps the kind JoinClause starts with. A type that is named but is
  // not one of these four is refused, not taken for an inner join.
  if (const std::string* type = string_member(f, "jointype")) {
    if (*type == "JOIN_INNER") {
      join->kind = JoinKind::Inner;
    } else if (*type == "JOIN_LEFT") {
      join->kind = JoinKind::Left;
    } else if (*type == "JOIN_RIGHT") {
      join->kind = JoinKind::Right;
    } else if (*type == "JOIN_FULL") {
      join->kind = JoinKind::Full;
    } else {
      unsupported("join type " + *type, loc.offset);
    }
  }
  // Both sides are checked before either is translated, because the calls below dereference them.
  const JsonValue* larg = member(f, "larg");
  const JsonValue* rarg = member(f, "rarg");
  if (larg == nullptr || rarg == nullptr) unsupported("JoinExpr missing larg/rarg", loc.offset);
  join->left = translate_from_item(*larg);
  join->right = translate_from_item(*rarg);
  // CROSS JOIN arrives as JOIN_INNER with no quals, so an inner join may leave here with join->on
  // as constructed.
  if (present(f, "quals")) join->on = translate_expression(*member(f, "quals"));
  // The grammar gives a join no position: the item it joins stands for it.
  if (join->loc.offset <= 0) join->loc.offset = offset_of(join->right);
  return join;
}

// The body is translated before the alias is examined, so an unsupported clause inside the
// subquery is reported ahead of a missing alias.
FromItem translate_range_subselect(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const JsonValue* subquery = member(f, "subquery");
  if (subquery == nullptr) unsupported("RangeSubselect missing subquery", loc.offset);
  auto [kind, body] = node_wrapper(*subquery);
  if (kind != "SelectStmt") unsupported("derived-table body must be a SelectStmt: " + kind, loc.offset);
  auto item = std::make_unique<SubqueryItem>();
  item->loc = loc;
  item->query = std::make_unique<SelectStmt>(translate_select_stmt(body));
  // The grammar gives a derived table no position: its first SELECT item stands for it.
  for (const SelectStmt* q = item->query.get(); item->loc.offset <= 0 && q != nullptr; q = q->left.get()) {
    // An offset of 0 or below counts as unknown. A set operation has no targets of its own, so the
    // walk goes down its left branch: in (SELECT a UNION SELECT b) AS s the union yields 0 when it
    // has no position, and the next step takes the first SELECT or its item a. The loop ends at
    // the first position found or when no left branch remains.
    item->loc.offset = q->loc.offset > 0 ? q->loc.offset : q->targets.empty() ? 0 : q->targets.front().loc.offset;
  }
  refuse_alias_columns(f, loc.offset);
  const JsonValue* alias = object_member(f, "alias");
  const std::string* name = alias != nullptr ? string_member(*alias, "aliasname") : nullptr;
  // A table can go without an alias because it has a name of its own; a derived table has no other
  // name to qualify its columns with.
  if (name == nullptr) unsupported("derived table requires an alias (use 'AS sub_name')", loc.offset);
  item->alias = *name;
  return item;
}

// Compares the whole string with each entry and falls back to Other instead of failing, so
// CONSTR_ATTR_DEFERRABLE becomes Other. The caller stores the raw contype beside the kind, which
// keeps such constraints distinguishable.
ColumnConstraintKind constraint_kind(const std::string& contype) {
  static constexpr std::pair<std::string_view, ColumnConstraintKind> kKinds[] = {
      {"CONSTR_PRIMARY", ColumnConstraintKind::PrimaryKey},
      {"CONSTR_NOTNULL", ColumnConstraintKind::NotNull},
      {"CONSTR_NULL", ColumnConstraintKind::Null},
      {"CONSTR_UNIQUE", ColumnConstraintKind::Unique},
      {"CONSTR_CHECK", ColumnConstraintKind::Check},
      {"CONSTR_DEFAULT", ColumnConstraintKind::Default},
      {"CONSTR_FOREIGN", ColumnConstraintKind::References},
      {"CONSTR_GENERATED", ColumnConstraintKind::Generated},
      {"CONSTR_IDENTITY", ColumnConstraintKind::Identity},
  };
  for (const auto& [text, kind] : kKinds) {
    if (contype == text) return kind;
  }
  return ColumnConstraintKind::Other;
}

}  // namespace

// The recursive entry for one FROM item. A join calls back here for each side, and a derived table
// goes on to translate_select_stmt, which returns here for its own FROM list. A table is returned
// by value, the other two as owning pointers.
FromItem translate_from_item(const JsonValue& node) {
  auto [kind, f] = node_wrapper(node);
  // The guard lives until this call returns, so a join inside a join holds one more of them. It
  // has to exist before the dispatch below, where the recursion happens.
  NestingGuard guard(loc_from(f));
  if (kind == "RangeVar") return translate_range_var(f);
  if (kind == "JoinExpr") return translate_join(f);
  if (kind == "RangeSubselect") return translate_range_subselect(f);
  // A function in FROM, which the parser calls RangeFunction, ends here.
  unsupported("FROM-clause source kind " + kind, 0);
}

// Serves INSERT targets as well as FROM items, so the refusal of alias columns covers both. The
// schema and alias are assigned only when the statement wrote them.
TableRef translate_range_var(const JsonValue& f) {
  TableRef ref;
  ref.loc = loc_of(f);
  const std::string* name = string_member(f, "relname");
  if (name == nullptr) unsupported("RangeVar missing relname", ref.loc.offset);
  ref.name = *name;
  if (const std::string* schema = string_member(f, "schemaname")) ref.schema = *schema;
  refuse_alias_columns(f, ref.loc.offset);
  if (const JsonValue* alias = object_member(f, "alias")) {
    if (const std::string* alias_name = string_member(*alias, "aliasname")) ref.alias = *alias_name;
  }
  return ref;
}

// Gathers the qualified name, the modifiers in written order and the number of array dimensions.
// For numeric(10,2)[] the parser supplies pg_catalog and numeric as names, and the result has
// modifiers 10 and 2 and array_dims 1.
TypeName translate_type_name(const JsonValue& f) {
  TypeName type;
  type.loc = loc_of(f);
  const int32_t loc = type.loc.offset;
  const auto* names = array_member(f, "names");
  if (names == nullptr) unsupported("TypeName missing names", loc);
  // This has to precede names->back() below, which is undefined on an empty array.
  if (names->empty()) unsupported("TypeName has empty names", loc);
  if (names->size() > 2) unsupported("multi-level type namespace not supported", loc);
  // A set of values per call has no column type.
  if (bool_member(f, "setof")) unsupported("SETOF types (RETURNS SETOF ...) are not supported", loc);
  // With two names the first is the schema and the last the type. With one name, back() is that
  // name and the schema is left as constructed.
  if (names->size() == 2) type.schema = string_atom((*names)[0]);
  type.name = string_atom(names->back());
  if (const auto* typmods = array_member(f, "typmods")) {
    for (const auto& mod : *typmods) {
      auto [kind, body] = node_wrapper(mod);
      if (kind != "A_Const") unsupported("typmod must be A_Const, got " + kind, loc);
      const JsonValue* ival = object_member(body, "ival");
      if (ival == nullptr) unsupported("typmod expected integer", loc);
      const JsonValue* value = member(*ival, "ival");
      // The parser omits fields that hold zero, so the second modifier of numeric(10,0) is an ival
      // object with nothing inside and is stored as 0. Absence is tested before the number is read
      // because only a missing value means zero; one that is present but no integer is refused.
      if (value == nullptr) {
        type.modifiers.push_back(0);
        continue;
      }
      auto number = int_member(*ival, "ival");
      if (!number) unsupported("typmod expected integer", loc);
      // The parser's integer constants fit 32 bits; a wider number is not a type modifier.
      if (*number < std::numeric_limits<int32_t>::min() ||
          *number > std::numeric_limits<int32_t>::max()) {
        unsupported("typmod expected integer", loc);
      }
      // The range check above makes this cast exact: 2147483647 is kept, while 2147483648 has
      // already been refused instead of wrapping.
      type.modifiers.push_back(static_cast<int32_t>(*number));
    }
  }
  if (const auto* bounds = array_member(f, "arrayBounds")) {
    // Counts the bracket pairs and drops the sizes: int[3][4] gives 2.
    type.array_dims = static_cast<int32_t>(bounds->size());
  }
  return type;
}

// Records which constraints a column has, not their contents: x int DEFAULT 5 yields one
// constraint of kind Default without the 5. Name and type are mandatory, and a column without
// constraints gets an empty list.
ColumnDef translate_column_def(const JsonValue& f) {
  ColumnDef column;
  column.loc = loc_of(f);
  const std::string* name = string_member(f, "colname");
  if (name == nullptr) unsupported("ColumnDef missing colname", column.loc.offset);
  column.name = *name;
  const JsonValue* type = object_member(f, "typeName");
  if (type == nullptr) unsupported("ColumnDef missing typeName", column.loc.offset);
  column.type = translate_type_name(*type);
  // A collation would order and compare the column's text otherwise than the
  // engine does; refused rather than dropped.
  if (object_member(f, "collClause") != nullptr) {
    unsupported("COLLATE on column '" + column.name + "' (text compares byte for byte)", column.loc.offset);
  }
  if (const auto* constraints = array_member(f, "constraints")) {
    for (const auto& element : *constraints) {
      const auto* obj = std::get_if<JsonValue::Object>(&element.value);
      if (obj == nullptr) continue;
      for (const auto& [key, body] : *obj) {
        if (key != "Constraint" || !body.is<JsonValue::Object>()) continue;
        ColumnConstraint constraint;
        if (const std::string* contype = string_member(body, "contype")) constraint.contype = *contype;
        constraint.kind = constraint_kind(constraint.contype);
        // A constraint takes the position of its column, not one of its own.
        constraint.loc = column.loc;
        column.constraints.push_back(std::move(constraint));
      }
    }
  }
  return column;
}

StorageOption translate_storage_option(const JsonValue& f) {
  StorageOption option;
  option.loc = loc_of(f);
  const std::string* key = string_member(f, "defname");
  if (key == nullptr) unsupported("DefElem missing defname", option.loc.offset);
  option.key = *key;
  const JsonValue* arg = member(f, "arg");
  // An option written without a value, as in WITH (flag), has no arg and is refused, so
  // option.value is always taken from the statement.
  if (arg == nullptr) unsupported("CREATE TABLE storage option requires a value", option.loc.offset);
  option.value = string_atom(*arg);
  return option;
}

}  // namespace rivul::sql
