#include "expr/json_value_expr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "expr/json_value_ops_internal.h"
#include "expr/predicate_operand_exprs.h"

namespace rivul::operators::value_expr_detail {

using config::JsonValue;

namespace {

struct OpName {
  std::string_view name;
  ValueOp op;
};

constexpr OpName kOpNames[] = {
    {"add", ValueOp::Add},
    {"sub", ValueOp::Sub},
    {"mul", ValueOp::Mul},
    {"div", ValueOp::Div},
    {"mod", ValueOp::Mod},
    {"neg", ValueOp::Neg},
    {"concat", ValueOp::Concat},
    {"upper", ValueOp::Upper},
    {"lower", ValueOp::Lower},
    {"length", ValueOp::Length},
    {"coalesce", ValueOp::Coalesce},
    {"cast_int", ValueOp::CastInt},
    {"cast_float", ValueOp::CastFloat},
    {"cast_str", ValueOp::CastStr},
    {"cast_bool", ValueOp::CastBool},
    {"cast_decimal", ValueOp::CastDecimal},
    {"make_array", ValueOp::MakeArray},
    {"element_at", ValueOp::ElementAt},
    {"make_row", ValueOp::MakeRow},
    {"field_at", ValueOp::FieldAt},
    {"map", ValueOp::Map},
    {"map_get", ValueOp::MapGet},
    {"substring", ValueOp::Substring},
    {"position", ValueOp::Position},
    {"replace", ValueOp::Replace},
    {"btrim", ValueOp::Btrim},
    {"ltrim", ValueOp::Ltrim},
    {"rtrim", ValueOp::Rtrim},
    {"regexp_extract", ValueOp::RegexpExtract},
    {"split_index", ValueOp::SplitIndex},
    {"abs", ValueOp::Abs},
    {"floor", ValueOp::Floor},
    {"ceil", ValueOp::Ceil},
    {"ceiling", ValueOp::Ceil},
    {"round", ValueOp::Round},
    {"nullif", ValueOp::Nullif},
    {"greatest", ValueOp::Greatest},
    {"least", ValueOp::Least},
    {"char_length", ValueOp::CharLength},
    {"character_length", ValueOp::CharLength},
    {"ascii", ValueOp::Ascii},
    {"chr", ValueOp::Chr},
    {"reverse", ValueOp::Reverse},
    {"repeat", ValueOp::Repeat},
    {"initcap", ValueOp::Initcap},
    {"left", ValueOp::Left},
    {"right", ValueOp::Right},
    {"lpad", ValueOp::Lpad},
    {"rpad", ValueOp::Rpad},
    {"split_part", ValueOp::SplitPart},
    {"starts_with", ValueOp::StartsWith},
    {"sqrt", ValueOp::Sqrt},
    {"exp", ValueOp::Exp},
    {"ln", ValueOp::Ln},
    {"log10", ValueOp::Log10},
    {"sign", ValueOp::Sign},
    {"power", ValueOp::Power},
    {"pow", ValueOp::Power},
    {"trunc", ValueOp::Trunc},
    {"extract", ValueOp::Extract},
    {"date_trunc", ValueOp::DateTrunc},
    {"date_format", ValueOp::DateFormat},
    {"to_timestamp", ValueOp::ToTimestamp},
    {"json_value", ValueOp::JsonValue},
    {"json_query", ValueOp::JsonQuery},
    {"json_exists", ValueOp::JsonExists},
    {"json_object", ValueOp::JsonObject},
    {"cardinality", ValueOp::Cardinality},
    {"element", ValueOp::Element},
};
static_assert(std::size(kOpNames) == 69);

const JsonValue* member(const JsonValue& object, std::string_view key) {
  const auto& o = object.get<JsonValue::Object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::unique_ptr<ValueNode> fault(const char* message) { return std::make_unique<ValueThrowNode>(message); }

// A number member as a 32-bit integer, doubles truncated toward zero.
std::optional<std::int32_t> int32_member(const JsonValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(*i, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
  }
  if (const auto* d = std::get_if<double>(&v.value)) {
    if (std::isnan(*d)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(*d), double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
  }
  return std::nullopt;
}

std::unique_ptr<ValueNode> compile_case(const JsonValue& program) {
  const JsonValue* branches = member(program, "branches");
  if (branches == nullptr || !branches->is<JsonValue::Array>()) {
    return fault("json_value_expr: 'case' needs a 'branches' array");
  }
  auto node = std::make_unique<CaseNode>();
  for (const JsonValue& b : branches->get<JsonValue::Array>()) {
    CaseNode::Branch branch;
    const bool is_object = b.is<JsonValue::Object>();
    const JsonValue* when = is_object ? member(b, "when") : nullptr;
    const JsonValue* then = is_object ? member(b, "then") : nullptr;
    branch.when = when != nullptr ? compile_pred_with_operand_exprs(*when)
                                  : std::make_unique<pred_detail::PredThrowNode>(
                                        "json_value_expr: case branch needs 'when'");
    branch.then = then != nullptr ? compile_value_expr(*then) : fault("json_value_expr: case branch needs 'then'");
    node->branches.push_back(std::move(branch));
  }
  if (const JsonValue* e = member(program, "else")) node->else_expr = compile_value_expr(*e);
  return node;
}

}  // namespace

std::optional<ValueOp> lookup_value_op(std::string_view name) {
  static const std::unordered_map<std::string_view, ValueOp> table = [] {
    std::unordered_map<std::string_view, ValueOp> t;
    for (const auto& [n, op] : kOpNames) t.emplace(n, op);
    return t;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& value_op_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& [n, op] : kOpNames) v.emplace_back(n);
    std::sort(v.begin(), v.end());
    return v;
  }();
  return names;
}

std::unique_ptr<ValueNode> compile_value_expr(const JsonValue& program) {
  if (!program.is<JsonValue::Object>()) return fault("json_value_expr: expression must be an object");
  if (const JsonValue* col = member(program, "col")) {
    if (!col->is<std::string>()) return fault("json_value_expr: 'col' must be a string");
    return std::make_unique<ColNode>(col->get<std::string>());
  }
  if (const JsonValue* lit = member(program, "lit")) return std::make_unique<LitNode>(*lit);
  const JsonValue* op_value = member(program, "op");
  if (op_value == nullptr) return fault("json_value_expr: missing 'op'/'col'/'lit'");
  if (!op_value->is<std::string>()) return fault("json_value_expr: 'op' must be a string");
  const std::string& op_text = op_value->get<std::string>();
  if (op_text == "case") return compile_case(program);

  std::vector<std::unique_ptr<ValueNode>> args;
  if (const JsonValue* a = member(program, "args"); a != nullptr && a->is<JsonValue::Array>()) {
    for (const JsonValue& arg : a->get<JsonValue::Array>()) args.push_back(compile_value_expr(arg));
  }
  OpExtras extras;
  if (op_text == "udf") {
    const JsonValue* name = member(program, "name");
    if (name == nullptr || !name->is<std::string>()) return fault("json_value_expr: 'udf' needs a string 'name'");
    return std::make_unique<OpNode>(ValueOp::Udf, name->get<std::string>(), std::move(args), std::move(extras));
  }
  const std::optional<ValueOp> op = lookup_value_op(op_text);
  if (!op) return std::make_unique<OpNode>(ValueOp::Udf, op_text, std::move(args), std::move(extras));
  switch (*op) {
    case ValueOp::FieldAt:
      if (const JsonValue* f = member(program, "field"); f != nullptr && f->is<std::string>()) {
        extras.field = f->get<std::string>();
      }
      break;
    case ValueOp::MakeRow:
      if (const JsonValue* f = member(program, "fields"); f != nullptr && f->is<JsonValue::Array>()) {
        const auto& names = f->get<JsonValue::Array>();
        for (std::size_t i = 0; i < names.size() && i < args.size(); ++i) {
          if (names[i].is<std::string>()) extras.fields.emplace_back(i, names[i].get<std::string>());
        }
      }
      break;
    case ValueOp::CastDecimal:
      if (const JsonValue* s = member(program, "scale")) {
        auto v = int32_member(*s);
        if (!v) return fault("json_value_expr: 'cast_decimal' scale must be a number");
        extras.scale = *v;
      }
      if (const JsonValue* p = member(program, "precision")) {
        auto v = int32_member(*p);
        if (!v) return fault("json_value_expr: 'cast_decimal' precision must be a number");
        extras.precision = *v;
      }
      break;
    case ValueOp::CastInt:
      if (const JsonValue* b = member(program, "bits")) {
        auto v = int32_member(*b);
        if (!v || (*v != 16 && *v != 32 && *v != 64)) return fault("json_value_expr: 'cast_int' bits must be 16, 32 or 64");
        extras.bits = *v;
      }
      break;
    case ValueOp::CastStr:
      if (const JsonValue* l = member(program, "length")) {
        auto v = int32_member(*l);
        if (!v || *v < 1) return fault("json_value_expr: 'cast_str' length must be a positive number");
        extras.length = *v;
      }
      break;
    default:
      break;
  }
  return std::make_unique<OpNode>(*op, op_text, std::move(args), std::move(extras));
}

JsonValue Operand::to_value() && {
  switch (kind) {
    case Kind::integer: return JsonValue(integer);
    case Kind::real: return JsonValue(real);
    default: return owned ? std::move(*owned) : *ref;
  }
}

void ValueNode::eval_operand(const ColumnLookup& lookup, Operand& out) const { out.own(eval(lookup)); }

namespace {

// Integers and doubles unboxed; anything else lent.
void lend_cell(const JsonValue& cell, Operand& out) {
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
    out.kind = Operand::Kind::integer;
    out.integer = *i;
  } else if (const auto* d = std::get_if<double>(&cell.value)) {
    out.kind = Operand::Kind::real;
    out.real = *d;
  } else {
    out.kind = Operand::Kind::other;
    out.ref = &cell;
  }
}

}  // namespace

JsonValue ColNode::eval(const ColumnLookup& lookup) const {
  if (const JsonValue* cell = lookup.lend(column)) return *cell;
  return lookup(column.name);
}

void ColNode::eval_operand(const ColumnLookup& lookup, Operand& out) const {
  if (const JsonValue* cell = lookup.lend(column)) return lend_cell(*cell, out);
  ValueNode::eval_operand(lookup, out);
}

JsonValue LitNode::eval(const ColumnLookup&) const { return value; }

void LitNode::eval_operand(const ColumnLookup&, Operand& out) const { lend_cell(value, out); }

JsonValue ValueThrowNode::eval(const ColumnLookup&) const { throw std::runtime_error(message); }

OpNode::OpNode(ValueOp o, std::string n, std::vector<std::unique_ptr<ValueNode>> a, OpExtras e)
    : op(o), name(std::move(n)), args(std::move(a)), extras(std::move(e)) {
  column_args_.reserve(args.size());
  for (const auto& arg : args) column_args_.push_back(dynamic_cast<const ColNode*>(arg.get()));
}

OpNode::~OpNode() {
  for (const Binding* b = binding_.load(std::memory_order_acquire); b != nullptr;) {
    const Binding* previous = b->previous;
    delete b;
    b = previous;
  }
}

JsonValue OpNode::eval(const ColumnLookup& lookup) const {
  if (binary_arithmetic()) {
    Operand result;
    eval_operand(lookup, result);
    return std::move(result).to_value();
  }
  std::vector<JsonValue> values;
  values.reserve(args.size());
  for (const auto& a : args) values.push_back(a->eval(lookup));
  if (op == ValueOp::Udf) return call_registered(values);
  return eval_value_op(op, name, values, extras);
}

[[gnu::always_inline]] inline void OpNode::operand_of(std::size_t i, const ColumnLookup& lookup, Operand& out) const {
  if (const ColNode* column = column_args_[i]) {
    if (const JsonValue* cell = lookup.lend(column->column)) return lend_cell(*cell, out);
  }
  args[i]->eval_operand(lookup, out);
}

// Binary arithmetic, the commonest operation, passes numbers unboxed and
// columns lent between the nodes of a tree; only its root boxes the result.
void OpNode::eval_operand(const ColumnLookup& lookup, Operand& out) const {
  if (!binary_arithmetic()) return ValueNode::eval_operand(lookup, out);
  Operand a;
  Operand b;
  operand_of(0, lookup, a);
  operand_of(1, lookup, b);
  if (a.kind != Operand::Kind::other && b.kind != Operand::Kind::other) return number_arithmetic(op, a, b, out);
  if (a.kind != Operand::Kind::other) a.own(std::move(a).to_value());
  if (b.kind != Operand::Kind::other) b.own(std::move(b).to_value());
  out.own(arithmetic(op, *a.ref, *b.ref));
}

JsonValue OpNode::call_registered(const std::vector<JsonValue>& values) const {
  auto& registry = ScalarFunctionRegistry::global();
  const std::uint64_t generation = registry.generation();
  const Binding* binding = binding_.load(std::memory_order_acquire);
  if (binding == nullptr || binding->generation != generation) {
    const std::lock_guard<std::mutex> lock(rebind_);
    binding = binding_.load(std::memory_order_acquire);
    if (binding == nullptr || binding->generation != generation) {
      auto [entry, current] = registry.lookup_current(name);
      binding = new Binding{current, std::move(entry), binding};
      binding_.store(binding, std::memory_order_release);
    }
  }
  if (!binding->entry) throw std::runtime_error("json_value_expr: unknown op '" + name + "'");
  return binding->entry->function(values);
}

JsonValue CaseNode::eval(const ColumnLookup& lookup) const {
  for (const Branch& b : branches) {
    if (b.when->eval(lookup) == pred_detail::PredResult::True) return b.then->eval(lookup);
  }
  return else_expr ? else_expr->eval(lookup) : JsonValue();
}

}  // namespace rivul::operators::value_expr_detail
