// Expression nodes of the parse tree to syntax-tree expressions.

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "expr/timestamp_json_path.h"
#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace {

using namespace ast;

// Raised from translate_expression for a SQLValueFunction node, so the reader is told what to use
// instead of seeing a bare node name.
constexpr std::string_view kWallClockRefusal =
    "CURRENT_TIMESTAMP / CURRENT_DATE and other wall-clock values are not supported: rivul keeps "
    "SQL deterministic; use the event-time column or a windowing TVF";
// Used twice in translate_over: when the frame bounds are not a supported pair, and when neither
// the ROWS nor the RANGE bit is set.
constexpr std::string_view kFrameRefusal =
    "window frame not supported: only UNBOUNDED PRECEDING or <n> PRECEDING (ROWS/RANGE), ending "
    "at CURRENT ROW";
// One message covers every unusable offset: not a constant, a constant of the wrong kind, an
// interval that did not fold, or a negative value.
constexpr std::string_view kOffsetRefusal =
    "window frame PRECEDING offset must be a non-negative constant";

// Frame option bits of the parser.
constexpr int64_t kFrameRange = 0x2;
// The bits combine. ROWS 5 PRECEDING up to the current row sets 0x4, 0x400 and 0x800, which
// together make 0xC04; translate_over tests them one by one and ignores bits it does not name.
constexpr int64_t kFrameRows = 0x4;
constexpr int64_t kFrameStartUnboundedPreceding = 0x20;
constexpr int64_t kFrameEndCurrentRow = 0x400;
// With this bit set the distance itself is not in the options; it arrives as a separate
// startOffset node.
constexpr int64_t kFrameStartOffsetPreceding = 0x800;
constexpr int64_t kFrameExclusions = 0x8000 | 0x10000 | 0x20000;  // EXCLUDE CURRENT ROW, GROUP, TIES

// Only the bytes A to Z change. Non-ASCII bytes pass through untouched and the result does not
// depend on the process locale, so the same query text gives the same function name everywhere.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Allocates a node and stamps its location; the remaining fields keep their defaults until the
// caller fills them in.
template <typename Node>
std::unique_ptr<Node> make(Loc loc) {
  auto node = std::make_unique<Node>();
  node->loc = loc;
  return node;
}

// The translated elements of an array member (none when absent).
std::vector<Expr> translate_list(const JsonValue& fields, std::string_view key) {
  // An absent array and an empty one give the same empty result. A caller for which absence is an
  // error has to test array_member itself first, as translate_bool_expr does for args.
  std::vector<Expr> out;
  if (const auto* items = array_member(fields, key)) {
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(translate_expression(item));
  }
  return out;
}

// Besides ordinary calls, IN, LIKE, NULLIF, BETWEEN, COALESCE, GREATEST and LEAST are turned into
// calls by name here, so these lower-case names and the argument order are the contract with
// whatever reads the tree.
std::unique_ptr<FunctionCall> make_call(std::string name, std::vector<Expr> args, Loc loc) {
  auto call = make<FunctionCall>(loc);
  call->name = std::move(name);
  call->args = std::move(args);
  return call;
}

// The negated forms NOT IN, NOT LIKE and NOT BETWEEN have no node of their own: they are the
// positive call wrapped by this function. Both nodes carry the same location.
Expr negate(Expr operand, Loc loc) {
  auto n = make<NotOp>(loc);
  n->operand = std::move(operand);
  return n;
}

// Digits with an optional minus sign, within 64 bits.
std::optional<int64_t> whole_number(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The pointer check rejects trailing text: for "1e3" the conversion stops at the e, so the text
  // is not a whole number here. An empty string and a value outside 64 bits are reported through
  // ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Expr translate_a_const(const JsonValue& f) {
  const Loc loc = loc_of(f);
  // NULL is tested first because it carries no value member; without this line it would reach the
  // refusal at the end.
  if (bool_member(f, "isnull")) return NullLiteral{loc};
  if (const JsonValue* ival = object_member(f, "ival")) {
    // A present ival object without its inner number stands for zero, hence the default of 0 and
    // not a refusal.
    return IntLiteral{int_member(*ival, "ival").value_or(0), loc};
  }
  if (const JsonValue* fval = object_member(f, "fval")) {
    if (const std::string* text = string_member(*fval, "fval")) {
      // The grammar writes integers beyond 32 bits as numbers with a fraction;
      // one that fits 64 bits is an integer all the same.
      if (std::optional<int64_t> integer = whole_number(*text)) return IntLiteral{*integer, loc};
      // Reached by real fractions and exponents, and also by integers too large for 64 bits:
      // 3000000000 has already returned as an integer, while 9223372036854775808 becomes a float
      // literal.
      double value = 0;
      const char* end = text->data() + text->size();
      auto [ptr, ec] = std::from_chars(text->data(), end, value);
      // All of the text must be consumed and the value must be finite, so 1e400, which is out of
      // range for a double, is refused and does not turn into infinity.
      if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
        unsupported("unparseable numeric literal", loc.offset);
      }
      // The source text travels with the double because the conversion can lose digits: 0.1 has no
      // exact binary form, but its text is exact.
      return FloatLiteral{value, *text, loc};
    }
  }
  if (const JsonValue* sval = object_member(f, "sval")) {
    if (const std::string* s = string_member(*sval, "sval")) return StringLiteral{*s, loc};
  }
  if (const JsonValue* boolval = object_member(f, "boolval")) {
    return BoolLiteral{bool_member(*boolval, "boolval"), loc};
  }
  unsupported("A_Const literal kind", loc.offset);
}

