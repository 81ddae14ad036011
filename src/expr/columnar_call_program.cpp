/*
 * Turns a JSON value expression or predicate into a flat list of steps over whole columns and runs
 * them batch by batch. Compilation walks the expression from the leaves up: value_ and condition_
 * hand back the position of a column, and push_ appends a step together with the field it fills,
 * so fields_ holds the batch's own fields followed by one per step. Evaluation follows the same
 * order, adding one column per step, and a step may read only columns before it. A form with no
 * step for it makes compilation give nothing, and a step that fails makes evaluate give null for
 * the whole batch.
 */
#include "expr/columnar_call_program.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "columnar/builder.h"
#include "expr/scalar_function_registry.h"
#include "json/decimal.h"

namespace rivul::operators {

namespace call_program {
namespace {

using columnar::Type;
using config::JsonValue;
using value_expr_detail::BatchArg;
using value_expr_detail::BatchArgType;
using value_expr_detail::BuiltinFunction;

// SQL functions calling SQL functions are inlined this deep at most.
constexpr int kMaxDepth = 16;

// Null both for a value that is not an object and for an object without the key, so callers need
// no kind check first. The pointer leads into v and lasts only while v is left unchanged.
const JsonValue* member(const JsonValue& v, std::string_view key) {
  const auto* o = std::get_if<JsonValue::Object>(&v.value);
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// A key whose value is not a text reads the same as a missing key.
const std::string* string_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m != nullptr ? std::get_if<std::string>(&m->value) : nullptr;
}

JsonValue column_ref(const std::string& name) {
  JsonValue::Object o;
  o.emplace("col", JsonValue(name));
  return JsonValue(std::move(o));
}

JsonValue literal_ref(const JsonValue& value) {
  JsonValue::Object o;
  o.emplace("lit", value);
  return JsonValue(std::move(o));
}

// Whether any text in the JSON (or a field name) starts with the prefix.
bool mentions(const JsonValue& v, const std::string& prefix) {
  // Step names are the prefix followed by a number, so only a text that begins with the prefix
  // could equal one. Literal texts count as well, which at worst makes the constructor choose a
  // longer prefix or sql_function_ refuse a body.
  if (const auto* s = std::get_if<std::string>(&v.value)) return s->starts_with(prefix);
  if (const auto* a = std::get_if<JsonValue::Array>(&v.value)) {
    return std::any_of(a->begin(), a->end(), [&](const JsonValue& e) { return mentions(e, prefix); });
  }
  if (const auto* o = std::get_if<JsonValue::Object>(&v.value)) {
    for (const auto& [key, value] : *o) {
      if (key.starts_with(prefix) || mentions(value, prefix)) return true;
    }
  }
  return false;
}

// The type of a branch value; null for a NULL literal, nothing for a value
// of a type a choice does not build.
std::optional<std::shared_ptr<columnar::DataType>> choice_type(const JsonValue& literal) {
  switch (literal.kind()) {
    case JsonValue::null_kind: return std::shared_ptr<columnar::DataType>();
    case JsonValue::int_kind: return columnar::int64();
    case JsonValue::double_kind: return columnar::float64();
    case JsonValue::string_kind:
      // A decimal cell also has the string kind, so without this test it would be typed and built
      // as plain text.
      if (config::is_dec_cell(literal)) return std::nullopt;
      return columnar::utf8();
    default: return std::nullopt;
  }
}

// These are the types the switch at the end of choose_ can build. A type let through here and
// absent there would compile and then give null for every batch.
bool choice_builds(const columnar::DataType& t) {
  return t.id() == Type::STRING || t.id() == Type::INT64 || t.id() == Type::DOUBLE;
}

// The body of a SQL function with each parameter replaced by the argument
// given for it; nothing when the body reads a name that is not a parameter
// (the row-wise call reads it as null) or compares two columns.
std::optional<JsonValue> substitute(const JsonValue& node, const std::vector<std::string>& params,
                                    const JsonValue::Array& args) {
  // Indexes args by the parameter's position, so args must be at least as long as params;
  // sql_function_ compares the two lengths before it calls substitute.
  const auto argument = [&](const std::string& name) -> const JsonValue* {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i] == name) return &args[i];
    }
    return nullptr;
  };
  if (const auto* a = std::get_if<JsonValue::Array>(&node.value)) {
    JsonValue::Array out;
    out.reserve(a->size());
    for (const JsonValue& e : *a) {
      auto s = substitute(e, params, args);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return JsonValue(std::move(out));
  }
  const auto* o = std::get_if<JsonValue::Object>(&node.value);
  // Operator names, numbers and other plain values are copied as they stand; a text is taken for a
  // parameter only under a "col" key.
  if (o == nullptr) return node;
  const JsonValue* col = member(node, "col");
  // The same key has two meanings: alone, "col" reads a value and the whole node gives way to the
  // argument, while beside "op" it is the left side of a comparison, which the loop below
  // rewrites.
  if (col != nullptr && member(node, "op") == nullptr) {
    // A value that reads a parameter is its argument.
    const auto* name = std::get_if<std::string>(&col->value);
    const JsonValue* arg = name != nullptr ? argument(*name) : nullptr;
    if (arg == nullptr) return std::nullopt;
    return *arg;
  }
  JsonValue::Object out;
  for (const auto& [key, value] : *o) {
    if (key == "rhs_col") return std::nullopt;
    if (key == "col") {
      // A comparison of a parameter compares its argument.
      const auto* name = std::get_if<std::string>(&value.value);
      const JsonValue* arg = name != nullptr ? argument(*name) : nullptr;
      if (arg == nullptr) return std::nullopt;
      // With the body x > 5, the argument {"col": "price"} keeps the comparison on a plain column,
      // while price * 2 goes under "col_expr" for lift_ to compute first. The size test keeps out
      // an argument that is itself a comparison, since that holds "col" beside other keys.
      if (const std::string* column = string_member(*arg, "col"); column != nullptr && arg->get<JsonValue::Object>().size() == 1) {
        out.emplace("col", JsonValue(*column));
      } else {
        out.emplace("col_expr", *arg);
      }
      continue;
    }
    // What stands under these keys is data. Descending into it would take a literal object with a
    // "col" key for a parameter.
    if (key == "lit" || key == "literal" || key == "values" || key == "pattern") {
      out.emplace(key, value);
      continue;
    }
    auto s = substitute(value, params, args);
    if (!s) return std::nullopt;
    out.emplace(key, std::move(*s));
  }
  return JsonValue(std::move(out));
}

}  // namespace
}  // namespace call_program

