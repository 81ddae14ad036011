// MATCH_RECOGNIZE binding: the clause checked against its input table, DEFINE
// conditions lowered to predicate programs that may read the previous row,
// MEASURES to FIRST / LAST / CLASSIFIER outputs, and the output schema.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"
#include "sql/catalog/catalog.h"
#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace col = rivul::columnar;

namespace {

constexpr std::string_view kPrevPrefix = "__prev_";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The pattern variable a qualifier names, as the clause spells it, or null.
// The SQL parser folds an unquoted qualifier to lower case while the clause
// keeps the variables as written, so PATTERN (A B) DEFINE B AS B.x > PREV(B.x)
// reads b.x and PREV(b.x): a qualifier equal to a variable's lower-case form
// names it too, after an exact match.
const std::string* pattern_variable(const std::vector<std::string>& variables, const std::string& qualifier) {
  for (const auto& v : variables) {
    if (v == qualifier) return &v;
  }
  for (const auto& v : variables) {
    if (v.size() != qualifier.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < v.size() && same; ++i) same = ascii_lower(v[i]) == qualifier[i];
    if (same) return &v;
  }
  return nullptr;
}

// A column whose type is known.
const ColumnSpec* typed_column(const TableDef& table, const std::string& name) {
  const ColumnSpec* column = table_column(table, name);
  return column != nullptr && column->type != nullptr ? column : nullptr;
}

// One expression given as text, through the whole front end. The text was
// parsed with the user's script already: this parse is not counted again.
ast::Expr parse_mr_expr(const std::string& text, int32_t location) {
  ast::Script script = parse_uncounted("SELECT " + text);
  auto* select = script.statements.size() == 1 ? std::get_if<ast::SelectStmt>(&script.statements[0]) : nullptr;
  if (select == nullptr) bind_error("MATCH_RECOGNIZE: could not parse expression: " + text, location);
  if (select->targets.size() != 1) bind_error("MATCH_RECOGNIZE: expected a single expression: " + text, location);
  return std::move(select->targets[0].expr);
}

// Depth first through comparisons, AND / OR, NOT, IS NULL, arithmetic, casts
// and call arguments; not into CASE, subqueries, arrays, subscripts, rows or
// field accesses. visit(expr) returns true when it handled the node itself.
template <typename Visit>
void walk_mr(ast::Expr& expr, Visit& visit) {
  if (visit(expr)) return;
  if (auto* b = std::get_if<std::unique_ptr<ast::BinaryOp>>(&expr)) {
    walk_mr((*b)->lhs, visit);
    walk_mr((*b)->rhs, visit);
  } else if (auto* l = std::get_if<std::unique_ptr<ast::LogicalOp>>(&expr)) {
    for (auto& operand : (*l)->operands) walk_mr(operand, visit);
  } else if (auto* n = std::get_if<std::unique_ptr<ast::NotOp>>(&expr)) {
    walk_mr((*n)->operand, visit);
  } else if (auto* i = std::get_if<std::unique_ptr<ast::IsNullOp>>(&expr)) {
    walk_mr((*i)->operand, visit);
  } else if (auto* a = std::get_if<std::unique_ptr<ast::ArithOp>>(&expr)) {
    for (auto& operand : (*a)->operands) walk_mr(operand, visit);
  } else if (auto* c = std::get_if<std::unique_ptr<ast::CastOp>>(&expr)) {
    walk_mr((*c)->operand, visit);
  } else if (auto* f = std::get_if<std::unique_ptr<ast::FunctionCall>>(&expr)) {
    for (auto& arg : (*f)->args) walk_mr(arg, visit);
  }
}

// PREV(c) and PREV(v.c) become the column __prev_c.
void rewrite_mr_prev(ast::Expr& expr, const std::vector<std::string>& variables, int32_t location) {
  auto visit = [&](ast::Expr& e) {
    auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e);
    if (call == nullptr || (*call)->name != "prev") return false;
    const auto* ref = (*call)->args.size() == 1 ? std::get_if<ast::ColumnRef>(&(*call)->args[0]) : nullptr;
    if (ref == nullptr || ref->star || ref->names.empty()) {
      bind_error("MATCH_RECOGNIZE: PREV expects a single column argument (offsets are not supported in v1)", location);
    }
    if (ref->names.size() == 2 && pattern_variable(variables, ref->names[0]) == nullptr) {
      bind_error("MATCH_RECOGNIZE: PREV references unknown pattern variable: " + ref->names[0], location);
    }
    ast::ColumnRef prev;
    prev.names.push_back(std::string(kPrevPrefix) + ref->names.back());
    e = std::move(prev);
    return true;
  };
  walk_mr(expr, visit);
}

// v.c becomes c for every pattern variable v.
void strip_pattern_var_qualifiers(ast::Expr& expr, const std::vector<std::string>& variables) {
  auto visit = [&](ast::Expr& e) {
    auto* ref = std::get_if<ast::ColumnRef>(&e);
    if (ref != nullptr && ref->names.size() == 2 && pattern_variable(variables, ref->names[0]) != nullptr) {
      ref->names.erase(ref->names.begin());
    }
    return ref != nullptr;
  };
  walk_mr(expr, visit);
}