// Collects the dotted parts in written order. A name t.a gives names t and a; t.* gives the name t
// with star set; a bare * gives star with no names.
Expr translate_column_ref(const JsonValue& f) {
  ColumnRef ref;
  ref.loc = loc_of(f);
  const auto* parts = array_member(f, "fields");
  if (parts == nullptr) unsupported("ColumnRef missing fields", ref.loc.offset);
  for (const auto& part : *parts) {
    auto [kind, body] = node_wrapper(part);
    if (kind == "A_Star") {
      ref.star = true;
    } else if (const std::string* s = kind == "String" ? string_member(body, "sval") : nullptr) {
      ref.names.push_back(*s);
    } else {
      unsupported("ColumnRef field kind " + kind, ref.loc.offset);
    }
  }
  return ref;
}


// Builds the window of an aggregate: partitioning, ordering, then the frame. With no frame
// options, or with UNBOUNDED PRECEDING to CURRENT ROW, the frame and preceding fields keep their
// defaults; only a bounded frame sets them.
std::unique_ptr<OverClause> translate_over(const JsonValue& f) {
  auto over = make<OverClause>(loc_of(f));
  const int32_t loc = over->loc.offset;
  // Named windows cannot be defined, so a reference to one would otherwise
  // silently read as an empty OVER ().
  if (string_member(f, "name") != nullptr || string_member(f, "refname") != nullptr) {
    unsupported(
        "named window reference in OVER; write the OVER (...) specification inline on the "
        "aggregate",
        loc);
  }
  over->partition_by = translate_list(f, "partitionClause");
  if (const auto* order = array_member(f, "orderClause")) {
    // Shares translate_sort_item with other ORDER BY lists, so the same rules on direction and
    // null order hold inside OVER. The clause name is passed only to word errors.
    for (const auto& entry : *order) over->order_by.push_back(translate_sort_item(entry, "OVER orderClause", loc));
  }
  const JsonValue* opts = member(f, "frameOptions");
  // The type test must come before the next line, which dereferences the optional from int_member
  // without checking it.
  if (opts == nullptr || !(opts->is<int64_t>() || opts->is<double>())) return over;
  const int64_t bits = *int_member(f, "frameOptions");
  // The frame kinds below have no place for excluded rows.
  if ((bits & kFrameExclusions) != 0) {
    unsupported("window frame EXCLUDE (CURRENT ROW / GROUP / TIES) is not supported", loc);
  }
  const bool end_current = (bits & kFrameEndCurrentRow) != 0;
  if ((bits & kFrameStartUnboundedPreceding) != 0 && end_current) return over;
  // What is left must be exactly an offset start and a current-row end. A frame ending at a
  // FOLLOWING bound, or starting at CURRENT ROW, stops here.
  if (!(end_current && (bits & kFrameStartOffsetPreceding) != 0)) unsupported(kFrameRefusal, loc);
  if ((bits & kFrameRows) != 0) {
    over->frame = FrameKind::Rows;
  } else if ((bits & kFrameRange) != 0) {
    over->frame = FrameKind::Range;
  } else {
    unsupported(kFrameRefusal, loc);
  }
  const JsonValue* offset = member(f, "startOffset");
  if (offset == nullptr) unsupported("bounded window frame missing PRECEDING offset", loc);
  // Stays empty unless one of the two accepted forms yields a number. A plain 5 gives 5 and
  // INTERVAL '10' SECOND gives 10000 milliseconds; a constant held as fval, such as 2.5, leaves it
  // empty and is refused below.
  std::optional<int64_t> preceding;
  auto [kind, body] = node_wrapper(*offset);
  if (kind == "A_Const") {
    if (const JsonValue* ival = object_member(body, "ival")) {
      preceding = int_member(*ival, "ival").value_or(0);
    }
  } else if (kind == "TypeCast") {
    const JsonValue* type = member(body, "typeName");
    const JsonValue* arg = member(body, "arg");
    if (type != nullptr && arg != nullptr) {
      preceding = interval_typecast_to_ms(translate_type_name(*type), *arg);
    }
  }
  // Zero is allowed and means the frame starts at the current row's own position or value; a
  // negative offset is refused.
  if (!preceding || *preceding < 0) unsupported(kOffsetRefusal, loc);
  over->preceding = *preceding;
  return over;
}

Expr translate_func_call(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const auto* funcname = array_member(f, "funcname");
  if (funcname == nullptr || funcname->empty()) unsupported("FuncCall missing funcname", loc.offset);
  // The last part of the name is the function, so a schema prefix is dropped: pg_catalog.sum is
  // read as sum. Operator names are read from the front of their list instead.
  std::string name = ascii_lower(string_atom(funcname->back()));
  auto call = make_call(std::move(name), translate_list(f, "args"), loc);
  call->distinct = bool_member(f, "agg_distinct");
  // DISTINCT is carried over on the call, but FILTER and an inner ORDER BY have no field to go to.
  // They are refused because dropping them would change the result of the aggregate.
  if (present(f, "agg_filter")) {
    unsupported(
        "aggregate FILTER clause (rewrite as CASE WHEN inside the aggregate, e.g. SUM(CASE WHEN p "
        "THEN v END))",
        loc.offset);
  }
  if (const auto* order = array_member(f, "agg_order"); order != nullptr && !order->empty()) {
    unsupported("aggregate ORDER BY (e.g. array_agg(x ORDER BY y)) is not supported", loc.offset);
  }
  if (const JsonValue* over = object_member(f, "over")) call->over = translate_over(*over);
  return call;
}

