/*
 * Turns JSON predicates and value expressions into flat vectors of nodes, children before parents
 * and the root last, then runs each node over whole Arrow columns. Compiling answers -1 or nullopt
 * for a shape it does not take, and evaluating answers false or null when it gives up, so callers
 * need another way to compute the result. Predicates work on pairs of bytes per row, value and
 * known, which carry SQL's three-valued logic and are packed into a bitmap at the end. Arithmetic
 * runs in doubles, in exact int64 or in 128-bit decimals, chosen by flags set while compiling. Two
 * narrower programs handle CASE with integer results and date formatting. Columns are found by
 * index and read by the type seen at compile time, so a batch must have the schema its program was
 * compiled for.
 */
#include "expr/columnar_expr_program.h"

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "columnar/bit_util.h"
#include "columnar/builder.h"
#include "columnar/buffer.h"
#include "json/decimal.h"
#include "expr/json_value_ops_internal.h"
#include "expr/predicate_operand_exprs.h"
#include "expr/timestamp_json_path.h"
#include "sql/rows/row_kind.h"

namespace rivul::operators {

namespace {

using columnar::ArrayData;
using columnar::Type;
using config::JsonValue;

// Null both when v is not an object and when the key is absent, so calls can be made on nodes of
// unknown shape. A member holding JSON null still gives a pointer. The pointer leads into v and
// lives no longer than it.
const JsonValue* member(const JsonValue& v, std::string_view key) {
  const auto* o = std::get_if<JsonValue::Object>(&v.value);
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// The field a "col" member names, or -1 (also when "col" is absent or not a
// string: the row-wise program reports that).
int column_of(const JsonValue& node, const columnar::Schema& schema) {
  const JsonValue* col = member(node, "col");
  if (col == nullptr || !col->is<std::string>()) return -1;
  return row_field_index(schema, col->get<std::string>());
}

// The types whose cells can be widened to a double. DECIMAL128 is left out because both compilers
// handle it in a branch of its own, with its scale.
bool numeric_type(Type::type t) {
  return t == Type::INT32 || t == Type::INT64 || t == Type::FLOAT || t == Type::DOUBLE;
}

bool integer_type(Type::type t) { return t == Type::INT32 || t == Type::INT64; }

// Validity of slot i as Arrow gives it: the bitmap when there is one, else
// every slot valid unless every slot is null.
struct Validity {
  // Borrowed from the ArrayData, which must outlive this object.
  const std::uint8_t* bits = nullptr;
  std::int64_t offset = 0;
  bool all_null = false;

  // An Arrow null count that is not yet computed is -1, which equals no length, so without a
  // bitmap such a column reads as all valid. The length test keeps an empty column, where 0 nulls
  // equals 0 rows, from counting as all null. When there is a bitmap it decides alone, whatever
  // the count says.
  explicit Validity(const ArrayData& d)
      : offset(d.offset), all_null(d.null_count.load(std::memory_order_relaxed) == d.length && d.length > 0) {
    if (!d.buffers.empty() && d.buffers[0] != nullptr) {
      bits = d.buffers[0]->data();
      all_null = false;
    }
  }
  // True means nulls are possible: a bitmap with every bit set also answers true, which costs the
  // slower path but gives the same result.
  bool any_null() const { return bits != nullptr || all_null; }
  bool valid(std::int64_t i) const {
    return bits != nullptr ? columnar::bit_util::GetBit(bits, offset + i) : !all_null;
  }
};

// A node's scratch vectors, taken from the thread's spares and given back
// with their room when the evaluation leaves them, so that a batch's nodes
// cost no allocation once the first batches have run. A spare grown past
// kMaxRows is let go.
template <typename V>
class Scratch {
 public:
  // The vector is moved out of the spares, so nested evaluations on one thread each hold a
  // different one. It arrives cleared, because the destructor clears before giving back.
  Scratch() {
    std::vector<V>& s = spares();
    if (!s.empty()) {
      v_ = std::move(s.back());
      s.pop_back();
    }
  }
  // Clearing here is what lets the next user rely on empty vectors; eval_integer_ reads an empty
  // valid vector as "all rows valid".
  ~Scratch() {
    std::vector<V>& s = spares();
    if (s.size() >= kKept || v_.rows() > kMaxRows) return;
    v_.clear();
    s.push_back(std::move(v_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  V& operator*() { return v_; }
  V* operator->() { return &v_; }

 private:
  // Per thread and per vector type, since spares() has one list for each V.
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kMaxRows = 1 << 16;
  static std::vector<V>& spares() {
    thread_local std::vector<V> s;
    return s;
  }
  V v_;
};

// Known bytes from a column's validity.
void known_from(const ArrayData& d, std::int64_t n, std::vector<std::uint8_t>& known) {
  // Writes one byte per row, 1 for valid and 0 for null, so that the logic loops can combine rows
  // with plain bit operations instead of reading bitmaps.
  const Validity v(d);
  if (!v.any_null()) {
    known.assign(std::size_t(n), 1);
    return;
  }
  known.resize(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i) known[std::size_t(i)] = v.valid(i) ? 1 : 0;
}

// The same of the listed rows, when some are listed.
void known_from(const ArrayData& d, std::span<const std::int32_t> rows, std::int64_t n,
                std::vector<std::uint8_t>& known) {
  // An empty list stands for the whole batch, not for no rows. When rows are listed, n must be
  // their count, and known is indexed by position in the list rather than by batch row.
  if (rows.empty()) return known_from(d, n, known);
  const Validity v(d);
  if (!v.any_null()) {
    known.assign(std::size_t(n), 1);
    return;
  }
  known.resize(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i) known[std::size_t(i)] = v.valid(rows[std::size_t(i)]) ? 1 : 0;
}

using Op = ColumnarPredicateProgram::Op;

// out[i] = (x[i] op lit), compared as V. For doubles "eq" is "neither less
// nor greater", so NaN equals every number, as in the row-wise comparison.
// x(i) is row i's value.
template <typename V, typename X>
void compare_values(X x, std::int64_t n, Op op, V lit, std::uint8_t* out) {
  // The comparisons use the less-than operator alone, which fixes what NaN does: with x NaN and
  // lit 5 both less-thans are false, so eq, le and ge give 1 while ne, lt and gt give 0. Writing
  // le as x <= lit would turn that 1 into 0. The single & and | avoid a branch per row.
  switch (op) {
    case Op::eq:
      for (std::int64_t i = 0; i < n; ++i) out[i] = !(V(x(i)) < lit) & !(lit < V(x(i)));
      break;
    case Op::ne:
      for (std::int64_t i = 0; i < n; ++i) out[i] = (V(x(i)) < lit) | (lit < V(x(i)));
      break;
    case Op::lt:
      for (std::int64_t i = 0; i < n; ++i) out[i] = V(x(i)) < lit;
      break;
    case Op::le:
      for (std::int64_t i = 0; i < n; ++i) out[i] = !(lit < V(x(i)));
      break;
    case Op::gt:
      for (std::int64_t i = 0; i < n; ++i) out[i] = lit < V(x(i));
      break;
    case Op::ge:
      for (std::int64_t i = 0; i < n; ++i) out[i] = !(V(x(i)) < lit);
      break;
  }
}

// Of the listed rows' values, when some are listed.
template <typename V, typename T>
void compare_loop(const T* x, std::span<const std::int32_t> rows, std::int64_t n, Op op, V lit, std::uint8_t* out) {
  // x already includes the array's offset, as GetValues applies it. Results go to out by position
  // in the list: with rows {4, 9}, out[1] is the answer for batch row 9.
  if (rows.empty()) {
    compare_values<V>([x](std::int64_t i) { return x[i]; }, n, op, lit, out);
  } else {
    const std::int32_t* at = rows.data();
    compare_values<V>([x, at](std::int64_t i) { return x[at[i]]; }, n, op, lit, out);
  }
}

// The truth of op for a comparison result c (-1, 0, 1).
std::uint8_t holds(Op op, int c) {
  // Only the sign of c matters. A null row may come through here with a meaningless c; its known
  // byte keeps the answer from being used.
  switch (op) {
    case Op::eq: return c == 0;
    case Op::ne: return c != 0;
    case Op::lt: return c < 0;
    case Op::le: return c <= 0;
    case Op::gt: return c > 0;
    case Op::ge: return c >= 0;
  }
  return 0;
}

// A program whose root compiles, or nothing.
template <typename Program>
std::optional<Program> compiled(const JsonValue& json, const columnar::Schema& schema) {
  // Nodes of children may already have been pushed when a parent turns out not to compile; the
  // half-built program is dropped with them.
  Program program;
  program.root = program.compile_node_(json, schema);
  if (program.root < 0) return std::nullopt;
  return program;
}

// The six names double as the test for a comparison: anything else gives nullopt and compile_node_
// refuses the node.
std::optional<Op> op_of(std::string_view name) {
  if (name == "eq") return Op::eq;
  if (name == "ne") return Op::ne;
  if (name == "lt") return Op::lt;
  if (name == "le") return Op::le;
  if (name == "gt") return Op::gt;
  if (name == "ge") return Op::ge;
  return std::nullopt;
}

}  // namespace

// Searches from the last field down to field 1, so among duplicate names the last wins, and field
// 0 is never found. In a schema of fields k, a, b, a the name "a" gives 3 and "k" gives -1.
int row_field_index(const columnar::Schema& schema, std::string_view name) {
  // These names give -1 even when the schema has a field called so, which makes the expression
  // around them not compile.
  if (name == sql::kSourcePartitionColumn || value_expr_detail::synthetic_operand_index(name)) return -1;
  for (int i = schema.num_fields() - 1; i >= 1; --i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

// ---- predicates ----

std::optional<ColumnarPredicateProgram> ColumnarPredicateProgram::compile(const JsonValue& predicate,
                                                                          const columnar::Schema& schema) {
  return compiled<ColumnarPredicateProgram>(predicate, schema);
}

// Returns the new node's index, or -1. The node is built in a local and pushed last, because
// compiling children grows the vector and would invalidate a reference into it; this also gives
// children smaller indexes than their parent.
int ColumnarPredicateProgram::compile_node_(const JsonValue& predicate, const columnar::Schema& schema) {
  const JsonValue* op_value = member(predicate, "op");
  if (op_value == nullptr || !op_value->is<std::string>()) return -1;
  const std::string& op = op_value->get<std::string>();
  Node node;
  if (op == "and" || op == "or") {
    const JsonValue* args = member(predicate, "args");
    // An empty list is refused: eval_ would leave its starting value, true for "and" and false for
    // "or", as the answer for every row.
    if (args == nullptr || !args->is<JsonValue::Array>() || args->get<JsonValue::Array>().empty()) return -1;
    for (const JsonValue& a : args->get<JsonValue::Array>()) {
      const int child = compile_node_(a, schema);
      if (child < 0) return -1;
      node.children.push_back(child);
    }
    node.kind = op == "and" ? Kind::and_ : Kind::or_;
  } else if (op == "not") {
    const JsonValue* arg = member(predicate, "arg");
    const int child = arg == nullptr ? -1 : compile_node_(*arg, schema);
    if (child < 0) return -1;
    node.kind = Kind::not_;
    node.children.push_back(child);
  } else if (op == "is_null" || op == "is_not_null") {
    // No check of the column's type is needed here, since eval_ reads just its validity.
    node.column = column_of(predicate, schema);
    if (node.column < 0) return -1;
    node.kind = op == "is_null" ? Kind::is_null : Kind::is_not_null;
  } else if (auto cmp = op_of(op); cmp && member(predicate, "rhs_col") != nullptr) {
    // Two int64 columns, or two timestamp columns of one unit, compare as
    // their integers; anything else row by row.
    const JsonValue* rhs = member(predicate, "rhs_col");
    // A node with both a literal and a right-hand column has two right sides, so neither is
    // picked.
    if (member(predicate, "literal") != nullptr || !rhs->is<std::string>()) return -1;
    node.column = column_of(predicate, schema);
    node.rhs_column = row_field_index(schema, rhs->get<std::string>());
    if (node.column < 0 || node.rhs_column < 0) return -1;
    const auto& left = *schema.field(node.column)->type();
    // The whole type must be equal, not just its id: two timestamp columns of different units
    // share an id, but their integers count different things.
    if (!left.Equals(*schema.field(node.rhs_column)->type())) return -1;
    if (left.id() != Type::INT64 && left.id() != Type::TIMESTAMP) return -1;
    node.kind = Kind::compare_columns;
    node.op = *cmp;
    node.type = left.id();
  } else if (auto cmp = op_of(op)) {
    const JsonValue* literal = member(predicate, "literal");
    if (literal == nullptr) return -1;
    node.column = column_of(predicate, schema);
    // A JSON null literal is refused, since the typed branches below have no value to store for
    // it.
    if (node.column < 0 || literal->kind() == JsonValue::null_kind) return -1;
    node.kind = Kind::compare;
    node.op = *cmp;
    const auto& type = *schema.field(node.column)->type();
    node.type = type.id();
    if (numeric_type(node.type)) {
      if (const auto* i = std::get_if<std::int64_t>(&literal->value)) {
        node.number = double(*i);
        // Set for integer columns only, and its presence makes eval_ compare as int64. In doubles,
        // 9007199254740993 and 9007199254740992 would be the same number.
        if (integer_type(node.type)) node.integer = *i;
      } else if (const auto* d = std::get_if<double>(&literal->value)) {
        // For an integer column the integer stays empty, so the cells are widened to double: 3 lt
        // 3.5 is tested as 3.0 < 3.5.
        node.number = *d;
      } else if (config::is_dec_cell(*literal)) {
        // An exact literal: integer columns take it only when it is whole (the
        // row path compares the others exactly), float columns as its nearest double.
        auto dec = config::as_decimal(*literal);
        if (!dec) return -1;
        node.number = config::dec_to_double(*dec);
        if (integer_type(node.type)) {
          // Rescaling to 0 and comparing back tests for wholeness: 5.00 becomes 5 and compares
          // equal, so the integer is 5. For 5.25 the node is refused whether the rescale fails or
          // rounds, and so is a whole number for which dec_to_int64 has no answer.
          auto whole = config::dec_rescale(*dec, 0);
          auto integer = whole && config::dec_compare(*whole, *dec) == 0 ? config::dec_to_int64(*whole) : std::nullopt;
          if (!integer) return -1;
          node.integer = *integer;
        }
      } else {
        return -1;
      }
      node.literal_kind = LiteralKind::number;
    } else if (node.type == Type::STRING) {
      const auto* s = std::get_if<std::string>(&literal->value);
      // A decimal cell can itself be held as text; comparing its characters with the column's
      // would not compare the numbers.
      if (s == nullptr || config::is_dec_cell(*literal)) return -1;
      node.literal_kind = LiteralKind::string;
      node.string = *s;
    } else if (node.type == Type::BOOL) {
      const auto* b = std::get_if<bool>(&literal->value);
      if (b == nullptr) return -1;
      node.literal_kind = LiteralKind::boolean;
      node.boolean = *b;
    } else if (node.type == Type::DECIMAL128) {
      // An integer literal compares as a decimal of scale 0, exactly.
      const auto* whole = std::get_if<std::int64_t>(&literal->value);
      // Stays empty for any literal that is neither an integer nor a decimal cell, a double among
      // them, and the node is then refused.
      std::optional<config::Decimal> d;
      if (whole != nullptr) {
        d = config::Decimal{columnar::Decimal128(*whole), 0};
      } else if (config::is_dec_cell(*literal)) {
        d = config::as_decimal(*literal);
      }
      if (!d) return -1;
      node.column_scale = static_cast<const columnar::Decimal128Type&>(type).scale();
      // A literal of a smaller scale is brought to the column's, exactly,
      // so that the values compare as they are stored.
      if (d->scale < node.column_scale) {
        // For a column of scale 2, the literal 1.5 goes from 15 at scale 1 to 150 at scale 2, and
        // eval_ can compare the stored 128-bit integers directly. If the rescale has no answer, or
        // the literal is the finer one, as 1.005 is, the scales stay different and eval_ uses the
        // slower dec_compare.
        if (auto scaled = config::dec_rescale(*d, node.column_scale)) d = *scaled;
      }
      node.literal_kind = LiteralKind::decimal;
      node.decimal = d->value;
      node.decimal_scale = d->scale;
    } else {
      return -1;
    }
  } else {
    return -1;
  }
  nodes.push_back(std::move(node));
  return int(nodes.size()) - 1;
}

// Fills out with one entry per evaluated row, by position in rows when rows are listed. Both bytes
// must be 0 or 1, because parents combine them with bit operations. Where known is 0 the value may
// be anything, so every reader has to mask it with known. False gives up the whole evaluation, not
// one row.
bool ColumnarPredicateProgram::eval_(int index, const columnar::RecordBatch& rb, std::span<const std::int32_t> rows,
                                     TriVec& out) const {
  const Node& node = nodes[std::size_t(index)];
  const std::int64_t n = rows.empty() ? rb.num_rows() : std::int64_t(rows.size());
  // The batch row of row i.
  const auto at = [rows](std::int64_t i) -> std::int64_t { return rows.empty() ? i : rows[std::size_t(i)]; };
  const auto un = std::size_t(n);
  switch (node.kind) {
    case Kind::is_null:
    case Kind::is_not_null: {
      // The answer is itself never unknown, hence known is 1 for every row, null ones included.
      const Validity v(*rb.column_data(node.column));
      out.known.assign(un, 1);
      out.value.resize(un);
      const std::uint8_t if_null = node.kind == Kind::is_null ? 1 : 0;
      for (std::int64_t i = 0; i < n; ++i) out.value[std::size_t(i)] = v.valid(at(i)) ? !if_null : if_null;
      return true;
    }
    case Kind::not_: {
      // The child writes straight into out and is negated in place. An unknown row keeps known 0
      // and gets value 0, since NOT of unknown is unknown.
      if (!eval_(node.children[0], rb, rows, out)) return false;
      for (std::size_t i = 0; i < un; ++i) out.value[i] = out.known[i] & (out.value[i] ^ 1);
      return true;
    }
    case Kind::and_:
    case Kind::or_: {
      const bool is_and = node.kind == Kind::and_;
      // Starts from the neutral value, true for "and" and false for "or", so the first child needs
      // no special case.
      out.value.assign(un, is_and ? 1 : 0);
      out.known.assign(un, 1);
      // One scratch serves all children in turn, as each child overwrites every row. A nested
      // "and" or "or" takes another from the thread's spares.
      Scratch<TriVec> scratch;
      TriVec& child = *scratch;
      for (int c : node.children) {
        // Every child runs over all the rows, even those already decided, so a child that gives up
        // fails the node whatever its siblings say.
        if (!eval_(c, rb, rows, child)) return false;
        std::uint8_t* v = out.value.data();
        std::uint8_t* k = out.known.data();
        const std::uint8_t* cv = child.value.data();
        const std::uint8_t* ck = child.known.data();
        if (is_and) {
          for (std::size_t i = 0; i < un; ++i) {
            // One known false is enough to decide an "and": unknown AND false is known false,
            // while unknown AND true has both flags 0 and stays unknown. Both flags must be
            // computed before v and k are overwritten, since each reads the old pair.
            const std::uint8_t is_false = (k[i] & (v[i] ^ 1)) | (ck[i] & (cv[i] ^ 1));
            const std::uint8_t is_true = k[i] & v[i] & ck[i] & cv[i];
            v[i] = is_true;
            k[i] = is_true | is_false;
          }
        } else {
          for (std::size_t i = 0; i < un; ++i) {
            // The mirror image for "or": unknown OR true is known true, and unknown OR false stays
            // unknown.
            const std::uint8_t is_true = (k[i] & v[i]) | (ck[i] & cv[i]);
            const std::uint8_t is_false = k[i] & (v[i] ^ 1) & ck[i] & (cv[i] ^ 1);
            v[i] = is_true;
            k[i] = is_true | is_false;
          }
        }
      }
      return true;
    }
    case Kind::compare_columns: {
      const ArrayData& a = *rb.column_data(node.column);
      const ArrayData& b = *rb.column_data(node.rhs_column);
      // A row is known only when both columns have a value there. The loop below still compares
      // the cells of null rows and leaves it to known to discount them.
      known_from(a, rows, n, out.known);
      Scratch<TriVec> scratch;
      std::vector<std::uint8_t>& rhs_known = scratch->known;
      known_from(b, rows, n, rhs_known);
      for (std::size_t i = 0; i < un; ++i) out.known[i] &= rhs_known[i];
      out.value.resize(un);
      const std::int64_t* x = a.GetValues<std::int64_t>(1);
      const std::int64_t* y = b.GetValues<std::int64_t>(1);
      // Generic over the row mapping, so that the test for listed rows is made once and not for
      // each row.
      const auto compare = [&](auto at) {
        for (std::int64_t i = 0; i < n; ++i) {
          const std::int64_t r = at(i);
          // The difference of two tests gives -1, 0 or 1. Subtracting y from x could overflow, as
          // with the smallest int64 minus 1.
          out.value[std::size_t(i)] = holds(node.op, (x[r] > y[r]) - (x[r] < y[r]));
        }
      };
      if (rows.empty()) {
        compare([](std::int64_t i) { return i; });
      } else {
        compare([&rows](std::int64_t i) -> std::int64_t { return rows[std::size_t(i)]; });
      }
      return true;
    }
    case Kind::compare:
      break;
  }
  const ArrayData& d = *rb.column_data(node.column);
  // From here on the node compares a column with a literal. The numeric and boolean loops also run
  // over null rows, whose values count for nothing because known is 0.
  known_from(d, rows, n, out.known);
  out.value.resize(un);
  std::uint8_t* value = out.value.data();
  switch (node.type) {
    case Type::INT32:
      // The cells are widened to int64 rather than the literal narrowed, so a literal outside the
      // int32 range compares correctly.
      if (node.integer) {
        compare_loop<std::int64_t>(d.GetValues<std::int32_t>(1), rows, n, node.op, *node.integer, value);
      } else {
        compare_loop<double>(d.GetValues<std::int32_t>(1), rows, n, node.op, node.number, value);
      }
      return true;
    case Type::INT64:
      if (node.integer) {
        compare_loop<std::int64_t>(d.GetValues<std::int64_t>(1), rows, n, node.op, *node.integer, value);
      } else {
        compare_loop<double>(d.GetValues<std::int64_t>(1), rows, n, node.op, node.number, value);
      }
      return true;
    case Type::FLOAT:
      compare_loop<double>(d.GetValues<float>(1), rows, n, node.op, node.number, value);
      return true;
    case Type::DOUBLE:
      compare_loop<double>(d.GetValues<double>(1), rows, n, node.op, node.number, value);
      return true;
    case Type::BOOL:
      for (std::int64_t i = 0; i < n; ++i) {
        // Booleans are packed as bits, so the array's offset has to be added in bits. False sorts
        // before true: a false cell against the literal true gives -1.
        const bool x = columnar::bit_util::GetBit(d.buffers[1]->data(), d.offset + at(i));
        value[i] = holds(node.op, int(x) - int(node.boolean));
      }
      return true;
    case Type::DECIMAL128: {
      const config::Decimal literal{node.decimal, node.decimal_scale};
      // Raw bytes carry no offset of their own, so a sliced array's start is added here, 16 bytes
      // a cell.
      const std::uint8_t* bytes = d.buffers[1]->data() + d.offset * 16;
      if (node.decimal_scale == node.column_scale) {
        for (std::int64_t i = 0; i < n; ++i) {
          const auto c = columnar::Decimal128(bytes + at(i) * 16) <=> node.decimal;
          value[i] = out.known[std::size_t(i)] != 0 && holds(node.op, c < 0 ? -1 : (c > 0 ? 1 : 0));
        }
        return true;
      }
      // With different scales the stored integers are not comparable, so each cell is compared as
      // a decimal. Null rows are skipped, as their bytes need not hold a number.
      for (std::int64_t i = 0; i < n; ++i) {
        if (!out.known[std::size_t(i)]) {
          value[i] = 0;
          continue;
        }
        const config::Decimal x{columnar::Decimal128(bytes + at(i) * 16), node.column_scale};
        value[i] = holds(node.op, config::dec_compare(x, literal));
      }
      return true;
    }
    case Type::STRING: {
      const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
      // The data buffer may be absent when no row has text; the empty literal gives the
      // zero-length views a pointer to start from.
      const char* data = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
      const std::string_view literal = node.string;
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t r = at(i);
        const std::string_view x(data + offsets[r], std::size_t(offsets[r + 1] - offsets[r]));
        // This test must come before the one for decimal cells: leftover bytes in a null slot
        // could otherwise make the whole batch give up.
        if (!out.known[std::size_t(i)]) {
          value[i] = 0;
          continue;
        }
        // A decimal cell in a text column compares as a number row by row.
        if (!x.empty() && x[0] == config::kDecimalTag) return false;
        // Compares byte by byte, so "Z" sorts before "a", and no locale or collation plays a part.
        const int c = x.compare(literal);
        value[i] = holds(node.op, c < 0 ? -1 : (c > 0 ? 1 : 0));
      }
      return true;
    }
    // compile_node_ gives a literal comparison no other type; timestamps appear only in the
    // comparison of two columns.
    default:
      return false;
  }
}

// Returns a mask as long as the batch, even when only some rows are evaluated, with the number of
// rows selected. Listed rows must lie inside the batch and be distinct, since a row listed twice
// would be counted twice but set a single bit.
std::optional<std::pair<std::shared_ptr<columnar::Array>, std::int64_t>> ColumnarPredicateProgram::evaluate(
    const columnar::RecordBatch& rb, std::span<const std::int32_t> rows) const {
  if (root < 0) return std::nullopt;
  Scratch<TriVec> scratch;
  TriVec& result = *scratch;
  if (!eval_(root, rb, rows, result)) return std::nullopt;
  const std::int64_t n = rb.num_rows();
  auto bitmap = columnar::AllocateBuffer(columnar::bit_util::BytesForBits(n));
  if (!bitmap.ok()) return std::nullopt;
  std::shared_ptr<columnar::Buffer> bits(std::move(*bitmap));
  std::uint8_t* out = bits->mutable_data();
  std::int64_t selected = 0;
  if (rows.empty()) {
    // Builds a byte at a time, so the bits past the last row come out 0. With 10 rows the second
    // byte has m = 2 and its upper six bits stay clear.
    for (std::int64_t base = 0; base < n; base += 8) {
      const std::int64_t m = std::min<std::int64_t>(8, n - base);
      std::uint8_t byte = 0;
      for (std::int64_t b = 0; b < m; ++b) {
        const auto i = std::size_t(base + b);
        // Unknown becomes false here, as in a WHERE clause: only a row with both value and known
        // set is selected.
        byte |= std::uint8_t((result.value[i] & result.known[i]) << b);
      }
      out[base / 8] = byte;
      selected += columnar::bit_util::PopCount64(byte);
    }
  } else {
    // The buffer comes uninitialized and the loop only ORs bits in. Clearing it first is also what
    // makes the rows not listed false.
    std::memset(out, 0, std::size_t(bits->size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint8_t on = result.value[i] & result.known[i];
      // Row 13 sets bit 5 of byte 1, since 13 >> 3 is 1 and 13 & 7 is 5.
      out[rows[i] >> 3] |= std::uint8_t(on << (rows[i] & 7));
      selected += on;
    }
  }
  auto data = columnar::ArrayData::Make(columnar::boolean(), n, {nullptr, std::move(bits)}, 0);
  return std::make_pair(columnar::MakeArray(std::move(data)), selected);
}

// ---- arithmetic ----

namespace {

// The type the binder gives a literal of this value: precision from the
// digits of its text, scale from those after its point.
std::shared_ptr<columnar::DataType> literal_decimal_type(const config::Decimal& value) {
  // A value written 12.50 has four digits, two of them after the point, and becomes decimal(4, 2).
  // The digits are clamped to 1 through 38, the precisions a Decimal128 type accepts, and the
  // scale is kept from exceeding the precision.
  const std::string text = config::dec_format(value);
  const auto digits = std::int32_t(std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const std::int32_t precision = std::clamp(digits, 1, 38);
  return columnar::decimal128(precision, std::min(value.scale, precision));
}

// An array of n values with the validity bytes given (empty: every value
// valid); null when an allocation fails.
std::shared_ptr<columnar::Array> array_of(std::shared_ptr<columnar::DataType> type, std::int64_t n,
                                          std::shared_ptr<columnar::Buffer> data, const std::vector<std::uint8_t>& known) {
  std::shared_ptr<columnar::Buffer> valid;
  std::int64_t nulls = 0;
  // Nulls are counted first so that a column without any gets no bitmap at all. When known is not
  // empty it must hold n bytes.
  for (const std::uint8_t v : known) nulls += v == 0 ? 1 : 0;
  if (nulls > 0) {
    auto bitmap = columnar::AllocateEmptyBitmap(n);
    if (!bitmap.ok()) return nullptr;
    valid = *bitmap;
    for (std::int64_t i = 0; i < n; ++i) {
      if (known[std::size_t(i)] != 0) columnar::bit_util::SetBit(valid->mutable_data(), i);
    }
  }
  return columnar::MakeArray(
      columnar::ArrayData::Make(std::move(type), n, {std::move(valid), std::move(data)}, nulls));
}

}  // namespace

// Decides whether a call with a decimal operand can run in 128-bit integers, and with what type.
// The children must be compiled and listed in node already. The node is changed only on success,
// so a refusal leaves no half-set flags.
bool ColumnarValueProgram::decimal_call(const value_expr_detail::BuiltinFunction& function, Node& node) const {
  const value_expr_detail::ColumnarKernel& kernel = *node.kernel;
  if (kernel.decimal == nullptr) return false;
  std::vector<value_expr_detail::ArgType> args;
  std::int32_t sum = 0, larger = 0;
  for (const int child : node.children) {
    const Node& c = nodes[std::size_t(child)];
    // A double beside a decimal makes the operation a double one.
    if (!c.decimal && !c.integer) return false;
    value_expr_detail::ArgType a;
    // An integer operand counts as int64 with scale 0, INT32 columns included. The value itself is
    // passed on only for a literal, as a column's or a call's is not known while compiling.
    a.type = c.decimal ? c.decimal_type : columnar::int64();
    if (c.kind == Kind::literal && c.integer) a.integer_literal = c.integer_literal;
    args.push_back(std::move(a));
    sum += c.decimal ? c.scale : 0;
    larger = std::max(larger, c.decimal ? c.scale : 0);
  }
  std::shared_ptr<columnar::DataType> type;
  // The function may throw for argument types it rejects. That becomes a refusal to compile, so
  // the exception does not leave this method.
  try {
    type = function.result_type(args);
  } catch (const std::exception&) {
    return false;
  }
  if (type == nullptr || type->id() != Type::DECIMAL128) return false;
  // The kernel's scale has to match the declared type's: operands of scales 2 and 3 need 5 when
  // the kernel adds scales and 3 otherwise. Two operands of scale 20 would need 40, more than the
  // type can have, so such a product is refused.
  const std::int32_t scale = static_cast<const columnar::Decimal128Type&>(*type).scale();
  // A product finer than 38 digits after the point is rounded row by row.
  if (scale != (kernel.product_scale ? sum : larger)) return false;
  node.decimal = true;
  node.integer = false;
  node.scale = scale;
  node.decimal_type = std::move(type);
  return true;
}

std::optional<ColumnarValueProgram> ColumnarValueProgram::compile(const JsonValue& expr,
                                                                  const columnar::Schema& schema) {
  return compiled<ColumnarValueProgram>(expr, schema);
}

// Each node ends up as one of three sorts: decimal, integer, or double when neither flag is set.
// The flags decide which eval method may run it. "col" is looked for before "lit", and "lit"
// before "op".
int ColumnarValueProgram::compile_node_(const JsonValue& expr, const columnar::Schema& schema) {
  if (!expr.is<JsonValue::Object>()) return -1;
  Node node;
  if (member(expr, "col") != nullptr) {
    node.column = column_of(expr, schema);
    if (node.column < 0) return -1;
    const auto& type = schema.field(node.column)->type();
    node.type = type->id();
    node.kind = Kind::column;
    if (node.type == Type::DECIMAL128) {
      node.decimal = true;
      node.scale = static_cast<const columnar::Decimal128Type&>(*type).scale();
      node.decimal_type = type;
    } else if (!numeric_type(node.type)) {
      return -1;
    }
    node.integer = integer_type(node.type);
  } else if (const JsonValue* lit = member(expr, "lit")) {
    if (const auto* i = std::get_if<std::int64_t>(&lit->value)) {
      // Kept both as a double and as an integer, since it is the parent that decides which
      // arithmetic reads it.
      node.literal = double(*i);
      node.integer_literal = *i;
      node.integer = true;
    } else if (const auto* d = std::get_if<double>(&lit->value)) {
      node.literal = *d;
    } else if (config::is_dec_cell(*lit)) {
      const std::optional<config::Decimal> value = config::as_decimal(*lit);
      if (!value) return -1;
      node.decimal = true;
      node.scale = value->scale;
      // Widened to 128 bits once here, so that evaluating needs no conversion; the scale beside it
      // gives the number its point.
      node.decimal_literal = config::dec_wide(value->value);
      node.decimal_type = literal_decimal_type(*value);
    } else {
      return -1;
    }
    node.kind = Kind::literal;
  } else {
    const JsonValue* op_value = member(expr, "op");
    if (op_value == nullptr || !op_value->is<std::string>()) return -1;
    const value_expr_detail::BuiltinFunction* function =
        value_expr_detail::find_builtin_function(op_value->get<std::string>());
    if (function == nullptr) return -1;
    const value_expr_detail::ColumnarKernel& kernel = function->columnar;
    // Having a decimal kernel alone is not enough: a function without a double or integer kernel
    // is refused even when its operands are decimals.
    if (kernel.real == nullptr && kernel.integer == nullptr) return -1;
    const JsonValue* args = member(expr, "args");
    if (args == nullptr || !args->is<JsonValue::Array>()) return -1;
    const auto& list = args->get<JsonValue::Array>();
    // A call of another count fails row by row, with its message.
    if (list.empty() || list.size() > 2 || list.size() < function->arity.min || list.size() > function->arity.max) {
      return -1;
    }
    node.kind = Kind::call;
    // A pointer into the found function's own entry, so that entry must outlive the program.
    node.kernel = &kernel;
    bool all_integer = true;
    bool integer_operation = false;
    bool any_decimal = false;
    for (const JsonValue& a : list) {
      const int child = compile_node_(a, schema);
      if (child < 0) return -1;
      // Taken afresh for each argument and not kept, because compiling the next one may move the
      // nodes.
      const Node& c = nodes[std::size_t(child)];
      all_integer = all_integer && c.integer;
      // Notes an integer child that is itself a call. An integer column or literal can be widened
      // to double with no operation before it, so those do not count.
      integer_operation = integer_operation || (c.integer && c.kind == Kind::call);
      any_decimal = any_decimal || c.decimal;
      node.children.push_back(child);
    }
    if (any_decimal) {
      if (!decimal_call(*function, node)) return -1;
      nodes.push_back(std::move(node));
      return int(nodes.size()) - 1;
    }
    // Integer arithmetic needs every operand to be an integer and a kernel for it. One double
    // operand makes the call a double one, if the tests below allow that.
    node.integer = all_integer && kernel.integer != nullptr;
    // For kernels marked this way an integer first operand rules out the double computation, so
    // such a call with a double second operand is refused.
    if (!node.integer && kernel.integer_by_first && nodes[std::size_t(node.children[0])].integer) return -1;
    // An integer result feeding a double operation would be computed in
    // doubles here, but exactly (null on overflow) by the row-wise program.
    if (!node.integer && integer_operation) return -1;
    // Reached, for example, by a function with only an integer kernel given a double operand.
    if (!node.integer && kernel.real == nullptr) return -1;
  }
  nodes.push_back(std::move(node));
  return int(nodes.size()) - 1;
}

namespace {

using DVec = ColumnarValueProgram::DVec;

// Makes room for at least one value, so an empty batch still gets a data pointer; output_buffer
// uses a null pointer to report failure.
bool allocate(DVec& out, std::int64_t n) {
  auto buffer = columnar::AllocateBuffer(std::max<std::int64_t>(n, 1) * std::int64_t(sizeof(double)));
  if (!buffer.ok()) return false;
  out.storage = std::shared_ptr<columnar::Buffer>(std::move(*buffer));
  out.values = out.storage->data_as<double>();
  return true;
}

// The buffer a node writes its values to: an operand's own buffer when it has
// one (it is not needed afterwards), else a new one.
double* output_buffer(DVec& out, DVec& a, DVec* b, std::int64_t n) {
  // A bare double column has values but no storage, so the batch's own memory is never picked for
  // writing. As the result may land on an operand, a kernel has to read row i before writing it
  // and must not need earlier rows again.
  for (DVec* operand : {&a, b}) {
    if (operand != nullptr && operand->storage != nullptr) {
      out.storage = std::move(operand->storage);
      out.values = out.storage->data_as<double>();
      return out.storage->mutable_data_as<double>();
    }
  }
  return allocate(out, n) ? out.storage->mutable_data_as<double>() : nullptr;
}

template <typename T>
bool column_values(const ArrayData& d, std::int64_t n, DVec& out) {
  // A double column is borrowed without a copy and storage stays null, which marks it as not to be
  // written. Other types are converted into a new buffer; an int64 beyond 2^53 is rounded to the
  // nearest double there.
  const T* x = d.GetValues<T>(1);
  if constexpr (std::is_same_v<T, double>) {
    out.values = x;
  } else {
    if (!allocate(out, n)) return false;
    double* dst = out.storage->mutable_data_as<double>();
    for (std::int64_t i = 0; i < n; ++i) dst[i] = double(x[i]);
  }
  return true;
}

// A column's validity as a bitmap of rows 0 to n-1 (null when none is null).
bool column_validity(const ArrayData& d, std::int64_t n, DVec& out) {
  const Validity v(d);
  // A null out.valid means every row is valid, a convention combine_valid and evaluate rely on.
  if (!v.any_null()) return true;
  // With no offset the batch's bitmap is shared as it is. A sliced one is copied so that row 0
  // sits at bit 0, because combine_valid works on whole bytes and needs both operands aligned
  // alike.
  if (v.bits != nullptr && d.offset == 0) {
    out.valid = d.buffers[0];
    return true;
  }
  auto bitmap = columnar::AllocateEmptyBitmap(n);
  if (!bitmap.ok()) return false;
  out.valid = *bitmap;
  // Skipped when the column is all null without a bitmap: the new bitmap starts with every bit 0,
  // which already says so.
  if (v.bits != nullptr) columnar::bit_util::CopyBitmap(v.bits, d.offset, n, out.valid->mutable_data(), 0);
  return true;
}

// The rows valid in both operands.
bool combine_valid(const DVec& a, const DVec& b, std::int64_t n, DVec& out) {
  // With at most one bitmap there is nothing to intersect, so it is shared, not copied. This also
  // covers a scalar operand, which has none.
  if (a.valid == nullptr || b.valid == nullptr) {
    out.valid = a.valid != nullptr ? a.valid : b.valid;
    return true;
  }
  const std::int64_t bytes = columnar::bit_util::BytesForBits(n);
  auto bitmap = columnar::AllocateBuffer(bytes);
  if (!bitmap.ok()) return false;
  out.valid = std::shared_ptr<columnar::Buffer>(std::move(*bitmap));
  std::uint8_t* dst = out.valid->mutable_data();
  const std::uint8_t* x = a.valid->data();
  const std::uint8_t* y = b.valid->data();
  for (std::int64_t i = 0; i < bytes; ++i) dst[i] = x[i] & y[i];
  return true;
}

}  // namespace

// Evaluates a node in doubles. A subtree of literals stays a scalar and is not spread over rows.
// The double kernels receive no validity, so a null result can come only from a null operand.
bool ColumnarValueProgram::eval_(int index, const columnar::RecordBatch& rb, DVec& out) const {
  const Node& node = nodes[std::size_t(index)];
  const std::int64_t n = rb.num_rows();
  switch (node.kind) {
    case Kind::literal:
      out.scalar = true;
      out.scalar_value = node.literal;
      return true;
    case Kind::column: {
      const ArrayData& d = *rb.column_data(node.column);
      bool ok = false;
      switch (node.type) {
        case Type::INT32: ok = column_values<std::int32_t>(d, n, out); break;
        case Type::INT64: ok = column_values<std::int64_t>(d, n, out); break;
        case Type::FLOAT: ok = column_values<float>(d, n, out); break;
        default: ok = column_values<double>(d, n, out); break;
      }
      return ok && column_validity(d, n, out);
    }
    default:
      break;
  }
  DVec a, b;
  const bool binary = node.children.size() == 2;
  if (!eval_(node.children[0], rb, a) || (binary && !eval_(node.children[1], rb, b))) return false;
  // Taken before output_buffer moves an operand's storage away, so these views keep pointing at
  // the operands' values.
  const value_expr_detail::ColumnarOperand x{a.values, a.scalar, a.scalar_value};
  const value_expr_detail::ColumnarOperand y{b.values, b.scalar, b.scalar_value};
  // With constants on every side the kernel runs for a single row: 2 * 3.5 costs one
  // multiplication, whatever the batch's size.
  if (a.scalar && (!binary || b.scalar)) {
    out.scalar = true;
    node.kernel->real(x, binary ? &y : nullptr, 1, &out.scalar_value);
    return true;
  }
  if (binary) {
    if (!combine_valid(a, b, n, out)) return false;
  } else {
    out.valid = a.valid;
  }
  const DVec keep_a = a, keep_b = b;  // the operands' values stay readable while written over
  double* dst = output_buffer(out, a, binary ? &b : nullptr, n);
  if (dst == nullptr) return false;
  node.kernel->real(x, binary ? &y : nullptr, n, dst);
  return true;
}

// Evaluates a node whose operands are all integers down to its leaves. out must arrive with valid
// empty, since literals and columns without nulls leave it alone and empty means every row is
// valid; vectors from Scratch arrive that way.
bool ColumnarValueProgram::eval_integer_(int index, const columnar::RecordBatch& rb, IVec& out) const {
  const Node& node = nodes[std::size_t(index)];
  const std::int64_t n = rb.num_rows();
  const auto rows = std::size_t(n);
  switch (node.kind) {
    case Kind::literal:
      // Spread over all rows, because the integer kernels take plain arrays and have no form for a
      // scalar.
      out.values.assign(rows, node.integer_literal);
      return true;
    case Kind::column: {
      const ArrayData& d = *rb.column_data(node.column);
      out.values.resize(rows);
      if (node.type == Type::INT32) {
        const std::int32_t* x = d.GetValues<std::int32_t>(1);
        for (std::size_t i = 0; i < rows; ++i) out.values[i] = x[i];
      } else {
        const std::int64_t* x = d.GetValues<std::int64_t>(1);
        std::copy(x, x + n, out.values.begin());
      }
      if (Validity(d).any_null()) known_from(d, n, out.valid);
      return true;
    }
    default:
      break;
  }
  const bool binary = node.children.size() == 2;
  Scratch<IVec> scratch_a;
  IVec& a = *scratch_a;
  if (!eval_integer_(node.children[0], rb, a)) return false;
  Scratch<IVec> scratch_b;
  IVec& b = *scratch_b;
  if (binary && !eval_integer_(node.children[1], rb, b)) return false;
  out.values.resize(rows);
  // Swapped, not copied, so both vectors keep their room for later batches.
  out.valid.swap(a.valid);
  // The kernel is given the validity bytes to write to, so there must be one for each row even
  // when no operand has nulls.
  if (out.valid.empty()) out.valid.assign(rows, 1);
  if (!b.valid.empty()) {
    for (std::size_t i = 0; i < rows; ++i) out.valid[i] &= b.valid[i];
  }
  // The kernel sees which rows are null already and can mark more of them, which is how an
  // overflowing row becomes null.
  node.kernel->integer(a.values.data(), binary ? b.values.data() : nullptr, rows, out.values.data(),
                       out.valid.data());
  return true;
}

// The result is copied out of the scratch vector, whose memory goes back to the thread's spares
// and cannot be handed to the array.
std::shared_ptr<columnar::Array> ColumnarValueProgram::evaluate_integer_(const columnar::RecordBatch& rb) const {
  const std::int64_t n = rb.num_rows();
  Scratch<IVec> scratch;
  IVec& result = *scratch;
  if (!eval_integer_(root, rb, result)) return nullptr;
  auto values = columnar::AllocateBuffer(std::max<std::int64_t>(n, 1) * std::int64_t(sizeof(std::int64_t)));
  if (!values.ok()) return nullptr;
  std::shared_ptr<columnar::Buffer> data(std::move(*values));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(data->mutable_data(), result.values.data(), std::size_t(n) * sizeof(std::int64_t));
  return array_of(columnar::int64(), n, std::move(data), result.valid);
}

// Yields the values in one of three forms: a scalar, a pointer to int64 cells, or a pointer to
// 128-bit cells. dst is where the root's call writes, to spare a copy; children get null and use
// their own vector. wide may point into out.values, so that vector must not be resized afterwards.
bool ColumnarValueProgram::eval_decimal_(int index, const columnar::RecordBatch& rb, XVec& out, __int128* dst) const {
  const Node& node = nodes[std::size_t(index)];
  const std::int64_t n = rb.num_rows();
  const auto rows = std::size_t(n);
  // Integers take part with scale 0, matching what decimal_call assumed when it fixed the node's
  // scale.
  out.scale = node.decimal ? node.scale : 0;
  switch (node.kind) {
    case Kind::literal:
      out.scalar = true;
      out.scalar_value = node.decimal ? node.decimal_literal : __int128(node.integer_literal);
      return true;
    case Kind::column: {
      const ArrayData& d = *rb.column_data(node.column);
      if (node.type == Type::INT64) {
        out.integers = d.GetValues<std::int64_t>(1);
      } else if (node.type == Type::INT32) {
        const std::int32_t* x = d.GetValues<std::int32_t>(1);
        out.values.assign(x, x + n);
        out.wide = out.values.data();
      } else {
        const std::uint8_t* bytes = d.buffers[1]->data() + d.offset * 16;
        // Reading a 128-bit integer from an address that is not suitably aligned is undefined, so
        // such a column is copied first. Otherwise the batch's cells are read in place.
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(__int128) == 0) {
          out.wide = reinterpret_cast<const __int128*>(bytes);
        } else {
          out.values.resize(rows);
          if (n > 0) std::memcpy(out.values.data(), bytes, rows * sizeof(__int128));
          out.wide = out.values.data();
        }
      }
      if (Validity(d).any_null()) known_from(d, n, out.valid);
      return true;
    }
    default:
      break;
  }
  if (!node.decimal) {
    // An integer operation below a decimal one: exact, null where it has no value.
    IVec integers;
    if (!eval_integer_(index, rb, integers)) return false;
    // Widened after the integer kernel has run, so overflow is still judged in int64, as for an
    // integer result at the root.
    out.values.assign(integers.values.begin(), integers.values.end());
    out.wide = out.values.data();
    out.valid = std::move(integers.valid);
    return true;
  }
  const bool binary = node.children.size() == 2;
  XVec a, b;
  if (!eval_decimal_(node.children[0], rb, a, nullptr) || (binary && !eval_decimal_(node.children[1], rb, b, nullptr))) {
    return false;
  }
  out.valid = std::move(a.valid);
  // As in eval_integer_, the kernel may mark rows null and so needs a byte for each of them.
  if (out.valid.empty()) out.valid.assign(rows, 1);
  if (!b.valid.empty()) {
    for (std::size_t i = 0; i < rows; ++i) out.valid[i] &= b.valid[i];
  }
  if (dst == nullptr) {
    out.values.resize(rows);
    dst = out.values.data();
  }
  const auto operand = [](const XVec& v) {
    return value_expr_detail::DecimalOperand{v.wide, v.integers, v.scalar, v.scalar_value, v.scale};
  };
  const value_expr_detail::DecimalOperand x = operand(a);
  const value_expr_detail::DecimalOperand y = operand(b);
  // The operands keep their own scales and the kernel brings them to node.scale: 1.5 as 15 at
  // scale 1 plus 2.25 as 225 at scale 2 gives 375 at scale 2.
  node.kernel->decimal(x, binary ? &y : nullptr, node.scale, rows, dst, out.valid.data());
  out.wide = dst;
  return true;
}

std::shared_ptr<columnar::Array> ColumnarValueProgram::evaluate_decimal_(const columnar::RecordBatch& rb) const {
  const std::int64_t n = rb.num_rows();
  auto values = columnar::AllocateBuffer(std::max<std::int64_t>(n, 1) * std::int64_t(sizeof(__int128)));
  if (!values.ok()) return nullptr;
  std::shared_ptr<columnar::Buffer> data(std::move(*values));
  auto* dst = reinterpret_cast<__int128*>(data->mutable_data());
  XVec result;
  if (!eval_decimal_(root, rb, result, dst)) return nullptr;
  // Only a call writes to dst. After a column or a literal it is still uninitialized, and the
  // pointer comparison tells the cases apart.
  if (result.wide != dst) {
    // A bare column or literal: its values are copied.
    const value_expr_detail::DecimalOperand x{result.wide, result.integers, result.scalar, result.scalar_value,
                                              result.scale};
    for (std::int64_t i = 0; i < n; ++i) dst[i] = x.at(std::size_t(i));
  }
  return array_of(nodes[std::size_t(root)].decimal_type, n, std::move(data), result.valid);
}

// Must agree with the choice evaluate makes: decimal first, then int64, then double.
std::shared_ptr<columnar::DataType> ColumnarValueProgram::result_type() const {
  if (root < 0) return nullptr;
  const Node& node = nodes[std::size_t(root)];
  if (node.decimal) return node.decimal_type;
  return node.integer ? columnar::int64() : columnar::float64();
}

std::shared_ptr<columnar::Array> ColumnarValueProgram::evaluate(const columnar::RecordBatch& rb) const {
  if (root < 0) return nullptr;
  if (nodes[std::size_t(root)].decimal) return evaluate_decimal_(rb);
  if (integer_result()) return evaluate_integer_(rb);
  const std::int64_t n = rb.num_rows();
  DVec result;
  if (!eval_(root, rb, result)) return nullptr;
  // Null for a column borrowed from the batch and for a scalar; a computed result owns its buffer
  // and is handed over without a copy.
  std::shared_ptr<columnar::Buffer> values = result.storage;
  if (values == nullptr) {
    // A bare column or literal: its values are copied into a buffer of their own.
    DVec copy;
    if (!allocate(copy, n)) return nullptr;
    double* dst = copy.storage->mutable_data_as<double>();
    for (std::int64_t i = 0; i < n; ++i) dst[i] = result.scalar ? result.scalar_value : result.values[i];
    values = copy.storage;
  }
  std::int64_t nulls = 0;
  if (result.valid != nullptr) {
    // Counted over n bits, so stray bits past the last row do not matter. Dropping the bitmap
    // releases this reference alone; the batch keeps its own when the bitmap was shared.
    nulls = n - columnar::bit_util::CountSetBits(result.valid->data(), 0, n);
    if (nulls == 0) result.valid.reset();
  }
  return columnar::MakeArray(
      columnar::ArrayData::Make(columnar::float64(), n, {std::move(result.valid), std::move(values)}, nulls));
}

// Takes a CASE whose results are all integer literals. One WHEN that does not compile, or one
// other kind of result, refuses the whole expression.
std::optional<ColumnarCaseProgram> ColumnarCaseProgram::compile(const JsonValue& expr, const columnar::Schema& schema) {
  const JsonValue* op = member(expr, "op");
  const JsonValue* branches = member(expr, "branches");
  if (op == nullptr || !op->is<std::string>() || op->get<std::string>() != "case" || branches == nullptr ||
      !branches->is<JsonValue::Array>() || branches->get<JsonValue::Array>().empty()) {
    return std::nullopt;
  }
  const auto integer_literal = [](const JsonValue* e) -> std::optional<std::int64_t> {
    const JsonValue* lit = e != nullptr ? member(*e, "lit") : nullptr;
    // The object must hold "lit" and nothing else, so a literal carrying any further member is not
    // mistaken for a plain one.
    if (lit == nullptr || !lit->is<std::int64_t>() || e->get<JsonValue::Object>().size() != 1) return std::nullopt;
    return lit->get<std::int64_t>();
  };
  ColumnarCaseProgram program;
  for (const JsonValue& b : branches->get<JsonValue::Array>()) {
    const JsonValue* when = member(b, "when");
    const std::optional<std::int64_t> then = integer_literal(member(b, "then"));
    if (when == nullptr || !then) return std::nullopt;
    auto predicate = ColumnarPredicateProgram::compile(*when, schema);
    if (!predicate) return std::nullopt;
    program.whens_.push_back(std::move(*predicate));
    program.thens_.push_back(*then);
  }
  if (const JsonValue* e = member(expr, "else")) {
    // An ELSE that is present but not an integer literal, a null literal included, is refused.
    // Without an ELSE else_ stays empty, and evaluate turns that into null.
    program.else_ = integer_literal(e);
    if (!program.else_) return std::nullopt;
  }
  return program;
}

// Picks for each row the cell of the first operand whose condition holds. Cells are copied as
// 64-bit words, so the type and every operand column must be 8 bytes wide. Conditions must be free
// of nulls, as only their value bits are read. An operand beyond the last condition is the ELSE; a
// row no operand takes becomes null.
std::shared_ptr<columnar::Array> choose_cells(std::shared_ptr<columnar::DataType> type, std::int64_t n,
                                              const std::vector<const columnar::ArrayData*>& conditions,
                                              const std::vector<ChoiceOperand>& operands) {
  namespace bu = columnar::bit_util;
  auto values = columnar::AllocateBuffer(std::max<std::int64_t>(n, 1) * std::int64_t(sizeof(std::uint64_t)));
  auto bitmap = columnar::AllocateBuffer(bu::BytesForBits(n));
  if (!values.ok() || !bitmap.ok()) return nullptr;
  std::shared_ptr<columnar::Buffer> data(std::move(*values));
  std::shared_ptr<columnar::Buffer> valid(std::move(*bitmap));
  std::uint64_t* out = data->mutable_data_as<std::uint64_t>();
  std::uint8_t* out_valid = valid->mutable_data();
  // A block of 64 rows at a time: which rows each operand takes and which
  // are valid are words, and each row's cell is written once, walking the
  // set bits of its operand's word.
  const auto bits_of = [](const columnar::ArrayData& a, int i, std::int64_t at) {
    const columnar::Buffer& b = *a.buffers[std::size_t(i)];
    return bu::LoadWord(b.data(), a.offset + at, b.size());
  };
  std::int64_t nulls = 0;
  for (std::int64_t base = 0; base < n; base += 64) {
    const int m = int(std::min<std::int64_t>(64, n - base));
    // Marks the rows that exist in this block: with 10 left it is 1023. A full block is a case of
    // its own because shifting a 64-bit word by 64 is undefined.
    const std::uint64_t lanes = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
    std::uint64_t* dst = out + base;
    std::uint64_t rest = lanes;
    std::uint64_t ok = 0;
    for (std::size_t k = 0; k < operands.size() && rest != 0; ++k) {
      std::uint64_t take = rest;
      // The ELSE has no condition and takes whatever is left. Starting from rest also masks off
      // bits past the batch's end.
      if (k < conditions.size()) take &= bits_of(*conditions[k], 1, base);
      // Makes the first match win: with rest 1111 and a condition 0110, this operand takes 0110
      // and later ones see 1001. It must run before the loops below use up take.
      rest &= ~take;
      const ChoiceOperand& op = operands[k];
      if (op.column == nullptr) {
        // A null constant still claims its rows, so a later operand cannot take them; without
        // their bits in ok they become null.
        if (!op.constant_valid) continue;
        ok |= take;
        // Each turn writes the row of the lowest set bit and then clears that bit, so the cost
        // follows the rows taken, not the block's size.
        for (; take != 0; take &= take - 1) dst[std::countr_zero(take)] = op.constant;
        continue;
      }
      ok |= op.column->MayHaveNulls() ? take & bits_of(*op.column, 0, base) : take;
      const std::uint64_t* src = op.column->GetValues<std::uint64_t>(1) + base;
      for (; take != 0; take &= take - 1) dst[std::countr_zero(take)] = src[std::countr_zero(take)];
    }
    // Gives null rows the cell 0, so that no uninitialized memory stays in the buffer. It also
    // overwrites what was copied from an operand's null cells.
    for (std::uint64_t zero = lanes & ~ok; zero != 0; zero &= zero - 1) dst[std::countr_zero(zero)] = 0;
    // Blocks start at multiples of 64, so each begins on a whole byte. The last one copies just
    // the bytes its rows need: 10 rows take 2.
    std::memcpy(out_valid + base / 8, &ok, std::size_t(bu::BytesForBits(m)));
    nulls += m - bu::PopCount64(ok);
  }
  if (nulls == 0) valid.reset();
  return columnar::MakeArray(columnar::ArrayData::Make(std::move(type), n, {std::move(valid), std::move(data)}, nulls));
}

std::shared_ptr<columnar::Array> ColumnarCaseProgram::evaluate(const columnar::RecordBatch& rb) const {
  const std::int64_t n = rb.num_rows();
  // Keeps the masks alive, since conditions holds plain pointers to their data until choose_cells
  // has run.
  std::vector<std::shared_ptr<columnar::Array>> masks;
  std::vector<const columnar::ArrayData*> conditions;
  std::vector<ChoiceOperand> operands;
  for (std::size_t b = 0; b < whens_.size(); ++b) {
    auto mask = whens_[b].evaluate(rb);
    if (!mask) return nullptr;
    masks.push_back(std::move(mask->first));
    conditions.push_back(masks.back()->data().get());
    // The cast keeps the bits, so a negative result such as -1 reads back unchanged from the int64
    // array.
    operands.push_back({nullptr, std::uint64_t(thens_[b]), true});
  }
  // Added even without an ELSE, then as a constant that is not valid, so rows matching no WHEN
  // become null.
  operands.push_back({nullptr, std::uint64_t(else_.value_or(0)), else_.has_value()});
  return choose_cells(columnar::int64(), n, conditions, operands);
}

// Takes date_format of a bare column and a literal pattern, the column being int64 or a
// millisecond timestamp; both are read as milliseconds since the epoch. Other timestamp units are
// refused, as their integers would be misread.
std::optional<ColumnarDateFormatProgram> ColumnarDateFormatProgram::compile(const JsonValue& expr,
                                                                            const columnar::Schema& schema) {
  const JsonValue* op = member(expr, "op");
  const JsonValue* args = member(expr, "args");
  if (op == nullptr || !op->is<std::string>() || op->get<std::string>() != "date_format" || args == nullptr ||
      !args->is<JsonValue::Array>() || args->get<JsonValue::Array>().size() != 2) {
    return std::nullopt;
  }
  const JsonValue& time = args->get<JsonValue::Array>()[0];
  const JsonValue* pattern = member(args->get<JsonValue::Array>()[1], "lit");
  if (pattern == nullptr || !pattern->is<std::string>()) return std::nullopt;
  ColumnarDateFormatProgram program;
  program.column_ = column_of(time, schema);
  if (program.column_ < 0 || time.get<JsonValue::Object>().size() != 1) return std::nullopt;
  const columnar::DataType& type = *schema.field(program.column_)->type();
  const bool millis = type.id() == Type::TIMESTAMP &&
                      static_cast<const columnar::TimestampType&>(type).unit() == columnar::TimeUnit::MILLI;
  if (type.id() != Type::INT64 && !millis) return std::nullopt;
  program.pattern_ = pattern->get<std::string>();
  // The first and the last millisecond of a day written alike: no hour,
  // minute or second in the pattern, so each day has one text; and so on
  // down to the second, the finest field.
  for (const std::int64_t unit : {value_expr_detail::kMsPerDay, std::int64_t{3600000}, std::int64_t{60000},
                                  std::int64_t{1000}}) {
    // For a pattern showing hours and minutes, 0 and the last millisecond of the day differ, as do
    // those of the hour, but 0 and 59999 read alike, so the unit is a minute. If no unit passes,
    // unit_ms_ keeps its default.
    if (value_expr_detail::format_timestamp(0, program.pattern_) ==
        value_expr_detail::format_timestamp(unit - 1, program.pattern_)) {
      program.unit_ms_ = unit;
      break;
    }
  }
  return program;
}

std::shared_ptr<columnar::Array> ColumnarDateFormatProgram::evaluate(const columnar::RecordBatch& rb) const {
  const columnar::Array& times = *rb.column(column_);
  // The cells are read as int64 below, so the array must really have the type its batch's schema
  // declares.
  if (times.type_id() != rb.schema()->field(column_)->type()->id()) return nullptr;
  const std::int64_t n = rb.num_rows();
  const std::int64_t* ms = times.data()->GetValues<std::int64_t>(1);
  columnar::StringBuilder builder;
  // A guess at the text's length, to avoid regrowing. The appends below still check for room, so
  // longer texts are fine.
  if (!builder.Reserve(n).ok() || !builder.ReserveData(n * static_cast<std::int64_t>(pattern_.size() + 4)).ok()) {
    return nullptr;
  }
  std::string text;
  std::int64_t last = 0;
  // Needed because 0 is a real unit number, the one right after the epoch, and cannot stand for
  // "nothing formatted yet".
  bool have = false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (times.IsNull(i)) {
      if (!builder.AppendNull().ok()) return nullptr;
      continue;
    }
    // Rounding down puts -1 ms in unit -1. Rounding toward zero would put it in unit 0 and reuse
    // the text of the first day after the epoch for the day before it.
    const std::int64_t at = value_expr_detail::floor_div(ms[i], unit_ms_);
    // Remembers just the latest unit, so times in order format each unit once, and a time that
    // jumps back is formatted again. Any millisecond of a unit gives the same text, so the row's
    // own value can be used.
    if (!have || at != last) {
      text = value_expr_detail::format_timestamp(ms[i], pattern_);
      last = at;
      have = true;
    }
    if (!builder.Append(text).ok()) return nullptr;
  }
  auto array = builder.Finish();
  return array.ok() ? std::move(*array) : nullptr;
}

}  // namespace rivul::operators
