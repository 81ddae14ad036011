// Query blocks and set operations of the parse tree.

#include <memory>
#include <string>

#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace {

using namespace ast;

// A LIMIT or OFFSET count: an integer literal, 0 in the parser's empty form.
int64_t count_literal(const JsonValue& node, std::string_view refusal, int32_t clause_loc) {
  // A refusal points at the count as written when the tree says where it is.
  const auto* wrapper = std::get_if<JsonValue::Object>(&node.value);
  // The size test comes first because begin() must not be dereferenced on an empty object. A node
  // that is not a one-key wrapper gives 0, which the next line replaces with the position of the
  // clause.
  const int32_t at = wrapper != nullptr && wrapper->size() == 1 ? loc_from(wrapper->begin()->second) : 0;
  const int32_t loc = at > 0 ? at : clause_loc;
  const JsonValue* konst = object_member(node, "A_Const");
  // A hit for A_Const shows that the node is an object, so std::get cannot throw here. Expressions
  // such as LIMIT 5 + 5 or LIMIT $1 are of another kind and are refused, as is a wrapper with
  // further keys.
  if (konst == nullptr || std::get<JsonValue::Object>(node.value).size() != 1) {
    unsupported(refusal, loc);
  }
  const JsonValue* fields = konst;
  // Two layouts are read: the value lies directly in the constant, or one level down under val.
  if (const JsonValue* val = object_member(*konst, "val")) fields = val;
  std::optional<int64_t> value;
  if (const JsonValue* ival = object_member(*fields, "ival")) {
    // An ival object with nothing inside is LIMIT 0, and one holding ival 10 is LIMIT 10.
    if (std::get<JsonValue::Object>(ival->value).empty()) {
      value = 0;
    } else {
      value = int_member(*ival, "ival");
    }
  } else if (const JsonValue* integer = object_member(*fields, "Integer")) {
    value = int_member(*integer, "ival");
  }
  // The value is still empty for a constant that is no integer, such as LIMIT 1.5 or LIMIT NULL.
  // That case and a negative count share the caller's message.
  if (!value || *value < 0) unsupported(refusal, loc);
  return *value;
}

// Appends the WITH queries to stmt.ctes in written order, each body translated as a complete
// SELECT. It runs before the caller looks for a set operation, so a WITH in front of a UNION
// belongs to the union node and not to its left side.
void translate_ctes(const JsonValue& with, SelectStmt& stmt) {
  if (bool_member(with, "recursive")) unsupported("WITH RECURSIVE is not supported", stmt.loc.offset);
  const auto* ctes = array_member(with, "ctes");
  if (ctes == nullptr) return;
  for (const auto& entry : *ctes) {
    auto [kind, f] = node_wrapper(entry);
    if (kind != "CommonTableExpr") unsupported("withClause entry kind " + kind, stmt.loc.offset);
    CommonTableExpr cte;
    cte.loc = loc_of(f);
    const std::string* name = string_member(f, "ctename");
    if (name == nullptr) unsupported("CommonTableExpr missing ctename", cte.loc.offset);
    const JsonValue* query = member(f, "ctequery");
    if (query == nullptr) unsupported("CommonTableExpr missing ctequery", cte.loc.offset);
    auto [body_kind, body] = node_wrapper(*query);
    // A data-modifying body, as in WITH x AS (INSERT ...), is refused here.
    if (body_kind != "SelectStmt") {
      unsupported("CTE body must be a SelectStmt: " + body_kind, cte.loc.offset);
    }
    // The CTE node has no place for them; its columns would keep the names of the query.
    if (const auto* columns = array_member(f, "aliascolnames"); columns != nullptr && !columns->empty()) {
      unsupported("column names after a WITH query name (WITH " + *name +
                      "(...) AS ...) are not supported; name the columns in its SELECT list",
                  cte.loc.offset);
    }
    cte.name = *name;
    cte.query = std::make_unique<SelectStmt>(translate_select_stmt(body));
    stmt.ctes.push_back(std::move(cte));
  }
}


}  // namespace