// Maps the accepted type names onto the five cast targets. The names must already be in lower
// case, as the comparison is exact. An empty result means the type cannot be cast to, and
// translate_type_cast turns that into its refusal.
std::string cast_target(const std::string& type) {
  if (type == "int" || type == "int2" || type == "int4" || type == "int8" || type == "integer" ||
      type == "smallint" || type == "bigint") {
    return "int";
  }
  // Both float widths share one target and no width is recorded for them, unlike the narrow
  // integers, whose width translate_type_cast adds as a modifier.
  if (type == "float4" || type == "float8" || type == "real" || type == "double") return "float";
  if (type == "numeric") return "decimal";
  if (type == "text" || type == "varchar" || type == "string") return "str";
  if (type == "bool" || type == "boolean") return "bool";
  return {};
}

// The width in bits of a narrow integer type, or 0 for a 64-bit one.
int32_t integer_width(const std::string& type) {
  if (type == "int2" || type == "smallint") return 16;
  if (type == "int4" || type == "int" || type == "integer") return 32;
  // Names that are not integers also end here, so the result means something only once the cast
  // target is known to be int.
  return 0;
}

// TIMESTAMP '...' and TIMESTAMPTZ '...' of a string constant: epoch
// milliseconds, as every time inside an expression is.
std::optional<Expr> timestamp_literal(const TypeName& type, const JsonValue& arg, Loc loc) {
  const bool with_zone = type.name == "timestamptz";
  if (type.name != "timestamp" && !with_zone) return std::nullopt;
  const JsonValue* konst = object_member(arg, "A_Const");
  const JsonValue* sval = konst != nullptr ? object_member(*konst, "sval") : nullptr;
  const std::string* text = sval != nullptr ? string_member(*sval, "sval") : nullptr;
  if (text == nullptr) return std::nullopt;
  const std::optional<int64_t> ms = operators::value_expr_detail::parse_timestamp_literal(*text, with_zone);
  // The text can only be non-null when konst was found, so using konst for the error location is
  // valid here.
  if (!ms) {
    unsupported(std::string(with_zone ? "TIMESTAMPTZ" : "TIMESTAMP") + " '" + *text +
                    "' is not a timestamp (expected YYYY-MM-DD[ HH:MM[:SS[.fff]]]" +
                    (with_zone ? "[Z|+HH:MM]" : "") + ")",
                loc_from(*konst));
  }
  return IntLiteral{*ms, loc};
}

// The order of the tests matters. Intervals and timestamp strings are folded to integer literals
// of milliseconds first, CHAR(n) gets its own message next, and only the remaining types become a
// CastOp.
Expr translate_type_cast(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const JsonValue* arg = member(f, "arg");
  const JsonValue* type_node = member(f, "typeName");
  if (arg == nullptr || type_node == nullptr) unsupported("TypeCast missing arg/typeName", loc.offset);
  TypeName type = translate_type_name(*type_node);
  if (auto ms = interval_typecast_to_ms(type, *arg)) return IntLiteral{*ms, loc};
  // Any interval still here was not folded: it has no unit, an unsupported unit, an operand that
  // is not a string, or a product beyond 64 bits. All of these are refused; the code below only
  // picks the location and the wording.
  if (type.name == "interval") {
    // The cast has no place of its own: the literal's is where it was written.
    const JsonValue* konst = object_member(*arg, "A_Const");
    const JsonValue* sval = konst != nullptr ? object_member(*konst, "sval") : nullptr;
    const std::string* text = sval != nullptr ? string_member(*sval, "sval") : nullptr;
    // Takes the first known place in this order: the string constant, the cast, the type name. A
    // negative offset means the place is not known.
    const int32_t at = konst != nullptr && loc_from(*konst) >= 0 ? loc_from(*konst)
                       : loc.offset >= 0                         ? loc.offset
                                                                 : type.loc.offset;
    // The operand may be any expression, for example a column cast to interval, and then there is
    // no text to quote in the message.
    const std::string shown = text != nullptr ? "INTERVAL '" + *text + "'" : std::string("INTERVAL of an expression");
    // Without modifiers the unit was missing or written inside the quotes, as in INTERVAL '10
    // seconds', so the message shows how to move it out. With modifiers the unit was given, and
    // the other message applies.
    if (type.modifiers.empty()) {
      unsupported(shown + " is not supported: write the unit outside the quotes, as a whole number of one unit "
                          "(e.g. INTERVAL '10' SECOND, or MINUTE, HOUR, DAY)",
                  at);
    }
    unsupported(shown + " with this unit is not supported: an interval is a whole number of one unit, DAY, HOUR, "
                        "MINUTE or SECOND, within 64 bits of milliseconds",
                at);
  }
  // TIMESTAMP '...' has no place of its own: its type name stands for it.
  if (auto ts = timestamp_literal(type, *arg, loc.offset < 0 ? type.loc : loc)) return std::move(*ts);
  if (type.name == "bpchar") {
    unsupported("CAST to CHAR(n) (it pads and cuts to n characters); cast to VARCHAR or TEXT", loc.offset);
  }
  auto cast = make<CastOp>(loc);
  // The operand is translated before the target type is checked, so when both are unsupported the
  // error is about the operand.
  cast->operand = translate_expression(*arg);
  cast->target = cast_target(type.name);
  if (cast->target.empty()) {
    unsupported("CAST to '" + type.name +
                    "' not supported (supported targets: integer / float / numeric / text / "
                    "boolean)",
                loc.offset);
  }
  // The meaning of modifiers depends on the target: the type's own modifiers for decimal, a bit
  // width for int, a length for str. A reader must look at target first.
  if (cast->target == "decimal") cast->modifiers = std::move(type.modifiers);
  if (cast->target == "int" && type.array_dims == 0) {
    // CAST(x AS smallint) gets the modifier 16 and CAST(x AS integer) gets 32. A cast to bigint
    // gets none, so an empty list on an int target means 64 bits.
    if (const int32_t bits = integer_width(type.name)) cast->modifiers.push_back(bits);
  }
  // VARCHAR(10) yields the single modifier 10. TEXT and a plain VARCHAR have no modifiers, skip
  // this block and stay without a length limit.
  if (cast->target == "str" && type.array_dims == 0 && !type.modifiers.empty()) {
    if (type.modifiers.size() != 1 || type.modifiers[0] < 1) {
      unsupported("CAST to VARCHAR(n) needs one positive length", loc.offset);
    }
    cast->modifiers.push_back(type.modifiers[0]);
  }
  return cast;
}

