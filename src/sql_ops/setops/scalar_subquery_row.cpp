/*
 * Holds the main query's rows from input 1 and the live scalar cells from input 2 until both
 * inputs end, then brings them together in one pass. The process calls only collect: main rows go
 * to a ScalarMainBuffer, scalar cells to live_. flush settles the scalar, hands each held row to
 * the subclass's finish_ and emits the rows it accepts. A checkpoint writes both collections under
 * names derived from the operator's record name, and open reads them back. The factories at the
 * end check the parameters and build one of the two operators.
 */
#include "sql_ops/setops/scalar_subquery_row.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/codec.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/key_text.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"
#include "state/state_backend.h"

namespace rivul::sql {

namespace {

const Codec<Row>& scalar_row_codec() {
  static const Codec<Row> codec = row_json_codec();
  return codec;
}

// The result refers into the row or to one shared null, so it is valid only while the row keeps
// that cell. A missing column and a null cell look the same to callers.
const config::JsonValue& cell_of(const Row& row, const std::string& column) {
  static const config::JsonValue null;
  const auto it = row.find(column);
  return it == row.end() ? null : it->second;
}

// The rows of a record: a u32 LE count, then each row behind its u32 LE length.
Bytes encode_rows(const std::vector<Row>& rows) {
  // No rows give the count alone, 4 bytes; two rows encoded to 10 and 20 bytes give 4 + (4 + 10) +
  // (4 + 20) = 42.
  Bytes out;
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) encode_append_lp(scalar_row_codec(), row, out);
  return out;
}

// Gives nothing for a record cut short, a row the codec refuses or bytes left over. Both callers
// turn that into a damaged-state error, so an operator never starts with part of its rows.
std::optional<std::vector<Row>> decode_rows(std::span<const std::byte> in) {
  if (in.size() < 4) return std::nullopt;
  const std::uint32_t count = rivul::detail::read_u32_le(in.data());
  std::size_t at = 4;
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Compares with what is left instead of adding to the offset: at never passes in.size(), so
    // the unsigned subtraction cannot wrap.
    if (in.size() - at < 4) return std::nullopt;
    const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at);
    at += 4;
    if (in.size() - at < length) return std::nullopt;
    auto row = scalar_row_codec().decode(in.subspan(at, length));
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
    at += length;
  }
  if (at != in.size()) return std::nullopt;
  return rows;
}

// Part of the checkpoint format: snapshot_timers writes each live scalar under this name and open
// reads it by the same name. Under another name, cell_of would restore older scalars as null.
constexpr char kScalarColumn[] = "s";

}  // namespace

void ScalarMainBuffer::open(RuntimeContext* ctx, const std::string& slot) {
  slot_ = slot;
  rows_.clear();
  row_bytes_ = 0;
  reserved_ = MemoryReservation(ctx != nullptr ? ctx->memory_budget : nullptr, MemoryCategory::State, 0);
  // The mode is settled here, before the stored rows are read, because push below already depends
  // on it.
  list_mode_ = list_.bind(ctx, slot, row_json_codec(), [](const Row& row) { return ValueRetainedBytes<Row>::of(row); },
                          std::string(), false);
  if (ctx == nullptr || ctx->state_backend == nullptr) return;
  // The rows of a checkpoint taken in memory; in list mode they move into
  // the list, and its first checkpoint drops the record.
  const auto stored = ctx->state_backend->get(ctx->operator_id, StateBackend::prefix_operator_key_(slot));
  if (!stored) return;
  auto rows = decode_rows(*stored);
  if (!rows) throw std::runtime_error(sql_ops::damaged_state_text(slot, ""));
  for (Row& row : *rows) push(std::move(row));
}

void ScalarMainBuffer::push(Row&& row) {
  if (list_mode_) {
    list_.append("", row);
    return;
  }
  // Measured before the move, which would leave nothing of the row to measure.
  rivul::detail::add_retained(row_bytes_, ValueRetainedBytes<Row>::of(row));
  rows_.push_back(std::move(row));
  account_();
}

// Charges the rows' heap bytes plus every slot of the vector, used or not: with 300 heap bytes and
// a capacity of 4 that is 300 + 4 * sizeof(Row). It runs after push_back because that call may
// have grown the capacity.
void ScalarMainBuffer::account_() {
  std::uint64_t total = row_bytes_;
  rivul::detail::add_retained(total, rows_.capacity() * sizeof(Row));
  reserved_.resize(total);
}

