/*
 * Compiles JSON value expressions into a tree and evaluates it for one row at a time. Malformed
 * parts become nodes that throw when evaluated, so a bad branch does no harm until it is reached.
 * Values travel two ways: eval returns a finished JsonValue, while eval_operand hands numbers over
 * unboxed and lends other cells by pointer to avoid copies in nested arithmetic. Operators that
 * are not built in are resolved by name in ScalarFunctionRegistry, and each node caches the result
 * until the registry's generation changes.
 */
#include "expr/json_value_expr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "expr/builtin_functions.h"
#include "expr/json_value_ops_internal.h"
#include "expr/predicate_operand_exprs.h"

namespace rivul::operators::value_expr_detail {

using config::JsonValue;

namespace {

const JsonValue* member(const JsonValue& object, std::string_view key) {
  const auto& o = object.get<JsonValue::Object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::unique_ptr<ValueNode> fault(const char* message) { return std::make_unique<ValueThrowNode>(message); }

std::unique_ptr<ValueNode> compile_case(const JsonValue& program) {
  const JsonValue* branches = member(program, "branches");
  if (branches == nullptr || !branches->is<JsonValue::Array>()) {
    return fault("json_value_expr: 'case' needs a 'branches' array");
  }
  auto node = std::make_unique<CaseNode>();
  for (const JsonValue& b : branches->get<JsonValue::Array>()) {
    CaseNode::Branch branch;
    // member needs an object, so for any other branch value both parts count as missing. A branch
    // lacking only "then" raises its error just when its condition turns out True.
    const bool is_object = b.is<JsonValue::Object>();
    const JsonValue* when = is_object ? member(b, "when") : nullptr;
    const JsonValue* then = is_object ? member(b, "then") : nullptr;
    branch.when = when != nullptr ? compile_pred_with_operand_exprs(*when)
                                  : std::make_unique<pred_detail::PredThrowNode>(
                                        "json_value_expr: case branch needs 'when'");
    branch.then = then != nullptr ? compile_value_expr(*then) : fault("json_value_expr: case branch needs 'then'");
    node->branches.push_back(std::move(branch));
  }
  // Without "else" the pointer stays null and the CASE gives a null value when no branch applies.
  if (const JsonValue* e = member(program, "else")) node->else_expr = compile_value_expr(*e);
  return node;
}

}  // namespace

std::unique_ptr<ValueNode> compile_value_expr(const JsonValue& program) {
  if (!program.is<JsonValue::Object>()) return fault("json_value_expr: expression must be an object");
  // The order of these tests settles mixed objects: "col" wins over "lit", and "lit" over "op".
  if (const JsonValue* col = member(program, "col")) {
    if (!col->is<std::string>()) return fault("json_value_expr: 'col' must be a string");
    return std::make_unique<ColNode>(col->get<std::string>());
  }
  // Tests that the member is present, not its value, so a null literal compiles like any other.
  if (const JsonValue* lit = member(program, "lit")) return std::make_unique<LitNode>(*lit);
  const JsonValue* op_value = member(program, "op");
  if (op_value == nullptr) return fault("json_value_expr: missing 'op'/'col'/'lit'");
  if (!op_value->is<std::string>()) return fault("json_value_expr: 'op' must be a string");
  const std::string& op_text = op_value->get<std::string>();
  if (op_text == "case") return compile_case(program);

  std::vector<std::unique_ptr<ValueNode>> args;
  // Missing or non-array "args" count as no arguments. For a built-in that goes through
  // eval_value_op, a wrong count is reported at evaluation.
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
  // An unknown operator is not a compile error. Its name is looked up at evaluation, so the
  // function may be registered after the expression is compiled.
  if (!op) return std::make_unique<OpNode>(ValueOp::Udf, op_text, std::move(args), std::move(extras));
  if (const ExtrasReader read = builtin_function(*op).extras) {
    // The reader fills extras from the program and returns a message on failure, or null when all
    // is well.
    if (const char* message = read(program, args.size(), extras)) return fault(message);
  }
  return std::make_unique<OpNode>(*op, op_text, std::move(args), std::move(extras));
}

// Uses up the operand: an owned value is moved out, whereas a lent one is copied because it
// belongs to someone else.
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
  // A lent cell is held by address, so it must outlive the operand. Bools, texts and nulls all
  // take the lent path.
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
  // The lookup may have no stored cell to lend; the value is then fetched by column name.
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
  // Runs parallel to args, with null for each argument that is not a plain column. Doing the casts
  // once here spares operand_of a cast per row, but args must not be changed afterwards.
  column_args_.reserve(args.size());
  for (const auto& arg : args) column_args_.push_back(dynamic_cast<const ColNode*>(arg.get()));
}

// Frees the current binding and all the older ones chained behind it. No other thread may still be
// evaluating the node.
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
  // All arguments are evaluated, left to right, before the operator runs; choosing what to
  // evaluate is left to CaseNode.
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
  // arithmetic works on JsonValues, so a number next to a non-number, such as 5 and a text cell,
  // is boxed first. After this both ref pointers can be read.
  if (a.kind != Operand::Kind::other) a.own(std::move(a).to_value());
  if (b.kind != Operand::Kind::other) b.own(std::move(b).to_value());
  out.own(arithmetic(op, *a.ref, *b.ref));
}