Expr translate_bool_expr(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const std::string* op = string_member(f, "boolop");
  if (op == nullptr) unsupported("BoolExpr missing boolop", loc.offset);
  // Checked for all three operators, because translate_list would quietly give no operands and the
  // NOT branch dereferences the array.
  if (array_member(f, "args") == nullptr) unsupported("BoolExpr missing args", loc.offset);
  if (*op == "AND_EXPR" || *op == "OR_EXPR") {
    auto node = make<LogicalOp>(loc);
    node->op = *op == "AND_EXPR" ? LogicalKind::And : LogicalKind::Or;
    // The operand list is kept flat as the parser delivers it, so a AND b AND c can be one node
    // with three operands; readers must not assume exactly two.
    node->operands = translate_list(f, "args");
    return node;
  }
  if (*op == "NOT_EXPR") {
    const auto& args = *array_member(f, "args");
    if (args.size() != 1) unsupported("NOT_EXPR must have exactly one arg", loc.offset);
    return negate(translate_expression(args[0]), loc);
  }
  unsupported("BoolExpr boolop '" + *op + "'", loc.offset);
}

Expr translate_null_test(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const JsonValue* arg = member(f, "arg");
  if (arg == nullptr) unsupported("NullTest missing arg", loc.offset);
  auto node = make<IsNullOp>(loc);
  node->operand = translate_expression(*arg);
  const std::string* type = string_member(f, "nulltesttype");
  // Only the exact text IS_NOT_NULL negates. A missing or different test type is read as IS NULL.
  node->negated = type != nullptr && *type == "IS_NOT_NULL";
  return node;
}

Expr translate_case(const JsonValue& f) {
  const Loc loc = loc_of(f);
  // The simple form keeps its operand in arg and only the comparison values in the branches.
  // Translating the branches alone would treat those values as conditions, so the form is refused.
  if (member(f, "arg") != nullptr) {
    unsupported("simple-form CASE <expr> WHEN ... is not supported; use searched form", loc.offset);
  }
  const auto* args = array_member(f, "args");
  if (args == nullptr) unsupported("CASE expression missing WHEN branches", loc.offset);
  auto node = make<CaseExpr>(loc);
  for (const auto& entry : *args) {
    auto [kind, when] = node_wrapper(entry);
    if (kind != "CaseWhen") unsupported("CASE branch is not a CaseWhen node: " + kind, loc.offset);
    const Loc when_loc = loc_of(when);
    const JsonValue* cond = member(when, "expr");
    const JsonValue* result = member(when, "result");
    if (cond == nullptr || result == nullptr) {
      unsupported("CaseWhen missing expr or result", when_loc.offset);
    }
    // Branches are appended in source order, which has to be kept because the first condition that
    // holds decides the result of a CASE.
    CaseBranch branch;
    branch.when = translate_expression(*cond);
    branch.then = translate_expression(*result);
    branch.loc = when_loc;
    node->branches.push_back(std::move(branch));
  }
  if (node->branches.empty()) unsupported("CASE requires at least one WHEN branch", loc.offset);
  // The presence test guards the dereference. Without an ELSE, else_result keeps its default
  // state.
  if (present(f, "defresult")) node->else_result = translate_expression(*member(f, "defresult"));
  return node;
}

