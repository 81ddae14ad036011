#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/memory_pool.h"
#include "memory/memory_budget.h"
#include "state/schema_version.h"

namespace rivul {

namespace columnar {
class KeyValueMetadata;
class Schema;
}  // namespace columnar

// The snapshot stream: an Arrow IPC stream of (op_id uint64, key_bytes binary,
// value_bytes binary) rows, none nullable, whose schema metadata carries
// "rivul.format_version" and, when not empty, the packed state versions and
// fingerprints.
inline constexpr std::string_view kSnapshotFormatVersionKey = "rivul.format_version";
inline constexpr std::string_view kSnapshotStateVersionsKey = "rivul.state_versions";
inline constexpr std::string_view kSnapshotStateFingerprintsKey = "rivul.state_fingerprints";

// The bare snapshot schema without metadata, built once per process.
const std::shared_ptr<columnar::Schema>& snapshot_schema();

// Accepts a stream without metadata or without a version; refuses anything
// but version 1, with a message that begins with `context`.
void verify_snapshot_format_version(const std::shared_ptr<const columnar::KeyValueMetadata>& metadata,
                                    std::string_view context);

// Charges every allocation to a budget category before making it; a refusal
// becomes an out-of-memory status carrying the budget's message. Without a
// budget it charges nothing. Large blocks are advised huge pages (see
// detail::advise_huge_pages).
class BudgetArrowMemoryPool final : public columnar::MemoryPool {
 public:
  BudgetArrowMemoryPool(std::shared_ptr<MemoryBudget> budget, MemoryCategory category);
  ~BudgetArrowMemoryPool() override;

  columnar::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  columnar::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  int64_t bytes_allocated() const override;
  int64_t max_memory() const override;
  int64_t total_bytes_allocated() const override;
  int64_t num_allocations() const override;
  std::string backend_name() const override;

  using columnar::MemoryPool::Allocate;
  using columnar::MemoryPool::Free;
  using columnar::MemoryPool::Reallocate;

 private:
  columnar::Status acquire_(int64_t bytes);
  void release_(int64_t bytes);

  std::shared_ptr<MemoryBudget> budget_;
  MemoryCategory category_;
  columnar::ProxyMemoryPool inner_;
};

// Builds one snapshot stream: construct, append rows, finish once. Rows go
// into one batch; a batch is closed early, and a new one begun, when a binary
// column would outgrow what 32-bit offsets address, so any amount of state can
// be written.
class SnapshotArrowWriter {
 public:
  // The most bytes the keys (or values) of one batch may hold.
  static constexpr int64_t kMaxBinaryColumnBytes = std::numeric_limits<int32_t>::max();

  SnapshotArrowWriter(std::size_t row_hint, std::shared_ptr<MemoryBudget> budget,
                      int64_t max_column_bytes = kMaxBinaryColumnBytes);
  ~SnapshotArrowWriter();
  SnapshotArrowWriter(const SnapshotArrowWriter&) = delete;
  SnapshotArrowWriter& operator=(const SnapshotArrowWriter&) = delete;

  // Room for this many rows, key bytes and value bytes, so that appending
  // them does not regrow (and copy) the columns.
  void reserve(std::size_t rows, std::size_t key_bytes, std::size_t value_bytes);
  void append(std::uint64_t op_id, std::string_view key, std::string_view value);
  std::vector<std::byte> finish(const StateVersionMap& versions, const StateFingerprintMap& fingerprints);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rivul
