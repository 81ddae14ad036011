/*
 * Selects the leading rows of a stream with a bounded heap and hands them out in sort order once
 * the input ends. Live rows and rows read back from a checkpoint both pass through consider_,
 * which holds them in candidates_ until the budget refuses. spill_ then moves them into heap_, and
 * from there a non-null heap_ switches consider_, flush and snapshot_timers to the spilled form.
 * open must run before the first row, and flushed_ closes the operator for good.
 */
#include "sql_ops/topn/top_n_row.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/leading_int64.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/state_backend.h"

namespace rivul::sql {

namespace {

constexpr char kRecord[] = "topn_row.candidates";
// Encoded rows per chunk record of a checkpoint, about.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Rows per output batch of a spilled result.
constexpr std::size_t kSpilledBatchRows = 1024;

std::string chunk_name(std::uint32_t i) { return std::string(kRecord) + "." + std::to_string(i); }

const Codec<Row>& heap_row_codec() {
  static const Codec<Row> codec = row_json_codec();
  return codec;
}

}  // namespace

// The factory passes a count and an offset that each fit a non-negative int64, so their unsigned
// sum cannot wrap. With count 2 and offset 1 the limit is 3, because the row to skip is known only
// at the end.
TopNRowOp::TopNRowOp(Params params)
    : order_(params.sort_columns, std::move(params.sort_descending)),
      count_(params.count),
      offset_(params.offset),
      limit_(params.count + params.offset) {}

std::string TopNRowOp::name() const { return sql_ops::kind::top_n_row; }

void TopNRowOp::open() {
  budget_ = ctx_ != nullptr ? ctx_->memory_budget : nullptr;
  spill_dir_ = spill_dir_setting();
  reservation_ = MemoryReservation(budget_, MemoryCategory::State, 0);
  // Comes last: restored rows go through consider_, which may charge the reservation or spill, so
  // the budget, the spill directory and the reservation must be set by now.
  restore_();
}

void TopNRowOp::restore_() {
  if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  const StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  const auto header = backend.get(op, StateBackend::prefix_operator_key_(kRecord));
  if (!header) return;
  const auto damaged = [](const std::string& record) {
    return std::runtime_error(sql_ops::damaged_state_text(record, ""));
  };
  if (header->size() != 5 || std::to_integer<std::uint8_t>((*header)[0]) > 1) throw damaged(kRecord);
  const bool flushed = (*header)[0] == std::byte{1};
  const std::uint32_t chunks = rivul::detail::read_u32_le(header->data() + 1);
  for (std::uint32_t i = 0; i < chunks; ++i) {
    const std::string name = chunk_name(i);
    const auto chunk = backend.get(op, StateBackend::prefix_operator_key_(name));
    if (!chunk || chunk->size() < 4) throw damaged(name);
    const std::span<const std::byte> in(*chunk);
    const std::uint32_t rows = rivul::detail::read_u32_le(in.data());
    std::size_t at = 4;
    for (std::uint32_t r = 0; r < rows; ++r) {
      // `at` never passes in.size(), so these subtractions cannot wrap, and a length running past
      // the chunk is refused before the decode.
      if (in.size() - at < 4) throw damaged(name);
      const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at);
      at += 4;
      if (in.size() - at < length) throw damaged(name);
      auto row = heap_row_codec().decode(in.subspan(at, length));
      if (!row) throw damaged(name);
      at += length;
      // After the result went out the rows are still decoded, which checks the record, but none is
      // kept.
      if (!flushed) consider_(*row, &*row);
    }
  }
  flushed_ = flushed;
  written_chunks_ = chunks;
}

void TopNRowOp::process(const Input& element, Output& out) {
  if (element.is_data()) return process_rows_<false>(element.batch().rows());
  // The result goes out before the watermark is forwarded, so downstream gets the rows ahead of
  // the end of input.
  if (element.kind() == Input::kWatermark && element.watermark().timestamp == Watermark::kEndOfInput) flush(out);
  sql_ops::forward_control(*this, element, out);
}

void TopNRowOp::process(Input&& element, Output& out) {
  if (element.is_data()) return process_rows_<true>(element.batch().rows());
  process(static_cast<const Input&>(element), out);
}