Expr translate_row(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const std::string* format = string_member(f, "row_format");
  // A parenthesised list such as (a, b) also arrives as a RowExpr, told apart only by its format.
  // The left side of an IN subquery does not get here, since set_in_test_ unpacks it itself.
  if (format == nullptr || *format != "COERCE_EXPLICIT_CALL") {
    unsupported(
        "use ROW(...) to construct a row; the implicit (a, b) form is only allowed as the left "
        "side of an IN subquery",
        loc.offset);
  }
  auto row = make<RowConstructor>(loc);
  row->fields = translate_list(f, "args");
  if (const auto* names = array_member(f, "colnames")) {
    for (const auto& name : *names) {
      if (name.is<std::monostate>()) {
        // A null entry is a field without a name. It still takes a slot so that later names stay
        // in line with their fields.
        row->names.emplace_back();
      } else {
        row->names.emplace_back(string_atom(name));
      }
    }
  }
  // Makes names the same length as fields, so both can be indexed together. ROW(a, b) without
  // column names ends up with two default entries, and surplus names are cut off.
  row->names.resize(row->fields.size());
  return row;
}

Expr translate_array(const JsonValue& f) {
  auto array = make<ArrayLiteral>(loc_of(f));
  array->elements = translate_list(f, "elements");
  return array;
}

Expr translate_indirection(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const JsonValue* arg = member(f, "arg");
  if (arg == nullptr) unsupported("A_Indirection missing base expression", loc.offset);
  const auto* steps = array_member(f, "indirection");
  if (steps == nullptr) unsupported("A_Indirection missing subscript list", loc.offset);
  // Each step nests the base one level deeper, and the base and the indexes
  // sit below all of them. The parser gives the chain no location of its
  // own; a refusal points at its base.
  NestingGuard chain(loc.offset != 0 ? loc.offset : loc_from(node_wrapper(*arg).fields), steps->size());
  // The base is translated first and each step then wraps the result so far. For (r).f[1] this
  // gives a Subscript whose base is a FieldAccess whose base is r, so the last step written is the
  // outermost node.
  Expr result = translate_expression(*arg);
  for (const auto& step : *steps) {
    auto [kind, body] = node_wrapper(step);
    if (kind == "String") {
      auto access = make<FieldAccess>(loc);
      access->field = string_atom(step);
      access->base = std::move(result);
      result = std::move(access);
    } else if (kind == "A_Indices") {
      if (bool_member(body, "is_slice")) {
        unsupported("array slice access (a[i:j]) is not supported", loc.offset);
      }
      // A plain subscript keeps its index in uidx. Slices are already refused above, so a lower
      // bound never has to be looked at.
      const JsonValue* index = member(body, "uidx");
      if (index == nullptr) unsupported("array subscript missing index expression", loc.offset);
      auto sub = make<Subscript>(loc);
      sub->index = translate_expression(*index);
      sub->base = std::move(result);
      result = std::move(sub);
    } else if (kind == "A_Star") {
      unsupported("field expansion (r).* is not supported", loc.offset);
    } else {
      unsupported("unsupported indirection element: " + kind, loc.offset);
    }
  }
  return result;
}

Expr translate_min_max(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const std::string* op = string_member(f, "op");
  std::string name;
  // A missing op is read as GREATEST; only an op that is present and unknown is refused.
  if (op == nullptr || *op == "IS_GREATEST") {
    name = "greatest";
  } else if (*op == "IS_LEAST") {
    name = "least";
  } else {
    unsupported("MinMaxExpr op " + *op, loc.offset);
  }
  return make_call(std::move(name), translate_list(f, "args"), loc);
}

// First part of an operator name list, when there is one.
std::optional<std::string> operator_name(const JsonValue& f, std::string_view key) {
  const auto* names = array_member(f, key);
  if (names == nullptr || names->empty()) return std::nullopt;
  return string_atom(names->front());
}

}  // namespace

// Translates one ORDER BY entry for any clause. The clause name and location are used only when
// the entry is not a SortBy node, because the entry's own location is not known before that point.
ast::SortItem translate_sort_item(const JsonValue& node, std::string_view clause, int32_t clause_loc) {
  auto [kind, f] = node_wrapper(node);
  if (kind != "SortBy") unsupported(std::string(clause) + " entry kind " + kind, clause_loc);
  ast::SortItem item;
  item.loc = loc_of(f);
  const JsonValue* expr = member(f, "node");
  if (expr == nullptr) unsupported("SortBy missing node", item.loc.offset);
  item.expr = translate_expression(*expr);
  const std::string* dir = string_member(f, "sortby_dir");
  if (dir == nullptr || *dir == "SORTBY_DEFAULT" || *dir == "SORTBY_ASC") {
    item.descending = false;
  } else if (*dir == "SORTBY_DESC") {
    item.descending = true;
  } else {
    unsupported("sortby_dir " + *dir, item.loc.offset);
  }
  // The sort item has no null ordering of its own: nulls sort as the largest
  // values, last ascending and first descending. Any other order is refused
  // rather than silently not followed.
  if (const std::string* nulls = string_member(f, "sortby_nulls")) {
    const bool first = *nulls == "SORTBY_NULLS_FIRST";
    // Relies on item.descending having been set just above. DESC NULLS FIRST and ASC NULLS LAST
    // only spell out the fixed order and pass, as does a default setting; the two opposite pairs
    // are refused.
    if ((first && !item.descending) || (*nulls == "SORTBY_NULLS_LAST" && item.descending)) {
      unsupported(std::string(first ? "NULLS FIRST with an ascending" : "NULLS LAST with a descending") +
                      " order is not supported (nulls sort last ascending and first descending)",
                  item.loc.offset);
    }
  }
  return item;
}