// In memory the rows are visited in place, so a visitor that moves them out leaves emptied rows
// behind until clear(). In list mode they are read back one at a time and are never all in memory
// at once.
void ScalarMainBuffer::visit(const std::function<void(Row&)>& visit) {
  if (!list_mode_) {
    for (Row& row : rows_) visit(row);
    return;
  }
  const std::uint64_t n = list_.size("");
  for (std::uint64_t i = 0; i < n; ++i) {
    auto entry = list_.at("", i);
    visit(entry.value);
  }
}

void ScalarMainBuffer::clear() {
  if (list_mode_) list_.truncate("", 0);
  rows_ = {};
  row_bytes_ = 0;
  reserved_.resize(0);
}

void ScalarMainBuffer::snapshot(StateBackend& backend, OperatorId op) {
  const std::string record = StateBackend::prefix_operator_key_(slot_);
  if (list_mode_) {
    list_.snapshot();
    // open appends this record's rows to the list. Left in place, it would add them again at the
    // next restore, on top of those the list has kept itself.
    backend.erase(op, record);
    return;
  }
  backend.put(op, record, rivul::detail::as_chars(encode_rows(rows_)));
}

ScalarSubqueryRowOp::ScalarSubqueryRowOp(std::string kind, std::string record, std::string scalar_column)
    : kind_(std::move(kind)), record_(std::move(record)), scalar_column_(std::move(scalar_column)) {}

void ScalarSubqueryRowOp::open() {
  reservation_ = MemoryReservation(ctx_ != nullptr ? ctx_->memory_budget : nullptr, MemoryCategory::State, 0);
  main_.open(ctx_, record_);
  if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  // The scalars' record sits beside the main rows' one, for example "scalar_filter.main.scalar"
  // next to "scalar_filter.main".
  const std::string name = record_ + ".scalar";
  const auto stored = ctx_->state_backend->get(ctx_->operator_id, StateBackend::prefix_operator_key_(name));
  if (stored) {
    auto rows = decode_rows(*stored);
    if (!rows) throw std::runtime_error(sql_ops::damaged_state_text(name, ""));
    live_.clear();
    for (Row& row : *rows) live_.push_back(cell_of(row, kScalarColumn));
  }
  account_();
}

void ScalarSubqueryRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  main_.snapshot(backend, op);
  // Each scalar is wrapped in a row of one column so that the main rows' encoding serves here too.
  // With no live scalar a record of count 0 is still written, which replaces the scalars of an
  // earlier checkpoint.
  std::vector<Row> scalars(live_.size());
  for (std::size_t i = 0; i < live_.size(); ++i) scalars[i][kScalarColumn] = live_[i];
  backend.put(op, StateBackend::prefix_operator_key_(record_ + ".scalar"),
              rivul::detail::as_chars(encode_rows(scalars)));
}

void ScalarSubqueryRowOp::account_() { reservation_.resize(live_.capacity() * sizeof(config::JsonValue)); }

void ScalarSubqueryRowOp::process_element1(Input1& element, Output&) {
  if (!element.is_data()) return;
  // Only the row is kept, not the record's event time. The row kind is not looked at here, so a
  // retraction waits and leaves like any other main row.
  for (auto& record : element.batch().rows()) main_.push(std::move(record.value));
}

void ScalarSubqueryRowOp::process_element2(Input2& element, Output&) {
  if (!element.is_data()) return;
  for (const auto& record : element.batch().rows()) {
    // A subquery row without the scalar column counts as a live row whose scalar is null.
    const config::JsonValue& cell = cell_of(record.value, scalar_column_);
    if (!is_retraction(record.value)) {
      live_.push_back(cell);
      continue;
    }
    // A retraction takes away the first live cell with the same key text, and one that matches
    // nothing is ignored. Additions of 5 and 7 followed by a retraction of 5 leave just 7.
    const std::string key = sql_ops::key_text(cell);
    const auto it = std::find_if(live_.begin(), live_.end(),
                                 [&](const config::JsonValue& v) { return sql_ops::key_text(v) == key; });
    if (it != live_.end()) live_.erase(it);
  }
  account_();
}