using columnar::Type;
using config::JsonValue;
using value_expr_detail::BatchArg;
using value_expr_detail::BatchArgType;
using value_expr_detail::BuiltinFunction;

ColumnarCallProgram::ColumnarCallProgram(const JsonValue& json, const columnar::Schema& schema)
    : input_(&schema), prefix_("$step"), fields_(schema.fields()) {
  // The steps' fields are named apart from every field and every name the
  // program mentions.
  while (call_program::mentions(json, prefix_) ||
         std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f->name().starts_with(prefix_); })) {
    // A field named "$step7" turns the prefix into "$$step", which that name does not start with.
    // The loop ends at the latest when the prefix is longer than every text it is compared with.
    prefix_.insert(0, "$");
  }
}

std::optional<ColumnarCallProgram> ColumnarCallProgram::compile(const JsonValue& expr, const columnar::Schema& schema) {
  ColumnarCallProgram program(expr, schema);
  const std::optional<Operand> root = program.value_(expr, 0);
  // The schema belongs to the caller and is read only while compiling, so the program that is
  // returned keeps no pointer to it.
  program.input_ = nullptr;
  // A bare column or literal is no call.
  if (!root || root->column < schema.num_fields()) return std::nullopt;
  return program;
}

std::optional<ColumnarCallProgram> ColumnarCallProgram::compile_predicate(const JsonValue& predicate,
                                                                          const columnar::Schema& schema) {
  // Unlike a value, a condition that compiles is a step of its own, so no test for a bare column
  // is needed; the result is a boolean column.
  ColumnarCallProgram program(predicate, schema);
  const int root = program.condition_(predicate, 0);
  program.input_ = nullptr;
  if (root < 0) return std::nullopt;
  return program;
}

