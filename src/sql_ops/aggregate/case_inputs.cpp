/*
 * Computes CASE WHEN cells in two ways: one row at a time through compiled expressions, or for a
 * whole batch by putting a condition's mask in as a column's validity bitmap. The constructor
 * takes each CASE apart into vectors that share the input's index, and both ways work from these.
 * The batch way keeps a plan for the last schema and literal buffers between calls, changing both
 * without a lock, so calls to it on one object must not overlap.
 */
#include "sql_ops/aggregate/case_inputs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "expr/column_lookup.h"

namespace rivul::sql {

using config::JsonValue;

namespace {

const JsonValue* member(const JsonValue& v, const char* key) {
  if (!v.is<JsonValue::Object>()) return nullptr;
  const auto& object = v.get<JsonValue::Object>();
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// The one branch of CASE WHEN c THEN x END, or null for another shape.
const JsonValue* only_branch(const JsonValue& expr) {
  const JsonValue* op = member(expr, "op");
  const JsonValue* branches = member(expr, "branches");
  // A present "else" is refused even when its value is a JSON null, because the test is for the
  // key.
  if (op == nullptr || *op != JsonValue("case") || member(expr, "else") != nullptr || branches == nullptr ||
      !branches->is<JsonValue::Array>() || branches->get<JsonValue::Array>().size() != 1) {
    return nullptr;
  }
  const JsonValue& branch = branches->get<JsonValue::Array>().front();
  const JsonValue* then = member(branch, "then");
  // Exactly one key, so that a branch cannot carry both a column and a literal.
  if (member(branch, "when") == nullptr || then == nullptr || !then->is<JsonValue::Object>() ||
      then->get<JsonValue::Object>().size() != 1) {
    return nullptr;
  }
  const JsonValue* col = member(*then, "col");
  const JsonValue* lit = member(*then, "lit");
  // A literal has to be a 64-bit integer, since the batch path writes it into int64 buffers.
  if ((col == nullptr || !col->is<std::string>()) && (lit == nullptr || !lit->is<std::int64_t>())) return nullptr;
  return &branch;
}

}  // namespace

CaseInputs::CaseInputs(std::vector<Input> inputs) : inputs_(std::move(inputs)) {
  for (const Input& input : inputs_) {
    const JsonValue* branch = only_branch(input.expr);
    if (branch == nullptr) {
      throw std::invalid_argument("aggregate input '" + input.column +
                                  "': input_case must be CASE WHEN <condition> THEN <column or integer> END");
    }
    programs_.push_back(operators::CompiledValueExpr{operators::value_expr_detail::compile_value_expr(input.expr)});
    const JsonValue& when = branch->at("when");
    // Equal conditions share one entry: conditions a, b, a leave conditions_ as {a, b} and
    // condition_of_ as {0, 1, 0}. The index is kept, not the iterator, because a later insert may
    // move the elements.
    auto same = std::find(conditions_.begin(), conditions_.end(), when);
    if (same == conditions_.end()) same = conditions_.insert(conditions_.end(), when);
    condition_of_.push_back(static_cast<std::size_t>(same - conditions_.begin()));
    const JsonValue& then = branch->at("then");
    // Both vectors grow for every input, with an empty name or a 0 as filler, so that index i
    // means the same input in each.
    then_column_.push_back(then.contains("col") ? then.at("col").get<std::string>() : std::string());
    literal_.push_back(then.contains("lit") ? then.at("lit").get<std::int64_t>() : 0);
  }
  literal_buffers_.resize(inputs_.size());
}

void CaseInputs::fill(Row& row) const {
  thread_local std::vector<JsonValue> cells;
  cells.clear();
  {
    const operators::RowColumnReader reader{row};
    // All cells are evaluated before the first is written. A computed column may bear the name of
    // a column that another CASE reads, and writing early would feed it the result instead of the
    // original.
    for (const auto& program : programs_) cells.push_back(program.eval(reader));
  }
  for (std::size_t i = 0; i < inputs_.size(); ++i) row[std::string_view(inputs_[i].column)] = std::move(cells[i]);
}

std::optional<CaseInputs::Plan> CaseInputs::plan_for_(const columnar::Schema& schema) const {
  Plan plan;
  for (const JsonValue& when : conditions_) {
    // One condition that does not compile gives up the whole plan; there is no batch with only
    // some of the inputs computed.
    auto program = operators::ColumnarPredicateProgram::compile(when, schema);
    if (!program) return std::nullopt;
    plan.conditions.push_back(std::move(*program));
  }
  columnar::FieldVector fields = schema.fields();
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    std::shared_ptr<columnar::DataType> type = columnar::int64();
    int then = -1;
    if (!then_column_[i].empty()) {
      then = operators::row_field_index(schema, then_column_[i]);
      if (then < 0 || schema.field(then)->type()->id() == columnar::Type::NA) return std::nullopt;
      type = schema.field(then)->type();
    }
    plan.then_field.push_back(then);
    auto field = columnar::field(inputs_[i].column, std::move(type), true);
    // Looked up in the incoming schema, whose positions stay put while fields grows. With 3 fields
    // and two new names, the inputs land at 3 and 4.
    const int existing = schema.GetFieldIndex(inputs_[i].column);
    if (existing >= 0) {
      fields[std::size_t(existing)] = std::move(field);
      plan.at.push_back(existing);
    } else {
      plan.at.push_back(static_cast<int>(fields.size()));
      fields.push_back(std::move(field));
    }
  }
  plan.schema = columnar::schema(std::move(fields));
  return plan;
}

std::shared_ptr<columnar::Buffer> CaseInputs::literal_values_(std::size_t input, std::int64_t n) {
  std::shared_ptr<columnar::Buffer>& kept = literal_buffers_[input];
  // At least one value, so an empty batch still gets a real buffer.
  const auto bytes = std::max<std::int64_t>(n, 1) * std::int64_t(sizeof(std::int64_t));
  // The buffer only grows: one made for 1000 rows also serves 200. A larger batch gets a new
  // buffer rather than a resized one, as earlier batches may still share the old.
  if (kept == nullptr || kept->size() < bytes) {
    auto made = columnar::AllocateBuffer(bytes);
    if (!made.ok()) return nullptr;
    kept = std::move(*made);
    auto* values = kept->mutable_data_as<std::int64_t>();
    std::fill(values, values + bytes / std::int64_t(sizeof(std::int64_t)), literal_[input]);
  }
  return kept;
}

std::shared_ptr<columnar::RecordBatch> CaseInputs::with_columns(const std::shared_ptr<columnar::RecordBatch>& rb,
                                                                std::span<const std::int32_t> rows) {
  namespace bu = columnar::bit_util;
  // The pointer comparison spares the full one when batches share a schema object. A failed plan
  // is remembered too, so the same schema is not compiled again for nothing.
  if (rb->schema() != schema_ && (schema_ == nullptr || !rb->schema()->Equals(*schema_))) {
    plan_ = plan_for_(*rb->schema());
    schema_ = rb->schema();
  }
  if (!plan_) return nullptr;
  const std::int64_t n = rb->num_rows();
  std::vector<std::shared_ptr<columnar::Array>> masks;
  std::vector<std::int64_t> selected;
  for (const auto& condition : plan_->conditions) {
    auto mask = condition.evaluate(*rb, rows);
    if (!mask) return nullptr;
    masks.push_back(std::move(mask->first));
    selected.push_back(mask->second);
  }
  columnar::ArrayVector columns = rb->columns();
  // Makes room for the appended columns; their slots stay null until the loop fills them.
  columns.resize(static_cast<std::size_t>(plan_->schema->num_fields()));
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    // The condition's values at offset 0, true where it holds.
    const std::shared_ptr<columnar::Buffer>& holds = masks[condition_of_[i]]->data()->buffers[1];
    std::shared_ptr<columnar::ArrayData> data;
    if (plan_->then_field[i] < 0) {
      auto values = literal_values_(i, n);
      if (values == nullptr) return nullptr;
      data = columnar::ArrayData::Make(columnar::int64(), n, {holds, std::move(values)},
                                       n - selected[condition_of_[i]]);
    } else {
      // Read from rb and not from columns, where an earlier input may already have replaced x.
      const columnar::ArrayData& x = *rb->column_data(plan_->then_field[i]);
      // A copy of the descriptor that shares the buffers, so the new validity and null count do
      // not alter the caller's column.
      data = std::make_shared<columnar::ArrayData>(x);
      std::shared_ptr<columnar::Buffer> valid = holds;
      std::int64_t nulls = n - selected[condition_of_[i]];
      // The mask starts at bit 0 but validity is read from x.offset, so the mask serves as it is
      // only when the offset is 0 and x has no nulls.
      if (x.MayHaveNulls() || x.offset != 0) {
        auto made = columnar::AllocateBuffer(bu::BytesForBits(x.offset + n));
        if (!made.ok()) return nullptr;
        valid = std::move(*made);
        std::uint8_t* bits = valid->mutable_data();
        const std::uint8_t* cond = holds->data();
        const std::uint8_t* present = x.buffers[0] != nullptr && x.MayHaveNulls() ? x.buffers[0]->data() : nullptr;
        const std::int64_t present_bytes = present != nullptr ? x.buffers[0]->size() : 0;
        if (x.offset % 8 == 0) {
          // Words of the condition (from bit 0) and of x's validity (from
          // its offset), written at that offset.
          std::uint8_t* out = bits + x.offset / 8;
          std::int64_t ones = 0;
          for (std::int64_t base = 0; base < n; base += 64) {
            std::uint64_t word = bu::LoadWord(cond, base, holds->size());
            if (present != nullptr) word &= bu::LoadWord(present, x.offset + base, present_bytes);
            const std::int64_t m = std::min<std::int64_t>(64, n - base);
            // Clears bits past the last row so they are not counted. With n = 70 the second round
            // has m = 6 and keeps 6 bits; a full word skips this, as a shift by 64 is undefined.
            if (m < 64) word &= (std::uint64_t{1} << m) - 1;
            ones += bu::PopCount64(word);
            // Only the bytes the rows need: 1 for m = 6, where 8 would run past the buffer.
            std::memcpy(out + base / 8, &word, std::size_t(bu::BytesForBits(m)));
          }
          nulls = n - ones;
        } else {
          std::int64_t ones = 0;
          // An offset such as 3 puts rows across byte boundaries, so the bits are set singly.
          for (std::int64_t r = 0; r < n; ++r) {
            const bool on = bu::GetBit(cond, r) && (present == nullptr || bu::GetBit(present, x.offset + r));
            bu::SetBitTo(bits, x.offset + r, on);
            ones += on ? 1 : 0;
          }
          nulls = n - ones;
        }
      }
      data->buffers[0] = std::move(valid);
      data->null_count = nulls;
    }
    columns[std::size_t(plan_->at[i])] = columnar::MakeArray(std::move(data));
  }
  return columnar::RecordBatch::Make(plan_->schema, n, std::move(columns));
}

}  // namespace rivul::sql
