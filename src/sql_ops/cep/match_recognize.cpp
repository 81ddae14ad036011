#include "sql_ops/cep/match_recognize.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "expr/predicate_operand_exprs.h"
#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_key.h"
#include "sql_ops/cep/cep_operator.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::cep {

namespace {

using config::InternedName;
using config::JsonValue;
using sql::Row;
using View = MatchView<Row>;
using Variables = std::shared_ptr<const std::vector<std::string>>;

constexpr char kKind[] = "match_recognize_row";
constexpr std::string_view kPrevPrefix = "__prev_";

// A JSON number as a quantifier bound: truncated toward zero, negative and
// NaN giving 0 and anything from 2^32 on the largest bound. Any other value
// throws the bad-variant-access exception.
std::uint32_t quantifier_bound(const JsonValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    if (*i < 0) return 0;
    return *i > static_cast<std::int64_t>(kUnbounded) ? kUnbounded : static_cast<std::uint32_t>(*i);
  }
  const double d = std::get<double>(value.value);
  if (!(d > 0)) return 0;
  if (d >= 4294967296.0) return kUnbounded;
  return static_cast<std::uint32_t>(d);
}

// One DEFINE condition: the predicate program with its lifted operand
// expressions. "__prev_<c>" reads c of the latest captured row, null without
// one; every other column is the row's own. Steps capture in pattern order,
// so the row captured last is the last row of the last variable with rows.
class Define {
 public:
  explicit Define(const JsonValue& program) {
    operators::PredicateOperandExprs lifted = operators::PredicateOperandExprs::build(program);
    std::unique_ptr<operators::pred_detail::PredNode> compiled = operators::pred_detail::compile_pred(lifted.predicate);
    if (auto fault = operators::first_fault(*compiled)) throw std::runtime_error(*fault);
    for (const auto& operand : lifted.exprs) {
      if (auto fault = operators::first_fault(*operand.root)) throw std::runtime_error(*fault);
    }
    if (lifted.exprs.empty()) {
      if (const auto* cmp = dynamic_cast<const operators::pred_detail::CmpNode*>(compiled.get())) {
        compare_ = cmp;
        lhs_ = cell_(cmp->column);
        if (cmp->rhs_column) rhs_ = cell_(*cmp->rhs_column);
      }
    }
    predicate_ = std::move(compiled);
    operands_ = std::make_shared<const std::vector<operators::CompiledValueExpr>>(std::move(lifted.exprs));
  }

  bool operator()(const Row& row, const View& view) const {
    const Row* prev = view.latest();
    if (compare_ != nullptr) {
      // One comparison of two cells, read in place.
      const JsonValue* left = lend_(*lhs_, row, prev);
      const JsonValue* right = rhs_ ? lend_(*rhs_, row, prev) : &compare_->literal;
      return compare_->decide(operators::detail::compare(*left, *right)) == operators::pred_detail::PredResult::True;
    }
    const auto cell = [&](const std::string& name) -> JsonValue {
      const Cell& c = cell_(name);
      if (!c.prev) return *operators::row_cell(row, c.column);
      return prev == nullptr ? JsonValue() : *operators::row_cell(*prev, c.column);
    };
    const operators::ColumnLookup cells(cell);
    const operators::SynthOperandResolver resolve(*operands_, cells);
    return predicate_->eval(operators::ColumnLookup(resolve)) == operators::pred_detail::PredResult::True;
  }

 private:
  // A column the program reads, resolved on first use: a predicate runs for
  // every row, and a name compare per cell is most of its cost. Each operator
  // holds its own copy, used on its one thread.
  struct Cell {
    std::string name;
    bool prev;
    operators::ColumnHandle column;
  };
  const Cell& cell_(const std::string& name) const {
    for (const Cell& c : cells_) {
      if (c.name == name) return c;
    }
    const bool prev = std::string_view(name).starts_with(kPrevPrefix);
    cells_.push_back(Cell{name, prev, operators::ColumnHandle(prev ? name.substr(kPrevPrefix.size()) : name)});
    return cells_.back();
  }

