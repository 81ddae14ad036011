// SELECT lists as projection outputs, aggregate calls and their result types,
// and the detection of subquery predicates.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "columnar/type.h"
#include "expr/agg_function_registry.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;
using config::JsonValue;

constexpr std::array<std::string_view, 17> kBuiltinAggregates = {
    "sum",      "count",   "min",        "max",        "avg",        "stddev",
    "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "string_agg",
    "listagg",  "percentile", "approx_percentile", "array_agg", "collect"};

}  // namespace

std::string column_program(const std::string& name) {
  JsonValue::Object o;
  o["col"] = JsonValue(name);
  return JsonValue(std::move(o)).serialize(0);
}

namespace {

const ast::ColumnRef* as_column(const ast::Expr& e) { return std::get_if<ast::ColumnRef>(&e); }

}  // namespace

// Accepts a bare star, which has no names, or a star with one qualifier. With table orders and
// qualifier o, both orders.* and o.* pass, while x.* is an error.
void check_star_qualifier(const ast::ColumnRef& star, const TableDef& table, std::string_view qualifier) {
  if (star.names.size() > 1) bind_error("schema-qualified column references not supported", star.loc.offset);
  if (star.names.size() == 1 && star.names[0] != table.name && star.names[0] != qualifier) {
    bind_error("unknown table qualifier: " + star.names[0], star.loc.offset);
  }
}

void append_select_item_outputs(const ast::SelectItem& item, const TableDef& table, std::string_view qualifier,
                                std::vector<ProjectOutput>& outputs) {
  const ast::ColumnRef* ref = as_column(item.expr);
  if (ref != nullptr && ref->star) {
    if (item.alias) bind_error("SELECT * cannot have an alias", item.loc.offset);
    check_star_qualifier(*ref, table, qualifier);
    for (const auto& c : table.columns) outputs.push_back({c.name, column_program(c.name), c.type});
    return;
  }
  ProjectOutput out;
  out.expr = lower_value_expr(item.expr, table, qualifier).serialize(0);
  out.type = infer_expr_type(item.expr, table, qualifier);
  if (item.alias) {
    out.name = *item.alias;
  } else if (ref != nullptr && !ref->names.empty()) {
    out.name = ref->names.back();
  } else {
    // The number is the count of outputs so far, not the item's index: SELECT *, a + 1 over a
    // three-column table names the sum _col3.
    out.name = "_col" + std::to_string(outputs.size());
  }
  outputs.push_back(std::move(out));
}

std::vector<ProjectOutput> resolve_select_items(const std::vector<ast::SelectItem>& items, const TableDef& table,
                                                std::string_view qualifier) {
  const ColumnIndexScope index(table);
  std::vector<ProjectOutput> outputs;
  outputs.reserve(items.size());
  for (const auto& item : items) append_select_item_outputs(item, table, qualifier, outputs);
  return outputs;
}

bool is_builtin_aggregate_name(std::string_view name) {
  return std::find(kBuiltinAggregates.begin(), kBuiltinAggregates.end(), name) != kBuiltinAggregates.end();
}

bool is_aggregate_fn_name(const std::string& name) {
  return is_builtin_aggregate_name(name) || AggFunctionRegistry::global().contains(name);
}

// Built-ins win: a registered function that shares a built-in name is not reported here, so
// extract_aggregate applies the built-in argument rules to it.
bool is_registered_udaf_name(const std::string& name) {
  return !is_builtin_aggregate_name(name) && AggFunctionRegistry::global().contains(name);
}