bool ColumnarCallProgram::stale() const noexcept {
  // Inlined SQL functions are copied into the steps, so a later change in the registry does not
  // reach them. A program that looked up no SQL function keeps 0 here and does not go stale.
  return generation_ != 0 && ScalarFunctionRegistry::global().generation() != generation_;
}

// A snapshot of the fields so far. A step that keeps one must take it after its operands are
// compiled and just before its push_, so that its fields match the columns evaluate holds when the
// step runs.
std::shared_ptr<columnar::Schema> ColumnarCallProgram::working_schema_() const { return columnar::schema(fields_); }

// Returns the position in fields_ of the column that will hold the step's values; later steps name
// it by that position.
int ColumnarCallProgram::push_(Step step, std::shared_ptr<columnar::DataType> type) {
  // Every step is computed over all the batch's rows, and the same step gives
  // the same values: one made before is read again, not made once more (a
  // CASE asks for EXTRACT(HOUR FROM t) in each of its conditions, a range
  // filter for 0.908 * price in both of its bounds).
  const std::size_t first_step = fields_.size() - steps_.size();
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    const Step& made = steps_[s];
    // Calls differ by kernel and arguments, choices by conditions and values, and numeric steps
    // and conditions, which leave those empty, by the JSON they were compiled from. A new kind of
    // step needs its distinguishing data compared here, or two different steps would share one
    // column.
    if (made.kind == step.kind && made.kernel == step.kernel && made.args == step.args && made.whens == step.whens &&
        made.source == step.source) {
      return int(first_step + s);
    }
  }
  // Field and step are added together: first_step above and the size check in evaluate both rest
  // on fields_ being the input fields plus one per step. The first step's field is "$step0" under
  // the usual prefix.
  fields_.push_back(columnar::field(prefix_ + std::to_string(steps_.size()), std::move(type), true));
  steps_.push_back(std::move(step));
  return int(fields_.size()) - 1;
}

std::optional<ColumnarCallProgram::Operand> ColumnarCallProgram::value_(const JsonValue& expr, int depth) {
  // Depth grows only where a SQL function is inlined, not with ordinary nesting. A function that
  // calls itself therefore stops at depth 17 and the whole compilation is refused, instead of
  // recursing without end.
  if (!expr.is<JsonValue::Object>() || depth > call_program::kMaxDepth) return std::nullopt;
  if (const JsonValue* col = call_program::member(expr, "col")) {
    // A name the batch does not hold reads as null row by row.
    if (!col->is<std::string>()) return std::nullopt;
    const int column = row_field_index(*input_, col->get<std::string>());
    if (column < 0) return std::nullopt;
    return Operand{column, {}};
  }
  if (const JsonValue* lit = call_program::member(expr, "lit")) return Operand{-1, *lit};
  const std::string* op = call_program::string_member(expr, "op");
  if (op == nullptr) return std::nullopt;
  if (*op == "case") return choice_(expr, depth);
  if (*op == "udf") {
    const std::string* name = call_program::string_member(expr, "name");
    return name != nullptr ? sql_function_(expr, *name, depth) : std::nullopt;
  }
  const BuiltinFunction* function = value_expr_detail::find_builtin_function(*op);
  // A name outside the built-in table may still be a SQL function called without the "udf" form.
  if (function == nullptr) return sql_function_(expr, *op, depth);
  const value_expr_detail::ColumnarKernel& kernel = function->columnar;
  // The batch form wins where a function has one. Without it, any of the three numeric forms sends
  // the whole expression to numeric_, and a function with none of them is refused.
  if (kernel.batch == nullptr) {
    if (kernel.real == nullptr && kernel.integer == nullptr && kernel.decimal == nullptr) return std::nullopt;
    return numeric_(expr, depth);
  }
  const JsonValue* args = call_program::member(expr, "args");
  // A batch kernel is handed only its arguments, so a function that reads further keys from its
  // node cannot run this way.
  if (args == nullptr || !args->is<JsonValue::Array>() || function->extras != nullptr) return std::nullopt;
  Step step;
  step.kind = Kind::call;
  step.kernel = &kernel;
  std::vector<BatchArgType> types;
  std::vector<value_expr_detail::ArgType> arg_types;
  for (const JsonValue& a : args->get<JsonValue::Array>()) {
    std::optional<Operand> operand = value_(a, depth);
    if (!operand) return std::nullopt;
    step.args.push_back(std::move(*operand));
  }
  // A second loop, because types keeps pointers to the literals inside step.args; taken while that
  // vector was still growing, they could be left dangling by a reallocation.
  for (const Operand& a : step.args) {
    value_expr_detail::ArgType t;
    if (a.column >= 0) {
      types.push_back(BatchArgType{fields_[std::size_t(a.column)]->type(), nullptr});
      t.type = fields_[std::size_t(a.column)]->type();
    } else {
      types.push_back(BatchArgType{nullptr, &a.literal});
      t.null_literal = a.literal.kind() == JsonValue::null_kind;
      if (const auto* i = std::get_if<std::int64_t>(&a.literal.value)) t.integer_literal = *i;
    }
    arg_types.push_back(std::move(t));
  }
  if (!kernel.batch_fits(types)) return std::nullopt;
  // The fits check takes only columns and literals of the kinds the type
  // rule reads, so the rule gives the type the kernel builds.
  std::shared_ptr<columnar::DataType> type;
  try {
    type = function->result_type(arg_types);
  } catch (const std::exception&) {
    // A type rule refuses an argument list by throwing. Here that only means there is no columnar
    // form, so the exception must not leave compile.
    return std::nullopt;
  }
  if (type == nullptr) return std::nullopt;
  return Operand{push_(std::move(step), std::move(type)), {}};
}