// The single entry point for an expression node: it unwraps the node and picks the translator by
// kind. The translators call back into it for their operands, so the recursion over a whole
// expression runs through here.
Expr translate_expression(const JsonValue& node) {
  auto [kind, f] = node_wrapper(node);
  // Taken before the dispatch and held until the chosen translator returns, so each nested
  // expression is entered while the guards of its ancestors are still in place. Moving it into
  // single translators would leave some paths uncounted.
  NestingGuard guard(loc_from(f));
  if (kind == "A_Expr") return translate_a_expr(f);
  if (kind == "A_Const") return translate_a_const(f);
  if (kind == "ColumnRef") return translate_column_ref(f);
  if (kind == "FuncCall") return translate_func_call(f);
  if (kind == "TypeCast") return translate_type_cast(f);
  if (kind == "BoolExpr") return translate_bool_expr(f);
  if (kind == "NullTest") return translate_null_test(f);
  if (kind == "CaseExpr") return translate_case(f);
  if (kind == "SubLink") return translate_sublink(f);
  if (kind == "RowExpr") return translate_row(f);
  if (kind == "A_ArrayExpr") return translate_array(f);
  if (kind == "A_Indirection") return translate_indirection(f);
  if (kind == "MinMaxExpr") return translate_min_max(f);
  if (kind == "CoalesceExpr") return make_call("coalesce", translate_list(f, "args"), loc_of(f));
  if (kind == "SQLValueFunction") unsupported(kWallClockRefusal, loc_from(f));
  unsupported("expression kind " + kind, loc_from(f));
}