// The order of the checks matters: fixed result types come first, then a registered function's
// declared type, and only then types that depend on the input column. fn must be the canonical
// name that extract_aggregate produces, because listagg and collect have no branch here.
DataTypePtr aggregate_output_type(const std::string& fn, const TableDef& table, const std::string& input_column) {
  if (fn == "count") return col::int64();
  if (fn == "string_agg") return col::utf8();
  static constexpr std::array<std::string_view, 9> kFloating = {
      "avg", "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "percentile", "approx_percentile"};
  if (std::find(kFloating.begin(), kFloating.end(), fn) != kFloating.end()) return col::float64();
  if (is_registered_udaf_name(fn)) {
    if (DataTypePtr t = AggFunctionRegistry::global().return_type(fn)) return t;
  }
  if (input_column.empty()) return col::int64();
  const auto it = std::find_if(table.columns.begin(), table.columns.end(),
                               [&](const ColumnSpec& c) { return c.name == input_column; });
  // Reached when input_column is not a single column of the table, for instance the joined list
  // a,b of a function with two arguments.
  if (it == table.columns.end()) {
    if (DataTypePtr t = AggFunctionRegistry::global().return_type(fn)) return t;
    return col::utf8();
  }
  const DataTypePtr& t = it->type;
  if (fn == "sum") {
    if (t->id() == col::Type::INT16 || t->id() == col::Type::INT32) return col::int64();
    if (t->id() == col::Type::FLOAT) return col::float64();
    return t;
  }
  if (fn == "array_agg") return col::list(t);
  return t;
}

AggregateArguments::AggregateArguments(const TableDef& table, std::string_view qualifier)
    : table_(table), qualifier_(qualifier) {}

// Gives an argument expression a column name that an aggregate can read, and reuses the name when
// the same program was lowered before. SUM(a + b) and AVG(a + b) therefore share one hidden
// column, as serialized programs are compared, not source text.
std::string AggregateArguments::column_of(const ast::Expr& expr) {
  if (const ast::FunctionCall* nested = find_aggregate_call(expr)) {
    bind_error("aggregate calls cannot be nested: " + nested->name + " inside another aggregate's argument",
               nested->loc.offset);
  }
  std::string program = lower_value_expr(expr, table_, qualifier_).serialize(0);
  for (const auto& h : hidden_) {
    if (h.expr == program) return h.name;
  }
  // The table is copied only once a hidden column is needed. Later calls add to that copy, so
  // resetting it then would lose the earlier hidden columns.
  if (hidden_.empty()) extended_ = table_;
  std::string name;
  // Starts at the count of hidden columns and skips names already taken. If the table has its own
  // __arg0, the first hidden column becomes __arg1; the next search starts at 1, finds it taken
  // and settles on __arg2.
  for (std::size_t n = hidden_.size();; ++n) {
    name = "__arg" + std::to_string(n);
    if (table_column(extended_, name) == nullptr) break;
  }
  DataTypePtr type = infer_expr_type(expr, table_, qualifier_);
  extended_.columns.push_back({name, type});
  hidden_.push_back({name, std::move(program), std::move(type)});
  return name;
}

// input_column may be a comma-separated list, so a hit counts only when it fills a whole piece.
// __arg1 is found in price,__arg1 but not in __arg10, where the next character is 0 instead of a
// comma or the end.
bool AggregateArguments::hides(std::string_view input_column) const {
  for (const auto& h : hidden_) {
    std::size_t at = input_column.find(h.name);
    for (; at != std::string_view::npos; at = input_column.find(h.name, at + 1)) {
      const std::size_t end = at + h.name.size();
      if ((at == 0 || input_column[at - 1] == ',') && (end == input_column.size() || input_column[end] == ',')) {
        return true;
      }
    }
  }
  return false;
}

// Adds the projection that computes the hidden columns. A projection passes on only what it lists,
// so the table columns named by the aggregates or by also_read must be listed too; the others are
// dropped. Without hidden columns the input is returned unchanged.
PlanPtr AggregateArguments::project(PlanPtr input, const std::vector<AggregateOutput>& aggregates,
                                    const std::vector<std::string>& also_read) const {
  if (hidden_.empty()) return input;
  std::vector<std::string_view> read(also_read.begin(), also_read.end());
  for (const auto& a : aggregates) {
    std::string_view pieces = a.input_column;
    while (!pieces.empty()) {
      const std::size_t comma = pieces.find(',');
      read.push_back(pieces.substr(0, comma));
      pieces = comma == std::string_view::npos ? std::string_view() : pieces.substr(comma + 1);
    }
  }
  std::vector<ProjectOutput> outputs;
  for (const auto& c : table_.columns) {
    if (std::find(read.begin(), read.end(), c.name) != read.end()) {
      outputs.push_back({c.name, column_program(c.name), c.type});
    }
  }
  outputs.insert(outputs.end(), hidden_.begin(), hidden_.end());
  return std::make_unique<LogicalProject>(std::move(input), std::move(outputs));
}

// Only the outermost node is tested, so SUM(a) + 1 gives the default result here, while
// find_aggregate_call would find the SUM inside it.
AggregateExtraction extract_aggregate(const ast::Expr& expr, const TableDef& table, std::string_view qualifier,
                                      AggregateArguments* arguments) {
  const auto* call_ptr = std::get_if<std::unique_ptr<ast::FunctionCall>>(&expr);
  if (call_ptr == nullptr || !is_aggregate_fn_name((*call_ptr)->name)) return {};
  const ast::FunctionCall& call = **call_ptr;
  const std::string& name = call.name;
  const int32_t loc = call.loc.offset;
  AggregateExtraction r;
  r.is_aggregate = true;
  r.fn = name == "listagg" ? "string_agg" : name == "collect" ? "array_agg" : name;
  r.distinct = call.distinct;
  // Plain columns resolve to their own names. Other expressions become hidden columns if the
  // caller passed arguments, and are refused with the given message if it passed null. A star is
  // refused in both cases.
  const auto column_arg = [&](std::size_t i, const std::string& refusal) {
    const ast::ColumnRef* ref = as_column(call.args[i]);
    if (ref != nullptr && !ref->star) return resolve_value_column_name(*ref, table, qualifier);
    if (arguments == nullptr || ref != nullptr) bind_error(refusal, loc);
    return arguments->column_of(call.args[i]);
  };

  // Registered functions take any number of arguments, joined as a,b in call order. They return
  // before the DISTINCT check, so the flag is simply passed along.
  if (is_registered_udaf_name(r.fn)) {
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      if (i > 0) r.input_column += ',';
      r.input_column += column_arg(i, name + ": UDAF arguments must be column references");
    }
    return r;
  }
  if (r.distinct && r.fn != "count" && r.fn != "string_agg" && r.fn != "array_agg") {
    bind_error("DISTINCT is only supported for COUNT, STRING_AGG and ARRAY_AGG", loc);
  }
  if (name == "count" && call.args.empty()) return r;
  if (r.fn == "string_agg") {
    if (call.args.empty() || call.args.size() > 2) bind_error("STRING_AGG takes (expr) or (expr, separator)", loc);
    r.separator = ",";
    if (call.args.size() == 2) {
      const auto* sep = std::get_if<ast::StringLiteral>(&call.args[1]);
      if (sep == nullptr) bind_error("STRING_AGG separator must be a string literal", loc);
      r.separator = sep->value;
    }
    r.input_column = column_arg(0, "STRING_AGG: first argument must be a column reference");
    return r;
  }
  if (r.fn == "percentile" || r.fn == "approx_percentile") {
    if (call.args.size() != 2) bind_error(r.fn + " takes (expr, fraction)", loc);
    double fraction = 0.0;
    if (const auto* i = std::get_if<ast::IntLiteral>(&call.args[1])) {
      fraction = static_cast<double>(i->value);
    } else if (const auto* f = std::get_if<ast::FloatLiteral>(&call.args[1])) {
      fraction = f->value;
    } else {
      bind_error(r.fn + ": fraction must be a numeric literal", loc);
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too. A
    // percentage such as 95 is out of range and has to be written as 0.95.
    if (!(fraction >= 0.0 && fraction <= 1.0)) bind_error(r.fn + ": fraction must be in [0, 1]", loc);
    r.percentile = fraction;
    r.input_column = column_arg(0, r.fn + ": first argument must be a column reference");
    return r;
  }
  if (call.args.size() != 1) bind_error(name + " takes exactly one argument", loc);
  r.input_column = column_arg(0, name + ": argument must be a column reference");
  return r;
}

// The type is worked out first because it reads fn and input_column, which later lines move out of
// extraction. table must also list hidden argument columns, or a type that depends on the column
// falls back as for an unknown one.
AggregateOutput aggregate_output_of(AggregateExtraction extraction, std::string name, const TableDef& table) {
  AggregateOutput out;
  out.name = std::move(name);
  out.type = aggregate_output_type(extraction.fn, table, extraction.input_column);
  out.fn = std::move(extraction.fn);
  out.input_column = std::move(extraction.input_column);
  out.distinct = extraction.distinct;
  out.separator = std::move(extraction.separator);
  out.percentile = extraction.percentile;
  return out;
}

// Looks through binary, logical and NOT operators only; at any other node, such as a function
// call, the search ends with false.
bool expr_contains_sublink(const ast::Expr& expr) {
  if (std::holds_alternative<std::unique_ptr<ast::SubLink>>(expr)) return true;
  if (const auto* b = std::get_if<std::unique_ptr<ast::BinaryOp>>(&expr)) {
    return expr_contains_sublink((*b)->lhs) || expr_contains_sublink((*b)->rhs);
  }
  if (const auto* l = std::get_if<std::unique_ptr<ast::LogicalOp>>(&expr)) {
    return std::any_of((*l)->operands.begin(), (*l)->operands.end(),
                       [](const ast::Expr& e) { return expr_contains_sublink(e); });
  }
  if (const auto* n = std::get_if<std::unique_ptr<ast::NotOp>>(&expr)) return expr_contains_sublink((*n)->operand);
  return false;
}

// Returns the first aggregate call in visiting order, or null. The pointer refers into expr, so it
// is valid only while that tree lives. In coalesce(sum(x), 0) the result is the sum.
const ast::FunctionCall* find_aggregate_call(const ast::Expr& expr) {
  const ast::FunctionCall* found = nullptr;
  ast::visit(expr, [&](const ast::Expr& e) {
    // Returning false keeps the visit out of a node's children. Subqueries are skipped because
    // their aggregates belong to the inner query, and once a call is found the remaining nodes are
    // turned away as well.
    if (found != nullptr || std::holds_alternative<std::unique_ptr<ast::SubLink>>(e)) return false;
    const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e);
    if (call == nullptr) return true;
    // With an OVER clause the call is a window computation, not a grouping aggregate; its
    // arguments are not searched either.
    if ((*call)->over) return false;
    if (is_aggregate_fn_name((*call)->name)) {
      found = call->get();
      return false;
    }
    return true;
  });
  return found;
}

namespace lowering {

std::vector<ProjectOutput> select_items(const std::vector<ast::SelectItem>& items, const TableDef& table,
                                        std::string_view qualifier) {
  return resolve_select_items(items, table, qualifier);
}

DataTypePtr aggregate_type(const std::string& fn, const TableDef& table, const std::string& input_column) {
  return aggregate_output_type(fn, table, input_column);
}

}  // namespace lowering

}  // namespace rivul::sql