  static const JsonValue* lend_(const Cell& c, const Row& row, const Row* prev) {
    static const JsonValue absent;
    if (!c.prev) return operators::row_cell(row, c.column);
    return prev == nullptr ? &absent : operators::row_cell(*prev, c.column);
  }

  mutable std::vector<Cell> cells_;
  operators::CompiledPredicate predicate_;
  // Set when the program is one comparison of a column with a column or a
  // literal: it is then evaluated on the cells in place.
  const operators::pred_detail::CmpNode* compare_ = nullptr;
  std::optional<Cell> lhs_;
  std::optional<Cell> rhs_;
  std::shared_ptr<const std::vector<operators::CompiledValueExpr>> operands_;
};

struct MeasureSpec {
  std::string name;
  std::string fn;
  std::string var;
  std::string column;
};

// The measures, the partition keys and the pattern's variables: what turns a
// completed match into output rows.
class MatchOutput {
 public:
  MatchOutput(const std::vector<MeasureSpec>& measures, const std::vector<std::string>& keys, Variables variables)
      : variables_(std::move(variables)) {
    for (const MeasureSpec& m : measures) {
      const Fn fn = m.fn == "classifier" ? Fn::classifier : m.fn == "first" ? Fn::first : Fn::last;
      measures_.push_back(Measure{InternedName::intern(m.name), fn, m.var, operators::ColumnHandle(m.column)});
    }
    for (const std::string& key : keys) keys_.push_back(InternedName::intern(key));
  }

  Row one(const View& view) const {
    Row out;
    out.reserve(keys_.size() + measures_.size());
    if (!view.empty()) {
      const Row& first = *view.begin()->rows.front();
      for (const InternedName& key : keys_) {
        const auto it = first.find(key);
        if (it != first.end()) out[key] = it->second;
      }
    }
    std::vector<JsonValue>& values = measure_values_(view);
    for (std::size_t i = 0; i < measures_.size(); ++i) out[measures_[i].name] = std::move(values[i]);
    return out;
  }

  std::vector<Row> all(const View& view) const {
    const std::vector<JsonValue>& values = measure_values_(view);
    std::vector<Row> out;
    for (const std::string& variable : *variables_) {
      const auto* rows = view.find(variable);
      if (rows == nullptr) continue;
      for (const Row* row : *rows) {
        Row copy;
        copy.reserve(row->size() + measures_.size());
        copy = *row;
        for (std::size_t i = 0; i < measures_.size(); ++i) {
          copy[measures_[i].name] = measures_[i].fn == Fn::classifier ? JsonValue(variable) : values[i];
        }
        out.push_back(std::move(copy));
      }
    }
    return out;
  }

 private:
  enum class Fn : std::uint8_t { first, last, classifier };
  struct Measure {
    InternedName name;
    Fn fn;
    std::string var;
    operators::ColumnHandle column;
  };

  // Every measure sees the whole completed match. Filled in place: an
  // operator emits on its one thread.
  std::vector<JsonValue>& measure_values_(const View& view) const {
    std::vector<JsonValue>& values = values_;
    values.clear();
    for (const Measure& m : measures_) {
      if (m.fn == Fn::classifier) {
        const std::string* last = nullptr;
        for (auto v = variables_->rbegin(); v != variables_->rend() && last == nullptr; ++v) {
          if (view.find(*v) != nullptr) last = &*v;
        }
        if (last != nullptr) {
          values.emplace_back(*last);
        } else {
          values.emplace_back();
        }
        continue;
      }
      const auto* rows = view.find(m.var);
      if (rows == nullptr) {
        values.emplace_back();
        continue;
      }
      values.push_back(*operators::row_cell(m.fn == Fn::first ? *rows->front() : *rows->back(), m.column));
    }
    return values;
  }

  std::vector<Measure> measures_;
  std::vector<InternedName> keys_;
  Variables variables_;
  mutable std::vector<JsonValue> values_;
};