JsonValue OpNode::call_registered(const std::vector<JsonValue>& values) const {
  auto& registry = ScalarFunctionRegistry::global();
  const std::uint64_t generation = registry.generation();
  const Binding* binding = binding_.load(std::memory_order_acquire);
  // A binding made at generation 4 is used without locking until a registration or removal moves
  // the registry to 5.
  if (binding == nullptr || binding->generation != generation) {
    const std::lock_guard<std::mutex> lock(rebind_);
    // Read again under the lock, since another thread may have rebound the node while this one
    // waited.
    binding = binding_.load(std::memory_order_acquire);
    if (binding == nullptr || binding->generation != generation) {
      auto [entry, current] = registry.lookup_current(name);
      // Stores the generation returned with the entry, as the one read earlier may already be
      // behind. The old binding is chained, not deleted, because another thread may still be
      // calling through it. A missing function is cached too, as an empty entry.
      binding = new Binding{current, std::move(entry), binding};
      binding_.store(binding, std::memory_order_release);
    }
  }
  if (!binding->entry) throw std::runtime_error("json_value_expr: unknown op '" + name + "'");
  return binding->entry->function(values);
}

namespace {

void check_arity(const BuiltinFunction& f, const std::string& name, std::size_t count) {
  const Arity& a = f.arity;
  // With even set, min and max are ignored and any even count passes, zero included. Otherwise a
  // range of 1 to 2 rejects 0 and 3, and kAnyCount lifts the upper limit.
  const bool bad = a.even ? count % 2 != 0 : (count < a.min || (a.max != kAnyCount && count > a.max));
  if (!bad) return;
  std::string message = "json_value_expr: '";
  message += a.fixed_name != nullptr ? a.fixed_name : name;
  message += a.tail;
  throw std::runtime_error(message);
}

}  // namespace

JsonValue eval_value_op(ValueOp op, const std::string& name, std::vector<JsonValue>& args, const OpExtras& extras) {
  // Looks the function up on every call, with no cached binding. OpNode::eval does not come this
  // way for Udf; it uses call_registered.
  if (op == ValueOp::Udf) {
    auto entry = ScalarFunctionRegistry::global().lookup(name);
    if (!entry) throw std::runtime_error("json_value_expr: unknown op '" + name + "'");
    return entry->function(args);
  }
  const BuiltinFunction& f = builtin_function(op);
  check_arity(f, name, args.size());
  return f.row(args, extras);
}

JsonValue CaseNode::eval(const ColumnLookup& lookup) const {
  for (const Branch& b : branches) {
    // Unknown is passed over just like False. The first True branch ends the search, so later
    // conditions and the results of other branches are not evaluated and cannot throw.
    if (b.when->eval(lookup) == pred_detail::PredResult::True) return b.then->eval(lookup);
  }
  return else_expr ? else_expr->eval(lookup) : JsonValue();
}

}  // namespace rivul::operators::value_expr_detail