std::optional<ColumnarCallProgram::Operand> ColumnarCallProgram::numeric_(const JsonValue& expr, int depth) {
  Step step;
  step.kind = Kind::numeric;
  step.schema = working_schema_();
  // The whole expression is tried first, so arithmetic the numeric program can take in one go
  // stays a single step. Only when it refuses are the nested calls computed separately.
  step.numeric = ColumnarValueProgram::compile(expr, *step.schema);
  step.source = expr;
  if (!step.numeric) {
    // The arithmetic reads the values of the calls below it as columns.
    const JsonValue* args = call_program::member(expr, "args");
    if (args == nullptr || !args->is<JsonValue::Array>()) return std::nullopt;
    JsonValue::Array lifted;
    for (const JsonValue& a : args->get<JsonValue::Array>()) {
      // Plain columns and literals are passed on as written, since the numeric program reads them
      // itself.
      if (call_program::member(a, "op") == nullptr) {
        lifted.push_back(a);
        continue;
      }
      std::optional<Operand> operand = value_(a, depth);
      if (!operand) return std::nullopt;
      // For c(t) + 1, where c has a batch kernel, the first argument becomes {"col": "$step0"} and
      // the sum reads that column. An inlined function can also come down to a literal, which is
      // then written back as one.
      lifted.push_back(operand->column >= 0 ? call_program::column_ref(name_of_(operand->column)) : call_program::literal_ref(operand->literal));
    }
    // Only "args" is replaced, so other keys of the node still reach the numeric program.
    JsonValue rewritten = expr;
    rewritten.get<JsonValue::Object>()["args"] = JsonValue(std::move(lifted));
    // Taken anew because compiling the arguments may have added fields; the earlier snapshot would
    // not know their names.
    step.schema = working_schema_();
    step.numeric = ColumnarValueProgram::compile(rewritten, *step.schema);
    if (!step.numeric) return std::nullopt;
    // The rewritten form names the step columns it reads, so two expressions over the same lifted
    // values are found equal in push_.
    step.source = std::move(rewritten);
  }
  std::shared_ptr<columnar::DataType> type = step.numeric->result_type();
  return Operand{push_(std::move(step), std::move(type)), {}};
}

