#pragma once

// The IPC plumbing of snapshot payloads, shared by the snapshot writer and the
// in-memory backend: write a schema and batches as one stream into a byte
// vector, and read a payload in place batch by batch. Every failure goes to a handler that gets
// the step ("<what> (open reader)", ...) and the status, and must throw.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::detail {

using SnapshotFailure = std::function<void(std::string_view step, const columnar::Status& status)>;

// Asks for huge pages under the 2 MiB-aligned part of a buffer of at least
// 4 MiB about to be written for the first time. On some virtual machines the
// first write to each 4 KiB page of fresh memory costs tens of microseconds,
// so a checkpoint's buffers of a hundred megabytes would take most of a
// second of CPU to fill; huge pages take one fault per 2 MiB.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// Room for n elements, doubling, with huge pages asked for before the new
// room is first written: for large tables reached at random.
template <typename T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> next;
  next.reserve(std::max(n, 2 * v.capacity()));
  advise_huge_pages(next.data(), next.capacity() * sizeof(T));
  next.insert(next.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(next);
}

// Called before the output grows to a capacity; a non-OK status refuses.
using SnapshotGrowth = std::function<columnar::Status(std::size_t capacity)>;

// Writes schema and batches as one stream straight into `out` (no
// intermediate stream buffer to copy from), reserving an estimate of the
// stream's size up front. Steps: "<what> (make writer)", "(write batch)",
// "(close writer)".
void write_snapshot_stream(std::string_view what, const std::shared_ptr<columnar::Schema>& schema,
                           const columnar::RecordBatchVector& batches, std::vector<std::byte>& out,
                           const SnapshotGrowth& grow, const SnapshotFailure& fail);

// Reads a payload without copying it; the payload must outlive the reader
// and every batch it returns.
class SnapshotStreamReader {
 public:
  // `open_step` names a failure to open, `read_step` one to read a batch.
  SnapshotStreamReader(std::span<const std::byte> payload, std::string open_step, std::string read_step,
                       SnapshotFailure fail);
  ~SnapshotStreamReader();
  SnapshotStreamReader(const SnapshotStreamReader&) = delete;
  SnapshotStreamReader& operator=(const SnapshotStreamReader&) = delete;

  const std::shared_ptr<columnar::Schema>& schema() const;
  // The next batch, or null at the end.
  std::shared_ptr<columnar::RecordBatch> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rivul::detail
