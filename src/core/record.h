#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "columnar/system_pool_cache.h"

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

// The allocator of a batch's rows. A batch is mostly filled on one thread
// and dropped on another, every few microseconds, at sizes of a few to a
// few hundred KiB: through the C library each such free lands in the
// arena of the thread that made it, whose top is handed back to the system
// once enough has come back and fetched again for the next batch, a page
// fault per page written. Blocks of those sizes are kept in the columnar
// pool's block cache instead.
template <typename T>
struct RecordAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned records are not supported");

  RecordAllocator() noexcept = default;
  template <typename U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(INT64_MAX) / sizeof(T)) throw std::bad_array_new_length();
    void* p = columnar::system_pool_cache_allocate(static_cast<std::int64_t>(n * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    columnar::system_pool_cache_free(p, static_cast<std::int64_t>(n * sizeof(T)));
  }

  template <typename U>
  bool operator==(const RecordAllocator<U>&) const noexcept {
    return true;
  }
};

// The rows of a batch.
template <typename T>
using Records = std::vector<Record<T>, RecordAllocator<Record<T>>>;

namespace detail {
// Process-wide count of columnar batches whose rows were built.
std::atomic<std::uint64_t>& batch_materialize_counter() noexcept;
}  // namespace detail

template <typename T>
class Batch;
template <typename T>
class LineRun;

// Work a batch still owes before it can be read: a part of a larger batch not
// cut out yet, or lines not decoded yet. One such object is shared by all
// the parts cut from one batch; each part resolves itself, on the thread that
// takes it from a channel, so the cutting and decoding of the parts run on
// their consumers' threads side by side. Resolving must be safe from several
// threads at once.
template <typename T>
class DeferredBatch {
 public:
  virtual ~DeferredBatch() = default;
  // The batch of part `part`.
  virtual Batch<T> resolve(std::uint32_t part) const = 0;
  // The rows of the part, as far as they are known without resolving it: text
  // counts its lines, which may decode to fewer records.
  virtual std::uint64_t rows(std::uint32_t part) const noexcept = 0;
  // Memory the part keeps alive until it is resolved.
  virtual std::uint64_t retained_bytes(std::uint32_t part) const noexcept = 0;
  // Undecoded lines, which a round-robin split spreads as they are.
  virtual const LineRun<T>* lines() const noexcept { return nullptr; }
  // The columnar batch the part's rows are cut from, known without routing
  // them; null for a part that is no such cut. Parts cut from batches of
  // one schema can be cut out together, into one batch.
  virtual const Batch<T>* cut_source() const noexcept { return nullptr; }
  // The rows of cut_source() that fall to `part`, appended in order; false
  // when the part is not a cut of its rows after all (a batch routed by its
  // rows).
  virtual bool cut_rows(std::uint32_t part, std::vector<std::int32_t>& rows) const {
    (void)part;
    (void)rows;
    return false;
  }
  // Of parts gathered for a consumer that reads their rows where they are:
  // per part, its cut_source() and its rows there, in order. Empty for
  // anything else.
  struct CutRun {
    const Batch<T>* source;
    std::span<const std::int32_t> rows;
  };
  virtual std::span<const CutRun> cut_runs() const noexcept { return {}; }
};

// A batch of records in row form (a vector of records) or in columnar form (a
// record batch and its row count). A columnar batch builds its rows on first
// row access through its materializer and keeps them, so it can still be
// passed on in columnar form afterwards.
template <typename T>
class Batch {
 public:
  using Rows = Records<T>;
  using Materializer = std::function<Rows(const columnar::RecordBatch&)>;

  Batch() = default;
  explicit Batch(Rows rows) : records(std::move(rows)) {}
  Batch(std::shared_ptr<columnar::RecordBatch> batch, std::uint64_t rows, Materializer materialize)
      : arrow(std::move(batch)), arrow_rows(rows), materializer(std::move(materialize)) {}
  Batch(std::shared_ptr<const DeferredBatch<T>> work, std::uint32_t part)
      : deferred(std::move(work)), deferred_part(part) {}

  // Row form. Filled lazily from `arrow`, hence mutable: row access on a const
  // batch may materialize. Read it through rows() unless the batch is known to
  // be in row form. The other members are mutable for the same reason: row
  // access on a part not resolved yet resolves it.
  mutable Rows records;
  mutable std::shared_ptr<columnar::RecordBatch> arrow;
  mutable std::uint64_t arrow_rows = 0;
  mutable Materializer materializer;
  // Set while the batch is a part still to be resolved (see DeferredBatch):
  // it then holds nothing else. A channel resolves what it hands out, so
  // only the stages that spread batches (splits) ever see one.
  mutable std::shared_ptr<const DeferredBatch<T>> deferred;
  mutable std::uint32_t deferred_part = 0;

  bool is_deferred() const noexcept { return deferred != nullptr; }
  // Becomes the part it stands for; a no-op for a batch that is no part.
  void resolve() const {
    while (deferred) {
      const std::shared_ptr<const DeferredBatch<T>> work = std::move(deferred);
      deferred.reset();
      Batch done = work->resolve(deferred_part);
      records = std::move(done.records);
      arrow = std::move(done.arrow);
      arrow_rows = done.arrow_rows;
      materializer = std::move(done.materializer);
      deferred = std::move(done.deferred);
      deferred_part = done.deferred_part;
    }
  }

  // Builds the rows of a columnar batch once; a no-op for a row batch, a batch
  // that already has rows, or one without materializer. A part not resolved
  // yet is resolved first.
  void materialize_rows_() const {
    resolve();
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
  std::uint64_t size() const noexcept {
    if (deferred) return deferred->rows(deferred_part);
    return arrow ? arrow_rows : records.size();
  }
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