std::optional<ColumnarCallProgram::Operand> ColumnarCallProgram::choice_(const JsonValue& expr, int depth) {
  const JsonValue* branches = call_program::member(expr, "branches");
  if (branches == nullptr || !branches->is<JsonValue::Array>() || branches->get<JsonValue::Array>().empty()) {
    return std::nullopt;
  }
  Step step;
  step.kind = Kind::choice;
  for (const JsonValue& b : branches->get<JsonValue::Array>()) {
    const JsonValue* when = call_program::member(b, "when");
    const JsonValue* then = call_program::member(b, "then");
    if (when == nullptr || then == nullptr) return std::nullopt;
    const int condition = condition_(*when, depth);
    if (condition < 0) return std::nullopt;
    std::optional<Operand> value = value_(*then, depth);
    if (!value) return std::nullopt;
    // whens and args run in parallel, one entry per branch, and an ELSE value follows as one more
    // argument. Two branches with an ELSE give 2 whens and 3 args, and choose_ recognises the ELSE
    // by that difference.
    step.whens.push_back(condition);
    step.args.push_back(std::move(*value));
  }
  if (const JsonValue* e = call_program::member(expr, "else")) {
    std::optional<Operand> value = value_(*e, depth);
    if (!value) return std::nullopt;
    step.args.push_back(std::move(*value));
  }
  // Every branch gives values of one type (or NULL), which the array has.
  std::shared_ptr<columnar::DataType> type;
  for (const Operand& a : step.args) {
    std::shared_ptr<columnar::DataType> t;
    if (a.column >= 0) {
      t = fields_[std::size_t(a.column)]->type();
      if (!call_program::choice_builds(*t)) return std::nullopt;
    } else {
      auto literal = call_program::choice_type(a.literal);
      if (!literal) return std::nullopt;
      t = std::move(*literal);
    }
    // A NULL branch fits whatever type the others have, so it leaves the type open.
    if (t == nullptr) continue;
    // Types must match exactly and nothing is widened: THEN 1 ELSE 0.5 meets BIGINT with DOUBLE
    // and is refused.
    if (type != nullptr && !type->Equals(*t)) return std::nullopt;
    type = std::move(t);
  }
  // With NULL in every branch there is no type to build an array of.
  if (type == nullptr) return std::nullopt;
  return Operand{push_(std::move(step), std::move(type)), {}};
}

std::optional<ColumnarCallProgram::Operand> ColumnarCallProgram::sql_function_(const JsonValue& expr,
                                                                               const std::string& name, int depth) {
  auto& registry = ScalarFunctionRegistry::global();
  // Read before the lookup: should the registry move to a new generation in between, the program
  // counts as stale rather than passing for current with an older body. Later lookups keep the
  // first value, so a change during compilation shows as well.
  if (generation_ == 0) generation_ = registry.generation();
  const std::optional<ScalarFunctionRegistry::Entry> entry = registry.lookup(name);
  if (!entry || entry->body == nullptr) return std::nullopt;
  const JsonValue* args = call_program::member(expr, "args");
  if (args == nullptr || !args->is<JsonValue::Array>()) return std::nullopt;
  const auto& list = args->get<JsonValue::Array>();
  // A parameter without an argument reads as null, an argument past the
  // parameters is not read: such calls go row by row.
  if (list.size() != entry->body->params.size()) return std::nullopt;
  // The arguments are put in as expressions over the caller's columns, so the resulting body
  // compiles against the same fields as the call did.
  std::optional<JsonValue> body = call_program::substitute(entry->body->program, entry->body->params, list);
  // The constructor saw the calling expression but not this body. Steps may already carry the
  // prefix, so it can no longer be lengthened, and a body that mentions it is refused.
  if (!body || call_program::mentions(*body, prefix_)) return std::nullopt;
  return value_(*body, depth + 1);
}