// Splits by kind first. AEXPR_OP becomes an arithmetic or comparison node, while IN, LIKE, NULLIF
// and BETWEEN become named calls. Everything else ends in a refusal that quotes the SQL wording.
Expr translate_a_expr(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const std::string* kind = string_member(f, "kind");
  if (kind == nullptr) unsupported("A_Expr missing kind", loc.offset);
  const JsonValue* lexpr = member(f, "lexpr");
  const JsonValue* rexpr = member(f, "rexpr");

  if (*kind == "AEXPR_OP") {
    auto op = operator_name(f, "name");
    if (!op) unsupported("A_Expr missing operator name", loc.offset);
    static constexpr std::pair<std::string_view, ArithKind> kArith[] = {
        {"+", ArithKind::Add}, {"-", ArithKind::Sub}, {"*", ArithKind::Mul},
        {"/", ArithKind::Div}, {"%", ArithKind::Mod}, {"||", ArithKind::Concat}};
    static constexpr std::pair<std::string_view, CompareKind> kCompare[] = {
        {"=", CompareKind::Eq}, {"<>", CompareKind::NotEq}, {"!=", CompareKind::NotEq},
        {"<", CompareKind::Lt}, {"<=", CompareKind::LtEq},  {">", CompareKind::Gt},
        {">=", CompareKind::GtEq}};
    for (const auto& [text, arith] : kArith) {
      if (*op != text) continue;
      const bool has_l = present(f, "lexpr");
      const bool has_r = present(f, "rexpr");
      auto node = make<ArithOp>(loc);
      // A minus without a left operand is a negation and gets a single operand, so -x is Neg with
      // x. Only minus has this form here: a unary plus falls to the check below and is refused for
      // its missing operand.
      if (arith == ArithKind::Sub && !has_l && has_r) {
        node->op = ArithKind::Neg;
        node->operands.push_back(translate_expression(*rexpr));
        return node;
      }
      if (!has_l || !has_r) unsupported("A_Expr arithmetic missing operand", loc.offset);
      node->op = arith;
      node->operands.push_back(translate_expression(*lexpr));
      node->operands.push_back(translate_expression(*rexpr));
      return node;
    }
    for (const auto& [text, cmp] : kCompare) {
      if (*op != text) continue;
      // These are raw pointers into the parse tree, so both must be checked before they are
      // dereferenced.
      if (lexpr == nullptr || rexpr == nullptr) unsupported("A_Expr missing lexpr/rexpr", loc.offset);
      auto node = make<BinaryOp>(loc);
      node->op = cmp;
      node->lhs = translate_expression(*lexpr);
      node->rhs = translate_expression(*rexpr);
      return node;
    }
    unsupported("unsupported binary operator '" + *op + "'", loc.offset);
  }

  if (*kind == "AEXPR_IN") {
    const auto* names = array_member(f, "name");
    if (lexpr == nullptr || rexpr == nullptr || names == nullptr || names->empty()) {
      unsupported("AEXPR_IN missing operand or name", loc.offset);
    }
    // The right side is a wrapper List, not an expression, and is taken apart here;
    // translate_expression has no case for that kind.
    const JsonValue* list = object_member(*rexpr, "List");
    const auto* items = list != nullptr ? array_member(*list, "items") : nullptr;
    if (items == nullptr) unsupported("AEXPR_IN rexpr must be a List of items", loc.offset);
    const std::string op = string_atom(names->front());
    std::vector<Expr> args;
    args.reserve(items->size() + 1);
    // The tested value is argument 0 and the list items follow. So a NOT IN (1, 2) becomes a
    // negated call of in with the arguments a, 1 and 2.
    args.push_back(translate_expression(*lexpr));
    for (const auto& item : *items) args.push_back(translate_expression(item));
    Expr call = make_call("in", std::move(args), loc);
    return op == "<>" ? negate(std::move(call), loc) : std::move(call);
  }

  if (*kind == "AEXPR_LIKE") {
    const auto* names = array_member(f, "name");
    if (lexpr == nullptr || rexpr == nullptr || names == nullptr || names->empty()) {
      unsupported("AEXPR_LIKE missing operand or name", loc.offset);
    }
    const std::string op = string_atom(names->front());
    // The grammar writes the pattern of LIKE ... ESCAPE as a call of its own.
    if (const JsonValue* call = object_member(*rexpr, "FuncCall")) {
      const auto* funcname = array_member(*call, "funcname");
      // Looks at the raw node before anything is translated. Otherwise like_escape would go
      // through translate_func_call as an ordinary function call that the user never wrote.
      if (funcname != nullptr && !funcname->empty() && string_atom(funcname->back()) == "like_escape") {
        unsupported(op == "!~~" ? "NOT LIKE ... ESCAPE" : "LIKE ... ESCAPE", loc.offset);
      }
    }
    std::vector<Expr> args;
    args.push_back(translate_expression(*lexpr));
    args.push_back(translate_expression(*rexpr));
    Expr call = make_call("like", std::move(args), loc);
    // The operator name is the only difference between LIKE and NOT LIKE, which share one kind:
    // !~~ is the negated form.
    return op == "!~~" ? negate(std::move(call), loc) : std::move(call);
  }

  if (*kind == "AEXPR_NULLIF") {
    if (lexpr == nullptr || rexpr == nullptr) unsupported("AEXPR_NULLIF missing operand", loc.offset);
    std::vector<Expr> args;
    args.push_back(translate_expression(*lexpr));
    args.push_back(translate_expression(*rexpr));
    return make_call("nullif", std::move(args), loc);
  }

  if (*kind == "AEXPR_BETWEEN" || *kind == "AEXPR_NOT_BETWEEN") {
    if (lexpr == nullptr || rexpr == nullptr) unsupported("AEXPR_BETWEEN missing operand", loc.offset);
    const JsonValue* list = object_member(*rexpr, "List");
    const auto* items = list != nullptr ? array_member(*list, "items") : nullptr;
    if (items == nullptr || items->size() != 2) {
      unsupported("AEXPR_BETWEEN rexpr must be a List of two items", loc.offset);
    }
    std::vector<Expr> args;
    // The argument order is value, lower bound, upper bound. Unlike LIKE, the negation shows in
    // the kind and not in the operator name.
    args.push_back(translate_expression(*lexpr));
    args.push_back(translate_expression((*items)[0]));
    args.push_back(translate_expression((*items)[1]));
    Expr call = make_call("between", std::move(args), loc);
    return *kind == "AEXPR_NOT_BETWEEN" ? negate(std::move(call), loc) : std::move(call);
  }

  // The other kinds, named as the user wrote them rather than by the grammar's node names.
  const auto* names = array_member(f, "name");
  // The name list may be absent for some of these kinds, so an empty operator is allowed; it only
  // affects the wording of the messages.
  const std::string op = names != nullptr && !names->empty() ? string_atom(names->front()) : std::string();
  if (*kind == "AEXPR_ILIKE") unsupported(op == "!~~*" ? "NOT ILIKE" : "ILIKE", loc.offset);
  if (*kind == "AEXPR_SIMILAR") unsupported(op == "!~" ? "NOT SIMILAR TO" : "SIMILAR TO", loc.offset);
  if (*kind == "AEXPR_DISTINCT") unsupported("IS DISTINCT FROM", loc.offset);
  if (*kind == "AEXPR_NOT_DISTINCT") unsupported("IS NOT DISTINCT FROM", loc.offset);
  if (*kind == "AEXPR_OP_ANY") unsupported(op + " ANY (...)", loc.offset);
  if (*kind == "AEXPR_OP_ALL") unsupported(op + " ALL (...)", loc.offset);
  if (*kind == "AEXPR_BETWEEN_SYM") unsupported("BETWEEN SYMMETRIC", loc.offset);
  if (*kind == "AEXPR_NOT_BETWEEN_SYM") unsupported("NOT BETWEEN SYMMETRIC", loc.offset);
  unsupported("A_Expr kind " + *kind, loc.offset);
}

