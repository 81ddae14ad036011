#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rivul {

namespace columnar {
class RecordBatch;
}

// Event time in milliseconds since the Unix epoch.
using EventTime = std::int64_t;

template <typename T>
struct Record {
  T value{};
  std::optional<EventTime> event_time;
  // The input partition the record was read from, when its source knows one.
  std::optional<std::int32_t> partition;
};

namespace detail {
// Process-wide count of columnar batches whose rows were built.
std::atomic<std::uint64_t>& batch_materialize_counter() noexcept;
}  // namespace detail

// A batch of records in row form (a vector of records) or in columnar form (a
// record batch and its row count). A columnar batch builds its rows on first
// row access through its materializer and keeps them, so it can still be
// passed on in columnar form afterwards.
template <typename T>
class Batch {
 public:
  using Rows = std::vector<Record<T>>;
  using Materializer = std::function<Rows(const columnar::RecordBatch&)>;

  Batch() = default;
  explicit Batch(Rows rows) : records(std::move(rows)) {}
  Batch(std::shared_ptr<columnar::RecordBatch> batch, std::uint64_t rows, Materializer materialize)
      : arrow(std::move(batch)), arrow_rows(rows), materializer(std::move(materialize)) {}

  // Row form. Filled lazily from `arrow`, hence mutable: row access on a const
  // batch may materialize. Read it through rows() unless the batch is known to
  // be in row form.
  mutable Rows records;
  std::shared_ptr<columnar::RecordBatch> arrow;
  std::uint64_t arrow_rows = 0;
  Materializer materializer;

  // Builds the rows of a columnar batch once; a no-op for a row batch, a batch
  // that already has rows, or one without materializer.
  void materialize_rows_() const {
    if (!arrow || !records.empty() || !materializer) return;
    records = materializer(*arrow);
    detail::batch_materialize_counter().fetch_add(1, std::memory_order_relaxed);
  }

  Rows& rows() {
    materialize_rows_();
    return records;
  }
  const Rows& rows() const {
    materialize_rows_();
    return records;
  }

  // Row count without materializing.
  std::uint64_t size() const noexcept { return arrow ? arrow_rows : records.size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_columnar() const noexcept { return arrow != nullptr; }

  void emplace(T value) { records.push_back(Record<T>{std::move(value), std::nullopt, std::nullopt}); }
  void emplace(T value, EventTime time) { records.push_back(Record<T>{std::move(value), time, std::nullopt}); }

  // A columnar batch over `batch` that keeps this batch's materializer, so
  // parts cut from a columnar batch stay materializable.
  Batch with_arrow(std::shared_ptr<columnar::RecordBatch> batch, std::uint64_t rows) const {
    return Batch(std::move(batch), rows, materializer);
  }
};

extern template class Batch<std::int64_t>;
extern template class Batch<std::string>;

}  // namespace rivul