// Replaces each comparison operand that is a value expression by the column
// of its values, and IN by the comparisons it stands for.
bool ColumnarCallProgram::lift_(JsonValue& predicate, int depth) {
  // Works in place and may leave the predicate half rewritten when it returns false, so callers
  // must then discard it.
  auto* o = std::get_if<JsonValue::Object>(&predicate.value);
  if (o == nullptr) return false;
  const std::string* op = call_program::string_member(predicate, "op");
  if (op == nullptr) return false;
  if (*op == "and" || *op == "or") {
    auto it = o->find("args");
    if (it == o->end() || !it->second.is<JsonValue::Array>()) return false;
    for (JsonValue& a : it->second.get<JsonValue::Array>()) {
      if (!lift_(a, depth)) return false;
    }
    return true;
  }
  if (*op == "not") {
    auto it = o->find("arg");
    return it != o->end() && lift_(it->second, depth);
  }
  // Only comparisons of one column with literals are lifted; a right side that is a column or an
  // expression is refused.
  if (o->contains("rhs_expr") || o->contains("rhs_col")) return false;
  if (auto it = o->find("col_expr"); it != o->end()) {
    if (o->contains("col")) return false;
    std::optional<Operand> operand = value_(it->second, depth);
    // The comparison names its left side as a column, so an expression that comes down to a
    // literal has no place there.
    if (!operand || operand->column < 0) return false;
    o->erase(it);
    o->emplace("col", JsonValue(name_of_(operand->column)));
  }
  // Comes after the col_expr step, so the comparisons read the lifted column. For example, x IN
  // (1, 2) becomes x = 1 OR x = 2.
  if (*op == "in") {
    // IN of values none of which is NULL: true when one of them compares
    // equal, false when none does, unknown for a null.
    const JsonValue* col = call_program::member(predicate, "col");
    const JsonValue* values = call_program::member(predicate, "values");
    if (col == nullptr || values == nullptr || !values->is<JsonValue::Array>() ||
        values->get<JsonValue::Array>().empty()) {
      return false;
    }
    JsonValue::Array comparisons;
    for (const JsonValue& v : values->get<JsonValue::Array>()) {
      if (v.kind() == JsonValue::null_kind) return false;
      JsonValue::Object eq;
      eq.emplace("op", JsonValue("eq"));
      eq.emplace("col", *col);
      eq.emplace("literal", v);
      comparisons.emplace_back(std::move(eq));
    }
    JsonValue::Object any;
    any.emplace("op", JsonValue("or"));
    any.emplace("args", JsonValue(std::move(comparisons)));
    // Assigned last, because col and values point into the predicate that is overwritten here.
    predicate = JsonValue(std::move(any));
  }
  return true;
}

int ColumnarCallProgram::condition_(const JsonValue& predicate, int depth) {
  // A copy, as lift_ rewrites what it is given and the caller's predicate is const. The result is
  // the position of a boolean column, or -1 when there is no columnar form.
  JsonValue lifted = predicate;
  if (!lift_(lifted, depth)) return -1;
  Step step;
  step.kind = Kind::condition;
  step.schema = working_schema_();
  step.condition = ColumnarPredicateProgram::compile(lifted, *step.schema);
  if (!step.condition) return -1;
  step.source = std::move(lifted);
  return push_(std::move(step), columnar::boolean());
}