// Refuses the clauses that have no place in the result, then reads WITH, then takes one of two
// ways: a set operation fills left and right and returns early, and a plain query block fills the
// remaining fields. Set operation branches, WITH queries and derived tables all recurse through
// here, so the nesting guard is held for the whole call.
SelectStmt translate_select_stmt(const JsonValue& f) {
  SelectStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  NestingGuard guard(loc);

  if (const auto* locking = array_member(f, "lockingClause"); locking != nullptr && !locking->empty()) {
    unsupported(
        "FOR UPDATE / FOR SHARE row locking is not supported: a streaming SELECT reads a flow of "
        "records, not lockable table rows",
        loc);
  }
  if (object_member(f, "intoClause") != nullptr) {
    unsupported(
        "SELECT INTO is not supported; create the target with CREATE TABLE ... WITH (...) and "
        "write to it with INSERT INTO ... SELECT",
        loc);
  }
  if (const auto* windows = array_member(f, "windowClause"); windows != nullptr && !windows->empty()) {
    unsupported(
        "named WINDOW definitions are not supported; write the OVER (...) specification inline on "
        "the aggregate",
        loc);
  }
  if (const JsonValue* with = object_member(f, "withClause")) translate_ctes(*with, stmt);

  if (const std::string* op = string_member(f, "op")) {
    const bool all = bool_member(f, "all");
    // Doubles as a flag and as text for the messages. A plain SELECT carries SETOP_NONE, which
    // matches no branch, leaves the word empty and falls through to the query block below.
    std::string_view word;
    if (*op == "SETOP_UNION") {
      stmt.set_op = all ? SetOpKind::UnionAll : SetOpKind::Union;
      word = "UNION";
    } else if (*op == "SETOP_INTERSECT") {
      stmt.set_op = all ? SetOpKind::IntersectAll : SetOpKind::Intersect;
      word = "INTERSECT";
    } else if (*op == "SETOP_EXCEPT") {
      stmt.set_op = all ? SetOpKind::ExceptAll : SetOpKind::Except;
      word = "EXCEPT";
    }
    if (!word.empty()) {
      // The set-operation node has no place for these clauses; dropping them
      // would run a different query than the one written.
      const std::string suffix = " on the result of " + std::string(word) + " is not supported";
      if (const auto* sort = array_member(f, "sortClause"); sort != nullptr && !sort->empty()) {
        unsupported("ORDER BY" + suffix, loc);
      }
      // Only a clause on the combined result is found here. In a UNION b LIMIT 5 the limit sits on
      // the union node and is refused; in a UNION (b LIMIT 5) it sits inside rarg and is
      // translated with that branch.
      if (present(f, "limitCount")) unsupported("LIMIT" + suffix, loc);
      if (present(f, "limitOffset")) unsupported("OFFSET" + suffix, loc);
      const JsonValue* larg = object_member(f, "larg");
      const JsonValue* rarg = object_member(f, "rarg");
      if (larg == nullptr || rarg == nullptr) {
        unsupported(std::string(word) + " missing larg/rarg in parse tree", loc);
      }
      // The branches are plain field objects without a node wrapper, so they go straight into the
      // recursion. For a UNION b UNION c the left side is the union of a and b, and the right side
      // is c.
      stmt.left = std::make_unique<SelectStmt>(translate_select_stmt(*larg));
      stmt.right = std::make_unique<SelectStmt>(translate_select_stmt(*rarg));
      // Returning here leaves targets and from empty on a set operation; translate_range_subselect
      // copes by following left to find a position.
      return stmt;
    }
  }

  if (const auto* targets = array_member(f, "targetList")) {
    for (const auto& entry : *targets) {
      auto [kind, t] = node_wrapper(entry);
      if (kind != "ResTarget") unsupported("targetList entry kind " + kind, loc);
      SelectItem item;
      item.loc = loc_of(t);
      const JsonValue* val = member(t, "val");
      if (val == nullptr) unsupported("ResTarget missing val", item.loc.offset);
      item.expr = translate_expression(*val);
      if (const std::string* alias = string_member(t, "name")) item.alias = *alias;
      stmt.targets.push_back(std::move(item));
    }
  }
  if (const auto* from = array_member(f, "fromClause")) {
    for (const auto& entry : *from) {
      FromItem item = translate_from_item(entry);
      // A table named directly in the FROM list is kept twice, in tables and in from, and the copy
      // has to be made before the move below. Tables inside a join are not added: FROM a, b JOIN c
      // ON ... gives one entry in tables, a, and two in from.
      if (const auto* table = std::get_if<TableRef>(&item)) stmt.tables.push_back(*table);
      stmt.from.push_back(std::move(item));
    }
  }
  if (present(f, "whereClause")) stmt.where = translate_expression(*member(f, "whereClause"));
  if (const auto* groups = array_member(f, "groupClause")) {
    for (const auto& entry : *groups) stmt.group_by.push_back(translate_expression(entry));
  }
  if (present(f, "havingClause")) {
    // Depends on group_by being filled already, so it must stay after the groupClause loop.
    if (stmt.group_by.empty()) {
      unsupported(
          "HAVING without GROUP BY is not supported: a streaming SELECT has no single-group result "
          "to filter; add a GROUP BY (for example a window) or move the predicate to WHERE",
          loc);
    }
    stmt.having = translate_expression(*member(f, "havingClause"));
  }
  if (const auto* sort = array_member(f, "sortClause")) {
    for (const auto& entry : *sort) stmt.order_by.push_back(translate_sort_item(entry, "sortClause", loc));
  }
  // FETCH FIRST n ROWS ONLY shares limitCount with LIMIT n and passes. WITH TIES may return more
  // rows than the count, which a plain limit cannot express.
  if (const std::string* option = string_member(f, "limitOption");
      option != nullptr && *option == "LIMIT_OPTION_WITH_TIES") {
    unsupported("FETCH ... WITH TIES", loc);
  }
  if (present(f, "limitCount")) {
    stmt.limit =
        count_literal(*member(f, "limitCount"), "LIMIT must be a non-negative integer literal", loc);
  }
  if (present(f, "limitOffset")) {
    stmt.offset =
        count_literal(*member(f, "limitOffset"), "OFFSET must be a non-negative integer literal", loc);
  }
  // Plain DISTINCT arrives as a list holding one empty node, DISTINCT ON (a) as a list of its
  // expressions. An element with content therefore marks the ON form, and a list of empty nodes
  // just sets the flag.
  if (const auto* distinct = array_member(f, "distinctClause"); distinct != nullptr && !distinct->empty()) {
    for (const auto& element : *distinct) {
      const auto* obj = std::get_if<JsonValue::Object>(&element.value);
      if (obj != nullptr && !obj->empty()) {
        unsupported("SELECT DISTINCT ON (...) is not supported yet", loc);
      }
    }
    stmt.distinct = true;
  }
  return stmt;
}

}  // namespace rivul::sql