MrMeasureSpec bind_measure(const std::string& text, const std::string& alias, const TableDef& input,
                           const std::vector<std::string>& variables, int32_t location) {
  const ast::Expr expr = parse_mr_expr(text, location);
  const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&expr);
  if (call == nullptr) bind_error("MATCH_RECOGNIZE: MEASURES v1 supports FIRST(var.col) / LAST(var.col): " + text, location);
  const ast::FunctionCall& f = **call;
  std::string fn = f.name;
  if (fn == "first_value") fn = "first";
  if (fn == "last_value") fn = "last";
  MrMeasureSpec measure;
  measure.name = alias;
  if (fn == "first" || fn == "last") {
    const auto* ref = f.args.size() == 1 ? std::get_if<ast::ColumnRef>(&f.args[0]) : nullptr;
    if (ref == nullptr) bind_error("MATCH_RECOGNIZE: MEASURES function expects one 'var.col' argument", location);
    if (ref->names.size() != 2) bind_error("MATCH_RECOGNIZE: MEASURES must qualify the column (var.col)", location);
    const std::string* variable = pattern_variable(variables, ref->names[0]);
    if (variable == nullptr) {
      bind_error("MATCH_RECOGNIZE: MEASURES references unknown pattern variable: " + ref->names[0], location);
    }
    const ColumnSpec* column = typed_column(input, ref->names[1]);
    if (column == nullptr) bind_error("MATCH_RECOGNIZE: MEASURES column not found: " + ref->names[1], location);
    measure.fn = std::move(fn);
    // The variable as the pattern spells it: the operator matches rows by it.
    measure.var = *variable;
    measure.column = column->name;
    measure.type = column->type;
  } else if (fn == "classifier") {
    if (!f.args.empty()) bind_error("MATCH_RECOGNIZE: CLASSIFIER() takes no arguments", location);
    measure.fn = std::move(fn);
    measure.type = col::utf8();
  } else {
    bind_error("MATCH_RECOGNIZE: MEASURES supports FIRST / LAST / CLASSIFIER, got: " + f.name, location);
  }
  return measure;
}

}  // namespace

PlanPtr Binder::bind_match_recognize(const ast::MatchRecognizeClause& clause) const {
  const int32_t loc = clause.loc.offset;
  const TableDef& input = resolve_table(catalog_, clause.source, cte_defs_);

  std::vector<std::string> variables;
  variables.reserve(clause.pattern.size());
  for (const auto& v : clause.pattern) variables.push_back(v.name);

  for (const auto& key : clause.partition_by) {
    if (typed_column(input, key) == nullptr) bind_error("MATCH_RECOGNIZE: PARTITION BY column not found: " + key, loc);
  }
  if (typed_column(input, clause.order_by) == nullptr) {
    bind_error("MATCH_RECOGNIZE: ORDER BY column not found: " + clause.order_by, loc);
  }

  // A variable written again next to itself is one step of the summed
  // quantifier (B B* is B+); written apart it would need a step of its own.
  std::vector<MrPatternStep> pattern;
  pattern.reserve(clause.pattern.size());
  for (const auto& v : clause.pattern) {
    if (!pattern.empty() && pattern.back().name == v.name) {
      MrPatternStep& step = pattern.back();
      const auto sum = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(std::min<int64_t>(int64_t{a} + b, std::numeric_limits<int32_t>::max()));
      };
      step.min = sum(step.min, v.min);
      step.max = step.max < 0 || v.max < 0 ? -1 : sum(step.max, v.max);
      continue;
    }
    for (const auto& earlier : pattern) {
      if (earlier.name == v.name) {
        bind_error("MATCH_RECOGNIZE: pattern variable " + v.name +
                       " appears twice apart in PATTERN; a variable may repeat only next to itself",
                   loc);
      }
    }
    pattern.push_back(MrPatternStep{v.name, v.min, v.max});
  }

  // The input's columns followed by the previous row's, for the conditions.
  TableDef extended = input;
  for (const auto& c : input.columns) extended.columns.push_back({std::string(kPrevPrefix) + c.name, c.type});

  std::vector<MrDefineSpec> defines;
  defines.reserve(clause.defines.size());
  for (const auto& define : clause.defines) {
    bool known = false;
    for (const auto& v : variables) known = known || v == define.variable;
    if (!known) bind_error("MATCH_RECOGNIZE: DEFINE references unknown pattern variable: " + define.variable, loc);
    ast::Expr condition = parse_mr_expr(define.predicate, loc);
    rewrite_mr_prev(condition, variables, loc);
    strip_pattern_var_qualifiers(condition, variables);
    std::string program;
    try {
      program = lower_predicate(condition, extended, {}, "DEFINE").serialize(0);
    } catch (const TranslationError& e) {
      // The condition's own offsets point into its text alone.
      bind_error(e.what(), loc);
    }
    defines.push_back(MrDefineSpec{define.variable, std::move(program)});
  }

  std::vector<MrMeasureSpec> measures;
  measures.reserve(clause.measures.size());
  for (const auto& [text, alias] : clause.measures) measures.push_back(bind_measure(text, alias, input, variables, loc));

  col::FieldVector fields;
  if (clause.all_rows_per_match) {
    for (const auto& c : input.columns) fields.push_back(col::field(c.name, c.type));
  } else {
    for (const auto& key : clause.partition_by) fields.push_back(col::field(key, typed_column(input, key)->type));
  }
  for (const auto& m : measures) {
    for (const auto& f : fields) {
      if (f->name() == m.name) {
        bind_error("MATCH_RECOGNIZE: measure alias '" + m.name + "' collides with an output column", loc);
      }
    }
    fields.push_back(col::field(m.name, m.type));
  }

  PlanPtr plan = make_table_plan(clause.source.name, input, loc);
  return std::make_unique<LogicalMatchRecognize>(std::move(plan), clause.partition_by, clause.order_by,
                                                 std::move(pattern), std::move(defines), std::move(measures),
                                                 col::schema(std::move(fields)), clause.all_rows_per_match);
}

}  // namespace rivul::sql