namespace call_program {
namespace {

// The values of a choice of one type over the rows: row i takes operand
// pick[i] (none: null), each a column or a literal.
template <typename Builder, typename Array, typename Literal>
std::shared_ptr<columnar::Array> chosen(const std::vector<std::uint32_t>& pick, std::uint32_t none,
                                        const std::vector<const columnar::Array*>& arrays,
                                        const std::vector<const JsonValue*>& literals) {
  Builder builder;
  const auto n = std::int64_t(pick.size());
  if (!builder.Reserve(n).ok()) return nullptr;
  if constexpr (!std::is_same_v<Literal, std::string>) {
    // Numbers are gathered with their validity and appended at once: a cell
    // at a time, the builder checks its room and keeps its length for each.
    std::vector<Literal> values(pick.size(), Literal{});
    std::vector<std::uint8_t> valid(pick.size(), 0);
    bool any_null = false;
    for (std::size_t i = 0; i < pick.size(); ++i) {
      const std::uint32_t p = pick[i];
      const auto r = static_cast<std::int64_t>(i);
      // The test for none must come before the indexing: none is the largest 32-bit value and lies
      // outside both vectors.
      const JsonValue* lit = p == none ? nullptr : literals[p];
      if (const columnar::Array* a = p == none ? nullptr : arrays[p]; a != nullptr && !a->IsNull(r)) {
        values[i] = static_cast<const Array&>(*a).Value(r);
        valid[i] = 1;
      } else if (lit != nullptr && lit->kind() != JsonValue::null_kind) {
        // Relies on the literal having the array's type, which choice_ established when it settled
        // on one type for all branches.
        values[i] = lit->get<Literal>();
        valid[i] = 1;
      }
      any_null = any_null || valid[i] == 0;
    }
    // A null's slot holds zero, as AppendNull leaves it.
    if (!builder.AppendValues(values.data(), n, any_null ? valid.data() : nullptr).ok()) return nullptr;
    auto array = builder.Finish();
    return array.ok() ? std::move(*array) : nullptr;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t p = pick[std::size_t(i)];
    bool ok = true;
    if (p == none) {
      ok = builder.AppendNull().ok();
    } else if (const columnar::Array* a = arrays[p]) {
      ok = a->IsNull(i) ? builder.AppendNull().ok() : builder.Append(static_cast<const Array&>(*a).GetView(i)).ok();
    } else if (const JsonValue* lit = literals[p]; lit == nullptr || lit->kind() == JsonValue::null_kind) {
      ok = builder.AppendNull().ok();
    } else {
      ok = builder.Append(lit->get<Literal>()).ok();
    }
    if (!ok) return nullptr;
  }
  auto array = builder.Finish();
  return array.ok() ? std::move(*array) : nullptr;
}

}  // namespace
}  // namespace call_program

std::shared_ptr<columnar::Array> ColumnarCallProgram::choose_(const Step& step, const columnar::ArrayVector& columns,
                                                              std::int64_t n) const {
  // The columns so far are exactly those before this step, so their count is the position of the
  // step's own field.
  const Type::type type = fields_[columns.size()]->type()->id();
  if (type == Type::INT64 || type == Type::DOUBLE) {
    // Numbers are chosen a block of rows at a time, when every operand is
    // a column of the result's type or a literal of it.
    std::vector<const columnar::ArrayData*> conditions;
    std::vector<ChoiceOperand> operands;
    for (const int w : step.whens) conditions.push_back(columns[std::size_t(w)]->data().get());
    bool fits = true;
    for (const Operand& a : step.args) {
      ChoiceOperand op;
      if (a.column >= 0) {
        op.column = columns[std::size_t(a.column)]->data().get();
        fits = fits && op.column->type->id() == type;
      } else if (a.literal.kind() == JsonValue::null_kind) {
      } else if (type == Type::INT64 && a.literal.is<std::int64_t>()) {
        // The constant is kept as 64 raw bits whatever the type: -1 becomes all ones here, and
        // below, the double 1.5 becomes 0x3FF8000000000000. A NULL literal leaves the operand as
        // constructed.
        op.constant = std::uint64_t(a.literal.get<std::int64_t>());
        op.constant_valid = true;
      } else if (type == Type::DOUBLE && a.literal.is<double>()) {
        const double d = a.literal.get<double>();
        std::memcpy(&op.constant, &d, sizeof d);
        op.constant_valid = true;
      } else {
        fits = false;
      }
      operands.push_back(op);
    }
    // Without an ELSE, an operand left as constructed takes its place, the same one a NULL literal
    // gives, so rows that match no branch come out null.
    if (step.args.size() == step.whens.size()) operands.push_back({});
    if (fits && operands.size() == conditions.size() + 1) {
      return choose_cells(fields_[columns.size()]->type(), n, conditions, operands);
    }
  }
  // The branch each row takes: the first whose condition holds, else the
  // ELSE (or none: null).
  constexpr std::uint32_t kNone = ~0u;
  const std::uint32_t otherwise = step.args.size() > step.whens.size() ? std::uint32_t(step.whens.size()) : kNone;
  std::vector<std::uint32_t> pick(static_cast<std::size_t>(n), otherwise);
  // Runs from the last branch to the first, so that an earlier branch overwrites a later one. A
  // row for which branches 0 and 2 both hold is set to 2 and then to 0.
  for (std::size_t b = step.whens.size(); b-- > 0;) {
    const auto& truth = static_cast<const columnar::BooleanArray&>(*columns[std::size_t(step.whens[b])]);
    // Without a branch: a condition over prices holds for rows at random.
    for (std::int64_t i = 0; i < n; ++i) {
      // A true value gives 0 - 1, all bits set, and false gives 0. The next lines then put b into
      // p or keep p as it was.
      const std::uint32_t on = 0u - std::uint32_t(truth.Value(i));
      std::uint32_t& p = pick[std::size_t(i)];
      p = (p & ~on) | (std::uint32_t(b) & on);
    }
  }
  std::vector<const columnar::Array*> arrays;
  std::vector<const JsonValue*> literals;
  for (const Operand& a : step.args) {
    // For an operand one of the two entries is set and the other null, which is how chosen tells a
    // column from a literal. The literals are borrowed from the step.
    arrays.push_back(a.column >= 0 ? columns[std::size_t(a.column)].get() : nullptr);
    literals.push_back(a.column >= 0 ? nullptr : &a.literal);
  }
  switch (fields_[columns.size()]->type()->id()) {
    case Type::STRING:
      return call_program::chosen<columnar::StringBuilder, columnar::StringArray, std::string>(pick, kNone, arrays, literals);
    case Type::INT64:
      return call_program::chosen<columnar::Int64Builder, columnar::Int64Array, std::int64_t>(pick, kNone, arrays, literals);
    case Type::DOUBLE:
      return call_program::chosen<columnar::DoubleBuilder, columnar::DoubleArray, double>(pick, kNone, arrays, literals);
    default: return nullptr;
  }
}