// Movable is true for the rvalue overload, whose rows may be moved out; the const one leaves
// `owned` null, and a kept row is copied.
template <bool Movable, typename Rows>
void TopNRowOp::process_rows_(Rows& rows) {
  for (auto& record : rows) {
    sql_ops::require_insert_only(sql_ops::kind::top_n_row, record.value);
    // The result went out: nothing that arrives later can change it.
    if (flushed_) continue;
    Row* owned = nullptr;
    if constexpr (Movable) owned = &record.value;
    consider_(record.value, owned);
  }
}

// A non-null `owned` points at the same object as `row`. Once it has been moved from, `row` must
// not be read, so the byte count is taken from candidates_.back().
void TopNRowOp::consider_(const Row& row, Row* owned) {
  if (limit_ == 0) return;
  if (heap_ != nullptr) {
    // Most rows of a long input fall behind the heap's bound: no key is made for them.
    if (const auto& bound = heap_->bound(); bound && order_.compare_to_key(row, *bound) >= 0) return;
    heap_->push(order_.key_of(row), [&](Bytes& out) { heap_row_codec().encode_into(row, out); });
    return;
  }
  // With limit 3 and sort values 1, 4 and 7 kept ascending, 7 is at the front. An arriving 5
  // replaces it; a second 5 is dropped, as it does not sort before the 5 now in front.
  const Before before{&order_};
  if (candidates_.size() < limit_) {
    candidates_.push_back(owned != nullptr ? std::move(*owned) : row);
    candidate_bytes_ += ValueRetainedBytes<Row>::of(candidates_.back());
    std::push_heap(candidates_.begin(), candidates_.end(), before);
  } else {
    // Only a row that sorts before the last kept one enters: at the cut-off
    // the earlier arrival wins a tie.
    if (!before(row, candidates_.front())) return;
    std::pop_heap(candidates_.begin(), candidates_.end(), before);
    // pop_heap has put the evicted row at the back; its bytes must come off before it is
    // overwritten.
    candidate_bytes_ -= ValueRetainedBytes<Row>::of(candidates_.back());
    candidates_.back() = owned != nullptr ? std::move(*owned) : row;
    candidate_bytes_ += ValueRetainedBytes<Row>::of(candidates_.back());
    std::push_heap(candidates_.begin(), candidates_.end(), before);
  }
  account_();
}

void TopNRowOp::account_() {
  if (budget_ == nullptr) return;
  try {
    // Charged by capacity, so slots grown but not filled count too. The new row is already in
    // candidates_, so when the charge is refused spill_ carries it along with the others.
    reservation_.resize(candidates_.capacity() * sizeof(Row) + candidate_bytes_);
  } catch (const MemoryLimitExceeded&) {
    if (spill_dir_.empty()) throw;
    spill_();
  }
}

// The heap is built first: if that throws, the candidates are still in place. The reservation is
// given back before the pushes, so its room is free again in the budget the heap shares.
void TopNRowOp::spill_() {
  heap_ = std::make_unique<Heap>(spill_dir_, budget_, KeyBefore{&order_}, limit_);
  reservation_.resize(0);
  std::vector<Row> candidates = std::move(candidates_);
  candidates_ = {};
  candidate_bytes_ = 0;
  for (const Row& row : candidates) {
    heap_->push(order_.key_of(row), [&](Bytes& out) { heap_row_codec().encode_into(row, out); });
  }
}

void TopNRowOp::emit_(std::vector<Row>& rows, Output& out) const {
  if (rows.empty()) return;
  Batch<Row>::Rows records;
  records.reserve(rows.size());
  for (Row& row : rows) records.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  rows.clear();
  out.emit_data(Batch<Row>(std::move(records)));
}