void ScalarSubqueryRowOp::flush(Output& out) {
  // Live rows are counted, not distinct values: two live rows that both hold 5 fail as well. The
  // check waits until now because a later retraction may still bring the count down to one.
  if (live_.size() > 1) {
    throw std::runtime_error(kind_ + ": the scalar subquery returned " + std::to_string(live_.size()) +
                             " rows; a scalar subquery gives at most one");
  }
  static const config::JsonValue null;
  // The reference into live_ stays valid through the visit, since nothing below changes live_.
  const config::JsonValue& scalar = live_.empty() ? null : live_.front();
  // In memory, 130 accepted rows leave in batches of 64, 64 and 2; the last one goes out after the
  // visit.
  const std::size_t batch_rows = main_.list_mode() ? 1 : kBatchRows;
  Batch<Row>::Rows pending;
  main_.visit([&](Row& row) {
    if (!finish_(row, scalar)) return;
    // Removed only after finish_, which therefore still sees the row as it arrived.
    row.erase(kRowKeyColumn);
    pending.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
    if (pending.size() == batch_rows) out.emit_data(Batch<Row>(std::exchange(pending, {})));
  });
  if (!pending.empty()) out.emit_data(Batch<Row>(std::move(pending)));
  main_.clear();
}

ScalarBroadcastFilterRowOp::ScalarBroadcastFilterRowOp(std::string test_column, Comparison op,
                                                       std::string scalar_column)
    : ScalarSubqueryRowOp(sql_ops::kind::scalar_broadcast_filter_row, "scalar_filter.main", std::move(scalar_column)),
      test_column_(std::move(test_column)),
      op_(op) {}

bool ScalarBroadcastFilterRowOp::finish_(Row& row, const config::JsonValue& scalar) const {
  // A null on either side makes the comparison unknown, which drops the row for every operator,
  // "ne" included.
  if (scalar.is<std::monostate>()) return false;
  const config::JsonValue& test = cell_of(row, test_column_);
  if (test.is<std::monostate>()) return false;
  const JsonValueLess less;
  // Two calls of the ordering give a three-way result: test 3 against scalar 5 gives -1, so ne, lt
  // and le hold. Values of which neither is less count as equal.
  const int c = less(test, scalar) ? -1 : less(scalar, test) ? 1 : 0;
  switch (op_) {
    case Comparison::eq: return c == 0;
    case Comparison::ne: return c != 0;
    case Comparison::lt: return c < 0;
    case Comparison::le: return c <= 0;
    case Comparison::gt: return c > 0;
    case Comparison::ge: return c >= 0;
  }
  return false;
}

ScalarProjectRowOp::ScalarProjectRowOp(std::string output_column, std::string scalar_column)
    : ScalarSubqueryRowOp(sql_ops::kind::scalar_project_row, "scalar_project.main", std::move(scalar_column)),
      output_column_(std::move(output_column)) {}

bool ScalarProjectRowOp::finish_(Row& row, const config::JsonValue& scalar) const {
  // Replaces the cell when the main row already has a column of this name.
  row[output_column_] = scalar;
  return true;
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

// An empty value counts as missing, so a bad specification fails when the operator is built and
// not at its first row.
std::string required_param(const plugin::BuildContext& ctx, std::string_view kind, const char* name) {
  std::optional<std::string> value = param(ctx, name);
  if (!value || value->empty()) {
    throw std::runtime_error(std::string(kind) + ": '" + name + "' param is required");
  }
  return std::move(*value);
}

}  // namespace

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_scalar_broadcast_filter_row(
    const plugin::BuildContext& ctx) {
  using Comparison = sql::ScalarBroadcastFilterRowOp::Comparison;
  // The variable does not hide the namespace kind in its own initializer, because a name before
  // "::" is looked up among namespaces and types only.
  const std::string_view kind = kind::scalar_broadcast_filter_row;
  std::string test = required_param(ctx, kind, "test_column");
  const std::string op = required_param(ctx, kind, "comparison_op");
  std::string scalar = required_param(ctx, kind, "scalar_column");
  static const std::pair<const char*, Comparison> kOps[] = {{"eq", Comparison::eq}, {"ne", Comparison::ne},
                                                            {"lt", Comparison::lt}, {"le", Comparison::le},
                                                            {"gt", Comparison::gt}, {"ge", Comparison::ge}};
  // The match is exact and case-sensitive: "LT" or "<" is refused below.
  const auto found = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& e) { return op == e.first; });
  if (found == std::end(kOps)) {
    throw std::runtime_error("scalar_broadcast_filter_row: unknown comparison_op '" + op + "'");
  }
  return std::make_shared<sql::ScalarBroadcastFilterRowOp>(std::move(test), found->second, std::move(scalar));
}

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_scalar_project_row(const plugin::BuildContext& ctx) {
  const std::string_view kind = kind::scalar_project_row;
  std::string output = required_param(ctx, kind, "output_column");
  std::string scalar = required_param(ctx, kind, "scalar_column");
  return std::make_shared<sql::ScalarProjectRowOp>(std::move(output), std::move(scalar));
}

}  // namespace rivul::sql_ops