std::shared_ptr<columnar::Array> ColumnarCallProgram::evaluate(const columnar::RecordBatch& rb) const {
  const std::int64_t n = rb.num_rows();
  columnar::ArrayVector columns = rb.columns();
  // The batch must have the layout of the schema given to compile. Positions are fixed at compile
  // time, so a different number of columns would shift every step's operands.
  if (int(columns.size()) + int(steps_.size()) != int(fields_.size())) return nullptr;
  columns.reserve(fields_.size());
  for (const Step& step : steps_) {
    std::shared_ptr<columnar::Array> out;
    switch (step.kind) {
      case Kind::numeric:
        // The step's schema holds the fields up to this step and columns has grown to the same
        // count, so the two fit together.
        out = step.numeric->evaluate(*columnar::RecordBatch::Make(step.schema, n, columns));
        break;
      case Kind::condition: {
        auto mask = step.condition->evaluate(*columnar::RecordBatch::Make(step.schema, n, columns));
        if (mask) out = std::move(mask->first);
        break;
      }
      case Kind::call: {
        std::vector<BatchArg> args;
        args.reserve(step.args.size());
        for (const Operand& a : step.args) {
          // The kernel gets bare pointers; columns owns the arrays and keeps them alive through
          // the call.
          args.push_back(a.column >= 0 ? BatchArg{columns[std::size_t(a.column)].get(), nullptr}
                                       : BatchArg{nullptr, &a.literal});
        }
        out = step.kernel->batch(args, n);
        break;
      }
      case Kind::choice: out = choose_(step, columns, n); break;
    }
    // Later steps cast these columns by the type recorded in fields_ and read n rows from them, so
    // a result of another type or length must not be appended. One failed step gives up the whole
    // batch, with no partial result.
    if (out == nullptr || out->length() != n || !out->type()->Equals(*fields_[columns.size()]->type())) {
      return nullptr;
    }
    columns.push_back(std::move(out));
  }
  // The last step's column is the result; compile and compile_predicate return a program only when
  // it has at least one step.
  return columns.back();
}

}  // namespace rivul::operators