Expr translate_sublink(const JsonValue& f) {
  const Loc loc = loc_of(f);
  auto link = make<SubLink>(loc);
  const std::string* type = string_member(f, "subLinkType");
  const std::string kind = type != nullptr ? *type : std::string();
  if (kind == "ANY_SUBLINK" || kind == "ALL_SUBLINK") {
    const bool any = kind == "ANY_SUBLINK";
    auto op = operator_name(f, "operName");
    // A missing operator is taken as the plain IN or NOT IN form. An explicit x = ANY (SELECT ...)
    // means the same as IN, and x <> ALL (SELECT ...) the same as NOT IN. Other pairs, such as <>
    // ANY or > ALL, have no SubLinkKind and are refused.
    if (op && *op != (any ? "=" : "<>")) {
      unsupported(any ? "only the `= ANY` (IN) form of ANY-subquery is supported"
                      : "only the `<> ALL` (NOT IN) form of ALL-subquery is supported",
                  loc.offset);
    }
    link->kind = any ? SubLinkKind::In : SubLinkKind::NotIn;
    const JsonValue* test = member(f, "testexpr");
    if (test == nullptr) {
      unsupported(any ? "IN-subquery missing test expression"
                      : "NOT IN-subquery missing test expression",
                  loc.offset);
    }
    set_in_test_(*link, *test);
  } else if (kind == "EXISTS_SUBLINK") {
    // EXISTS and scalar subqueries have no left side, so test and test_row stay unset for them.
    link->kind = SubLinkKind::Exists;
  } else if (kind == "EXPR_SUBLINK") {
    link->kind = SubLinkKind::Scalar;
  } else {
    unsupported("subquery form " + kind, loc.offset);
  }
  const JsonValue* subselect = member(f, "subselect");
  if (subselect == nullptr) unsupported("SubLink missing subselect", loc.offset);
  auto [body_kind, body] = node_wrapper(*subselect);
  if (body_kind != "SelectStmt") {
    unsupported("subquery body must be a SelectStmt: " + body_kind, loc.offset);
  }
  // Goes back to the statement translator, so a subquery may itself contain expressions with
  // further subqueries. The link owns the translated statement.
  link->subquery = std::make_unique<SelectStmt>(translate_select_stmt(body));
  return link;
}

// Fills either test_row or test. For (a, b) IN (SELECT ...) the row is unpacked into two entries
// of test_row and test stays unset; a single expression goes to test. Passing the row through
// translate_expression would fail, because translate_row refuses the implicit form.
void set_in_test_(SubLink& link, const JsonValue& test) {
  if (const JsonValue* row = object_member(test, "RowExpr")) {
    if (const auto* args = array_member(*row, "args")) {
      for (const auto& arg : *args) link.test_row.push_back(translate_expression(arg));
      return;
    }
  }
  link.test = translate_expression(test);
}

// Folds an interval string with a unit to milliseconds: '90' SECOND gives 90 * 1000 = 90000, and
// '-2' HOUR gives -7200000. An empty result means it was not folded and leaves the refusal to the
// caller; only text that is not a whole number is refused here, where the unit is known. It serves
// both casts and window frame offsets.
std::optional<int64_t> interval_typecast_to_ms(const TypeName& type, const JsonValue& arg) {
  if (type.name != "interval" || type.modifiers.empty()) return std::nullopt;
  int64_t factor = 0;
  std::string_view field;
  // Only the low 16 bits of the first modifier select the unit. Combined or other units go to the
  // default case and are not folded.
  switch (type.modifiers.front() & 0xFFFF) {
    case 8: factor = 86400000; field = "DAY"; break;
    case 1024: factor = 3600000; field = "HOUR"; break;
    case 2048: factor = 60000; field = "MINUTE"; break;
    case 4096: factor = 1000; field = "SECOND"; break;
    default: return std::nullopt;
  }
  const JsonValue* konst = object_member(arg, "A_Const");
  const JsonValue* sval = konst != nullptr ? object_member(*konst, "sval") : nullptr;
  const std::string* text = sval != nullptr ? string_member(*sval, "sval") : nullptr;
  if (text == nullptr) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t pos = 0;
  while (pos < text->size() && blank((*text)[pos])) ++pos;
  // Only a whole number is N units of the field. Any other text ('1.5',
  // '90 seconds', '1 day') has a value of its own that the field qualifier
  // would cut or the leading number misread.
  {
    size_t end = pos;
    if (end < text->size() && ((*text)[end] == '+' || (*text)[end] == '-')) ++end;
    const size_t digits = end;
    while (end < text->size() && (*text)[end] >= '0' && (*text)[end] <= '9') ++end;
    size_t rest = end;
    while (rest < text->size() && blank((*text)[rest])) ++rest;
    // There must be at least one digit after the optional sign, and nothing but blanks after the
    // digits. So ' 10 ' passes, while an empty text, a lone sign and '+ 5' are refused.
    if (end == digits || rest != text->size()) {
      unsupported("INTERVAL '" + *text + "' " + std::string(field) +
                      ": with a field qualifier only a whole number of that unit is supported (e.g. INTERVAL '90' " +
                      std::string(field) + ")",
                  loc_from(*konst));
    }
  }
  bool negative = false;
  if (pos < text->size() && ((*text)[pos] == '+' || (*text)[pos] == '-')) {
    negative = (*text)[pos] == '-';
    ++pos;
  }
  if (pos >= text->size() || (*text)[pos] < '0' || (*text)[pos] > '9') return std::nullopt;
  // Accumulate as a negative number so that the 64-bit minimum is readable.
  int64_t value = 0;
  for (; pos < text->size() && (*text)[pos] >= '0' && (*text)[pos] <= '9'; ++pos) {
    const int digit = (*text)[pos] - '0';
    // Checks before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which makes the bound exact: after 922337203685477580 a further digit 8 still reaches
    // the 64-bit minimum, while a 9 is rejected.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is not
    // folded; negating it would overflow.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  int64_t ms = 0;
  // A product beyond 64 bits is not folded, so the cast is refused instead of wrapping.
  if (__builtin_mul_overflow(value, factor, &ms)) return std::nullopt;
  return ms;
}

}  // namespace rivul::sql