std::string param_or_empty_list(const plugin::BuildContext& ctx, std::string_view name) {
  auto value = sql_ops::param(ctx, name);
  return value && !value->empty() ? *value : "[]";
}

std::vector<std::string> comma_pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

}  // namespace rivul::cep

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_match_recognize_row(const plugin::BuildContext& ctx) {
  using namespace cep;  // NOLINT(google-build-using-namespace)
  using config::JsonValue;
  using sql::Row;
  const auto pattern_text = param(ctx, "pattern");
  if (!pattern_text || pattern_text->empty()) {
    throw std::runtime_error(std::string(kKind) + ": 'pattern' param is required");
  }
  const std::string defines_text = param_or_empty_list(ctx, "defines");
  const std::string measures_text = param_or_empty_list(ctx, "measures");
  const JsonValue pattern_json = config::parse(*pattern_text);
  const JsonValue defines_json = config::parse(defines_text);
  const JsonValue measures_json = config::parse(measures_text);

  std::map<std::string, const JsonValue*, std::less<>> defines;
  for (const JsonValue& define : defines_json.get<JsonValue::Array>()) {
    const JsonValue& predicate = define.at("predicate");
    defines[define.at("var").get<std::string>()] = &predicate;
  }

  const auto& steps = pattern_json.get<JsonValue::Array>();
  if (steps.empty()) throw std::runtime_error(std::string(kKind) + ": empty pattern");
  // Filled once the pattern is read.
  auto variables = std::make_shared<std::vector<std::string>>();
  Pattern<Row> pattern;
  for (const JsonValue& step : steps) {
    std::string name = step.at("name").get<std::string>();
    const std::uint32_t min = quantifier_bound(step.at("min"));
    const std::uint32_t max = quantifier_bound(step.at("max"));
    if (pattern.steps().empty()) {
      pattern = Pattern<Row>::begin(name);
    } else {
      Step<Row> next;
      next.name = name;
      next.kind = EdgeKind::Next;
      pattern.steps().push_back(std::move(next));
    }
    if (const auto it = defines.find(name); it != defines.end()) pattern.where(Define(*it->second));
    // times covers every (min, max): {0, 1} and {1, unbounded} are what
    // optional and one_or_more set, and it refuses max 0 and min > max.
    pattern.times(min, max);
  }
  pattern.set_skip(SkipStrategy{SkipKind::SkipPastLastRow, std::string()});
  // A row pattern's rows follow one another in the partition.
  pattern.set_contiguous(true);

  const std::vector<std::string> keys = comma_pieces(param(ctx, "partition_keys").value_or(""));
  std::vector<MeasureSpec> measures;
  for (const JsonValue& m : measures_json.get<JsonValue::Array>()) {
    MeasureSpec spec;
    spec.name = m.at("name").get<std::string>();
    spec.fn = m.at("fn").get<std::string>();
    spec.var = m.at("var").get<std::string>();
    spec.column = m.at("column").get<std::string>();
    if (spec.fn != "first" && spec.fn != "last" && spec.fn != "classifier") {
      throw std::runtime_error(std::string(kKind) + ": unknown measure function '" + spec.fn + "'");
    }
    measures.push_back(std::move(spec));
  }
  for (const Step<Row>& step : pattern.steps()) variables->push_back(step.name);
  auto output = std::make_shared<const MatchOutput>(measures, keys, variables);

  const bool all_rows = param(ctx, "rows_per_match").value_or("") == "all";
  if (all_rows) {
    return std::make_shared<CepOperator<Row, Row>>(
        std::move(pattern), sql::row_json_codec(), sql::row_key,
        CepOperator<Row, Row>::EmitAll([output](const View& view) { return output->all(view); }), kKind);
  }
  return std::make_shared<CepOperator<Row, Row>>(
      std::move(pattern), sql::row_json_codec(), sql::row_key,
      CepOperator<Row, Row>::EmitOne([output](const View& view) { return output->one(view); }), kKind);
}

}  // namespace rivul::sql_ops