void TopNRowOp::flush(Output& out) {
  if (flushed_) return;
  // Set before any output, so the end-of-input watermark followed by the stage's flush emits once.
  flushed_ = true;
  std::vector<Row> rows;
  if (heap_ != nullptr) {
    std::uint64_t position = 0;
    heap_->for_each([&](std::span<const std::byte> bytes) {
      // Skipped entries are not decoded. With offset 1500 and 3000 entries, positions 0 to 1499
      // are passed over and the rest leave as batches of 1024 and 476 rows.
      if (position++ < offset_) return;
      auto row = heap_row_codec().decode(bytes);
      if (!row) throw_spill_error("invalid heap entry");
      rows.push_back(std::move(*row));
      if (rows.size() >= kSpilledBatchRows) emit_(rows, out);
    });
    emit_(rows, out);
    heap_.reset();
    return;
  }
  std::sort_heap(candidates_.begin(), candidates_.end(), Before{&order_});
  // Clipped to the size: an offset past the last candidate gives no rows.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(offset_, candidates_.size()));
       i < candidates_.size(); ++i) {
    rows.push_back(std::move(candidates_[i]));
  }
  candidates_ = {};
  candidate_bytes_ = 0;
  reservation_.resize(0);
  emit_(rows, out);
}

void TopNRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  std::uint32_t chunks = 0;
  std::uint32_t rows = 0;
  Bytes chunk;
  const auto put_chunk = [&] {
    rivul::detail::write_u32_le(chunk.data(), rows);
    backend.put(op, StateBackend::prefix_operator_key_(chunk_name(chunks++)), rivul::detail::as_chars(chunk));
    chunk.clear();
    rows = 0;
  };
  // Each row as a u32 LE length and its JSON object text.
  const auto add = [&](const auto& write) {
    if (rows == 0) rivul::detail::append_u32_le(chunk, 0);
    write();
    ++rows;
    // Tested after a whole row is in, so a row is never split between chunks and a chunk may end
    // up larger than the bound.
    if (chunk.size() >= kChunkBytes) put_chunk();
  };
  if (heap_ != nullptr) {
    heap_->for_each([&](std::span<const std::byte> bytes) {
      add([&] {
        rivul::detail::append_u32_le(chunk, static_cast<std::uint32_t>(bytes.size()));
        chunk.insert(chunk.end(), bytes.begin(), bytes.end());
      });
    });
  } else {
    for (const Row& row : candidates_) add([&] { encode_append_lp(heap_row_codec(), row, chunk); });
  }
  if (rows > 0) put_chunk();
  // Removes what a larger checkpoint left: after 3 chunks, one that writes 1 erases numbers 1 and
  // 2. Once flushed, no rows are held, so the old chunks go and the header alone carries the flag.
  for (std::uint32_t i = chunks; i < written_chunks_; ++i) {
    backend.erase(op, StateBackend::prefix_operator_key_(chunk_name(i)));
  }
  written_chunks_ = chunks;
  Bytes header{std::byte{flushed_ ? std::uint8_t{1} : std::uint8_t{0}}};
  rivul::detail::append_u32_le(header, chunks);
  backend.put(op, StateBackend::prefix_operator_key_(kRecord), rivul::detail::as_chars(header));
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_top_n_row(const plugin::BuildContext& ctx) {
  sql::TopNRowOp::Params p;
  // Absent text and text without a leading integer both give nullopt, which refuses `count` but
  // lets `offset` fall back to 0.
  const auto number = [&](const char* name) -> std::optional<std::int64_t> {
    const auto text = param(ctx, name);
    return text ? parse_leading_int64(*text) : std::nullopt;
  };
  const std::optional<std::int64_t> count = number("count");
  if (!count || *count < 0) throw std::runtime_error("top_n_row: 'count' is required and must be >= 0");
  p.sort_columns = sql::projection_from_csv(param(ctx, "sort_columns").value_or(""));
  for (const std::string& flag : sql::projection_from_csv(param(ctx, "sort_descending").value_or(""))) {
    p.sort_descending.push_back(flag == "1" || flag == "true");
  }
  if (p.sort_columns.empty() || p.sort_columns.size() != p.sort_descending.size()) {
    throw std::runtime_error("top_n_row: 'sort_columns' and 'sort_descending' must be non-empty + same arity");
  }
  const std::int64_t offset = number("offset").value_or(0);
  if (offset < 0) throw std::runtime_error("top_n_row: 'offset' must be >= 0");
  // Each subtask would pick the best of its own rows, so several would not give one global result.
  if (ctx.parallelism > 1) {
    throw std::runtime_error("top_n_row: runs as one subtask; got parallelism " + std::to_string(ctx.parallelism));
  }
  p.count = static_cast<std::uint64_t>(*count);
  p.offset = static_cast<std::uint64_t>(offset);
  return std::make_shared<sql::TopNRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
