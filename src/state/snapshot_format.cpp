/*
 * Builds the bytes of a state snapshot as a columnar stream of operator id, key and value rows,
 * and checks the format version of such a stream. SnapshotArrowWriter collects rows through
 * append, closes a batch before a further row would take a key or value column past its byte
 * limit, and in finish adds the metadata and writes all batches out. Its builders allocate from
 * BudgetArrowMemoryPool, which charges the memory budget before it allocates. The pool reports a
 * refused charge as a Status; the writer turns failed Statuses into std::runtime_error.
 */
#include "state/snapshot_format.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "state/snapshot_stream.h"

namespace rivul {

namespace {

[[noreturn]] void throw_writer(std::string_view context, const columnar::Status& st) {
  throw std::runtime_error("SnapshotArrowWriter " + std::string(context) + ": " + st.ToString());
}

void check_format(const columnar::Status& st, std::string_view context) {
  if (!st.ok()) throw_writer(context, st);
}

}  // namespace

const std::shared_ptr<columnar::Schema>& snapshot_schema() {
  // Built once on first use and then shared. The field order must match the array order in
  // close_batch, and no column may hold nulls.
  static const std::shared_ptr<columnar::Schema> schema = columnar::schema({
      columnar::field("op_id", columnar::uint64(), false),
      columnar::field("key_bytes", columnar::binary(), false),
      columnar::field("value_bytes", columnar::binary(), false),
  });
  return schema;
}

void verify_snapshot_format_version(const std::shared_ptr<const columnar::KeyValueMetadata>& metadata,
                                    std::string_view context) {
  // A stream without metadata or without the version key passes; only a version that is present is
  // judged.
  if (!metadata) return;
  const int index = metadata->FindKey(kSnapshotFormatVersionKey);
  if (index < 0) return;
  const std::string& value = metadata->value(index);
  // Nine digits at most keep stoul below from overflowing even where unsigned long has 32 bits:
  // 999999999 fits, and a tenth digit is refused as not plain.
  bool plain = !value.empty() && value.size() <= 9;
  for (char c : value) plain = plain && c >= '0' && c <= '9';
  if (!plain)
    throw std::runtime_error(std::string(context) + ": snapshot format version is not a plain decimal number ('" +
                             value + "'). The stream is corrupt, or was not written by rivul.");
  const unsigned long version = std::stoul(value);
  if (version == 1) return;
  if (version == 0)
    throw std::runtime_error(std::string(context) + ": snapshot declares format version 0, which does not exist.");
  throw std::runtime_error(std::string(context) + ": snapshot is format version " + std::to_string(version) +
                           " but this build reads at most version 1. A newer format differs in a way this reader "
                           "would misread rather than merely miss, so it is refused rather than guessed at. "
                           "Restore with a build that understands it.");
}

// ---------------------------------------------------------------------------
// BudgetArrowMemoryPool

BudgetArrowMemoryPool::BudgetArrowMemoryPool(std::shared_ptr<MemoryBudget> budget, MemoryCategory category)
    : budget_(std::move(budget)), category_(category), inner_(columnar::default_memory_pool()) {}

BudgetArrowMemoryPool::~BudgetArrowMemoryPool() = default;

columnar::Status BudgetArrowMemoryPool::acquire_(int64_t bytes) {
  if (!budget_ || bytes == 0) return columnar::Status::OK();
  try {
    budget_->acquire(static_cast<std::uint64_t>(bytes), category_);
  } catch (const MemoryLimitExceeded& e) {
    // The pool reports failure by Status, so the budget's exception is turned into one here and
    // does not pass through the columnar code.
    return columnar::Status::OutOfMemory(e.what());
  }
  return columnar::Status::OK();
}

void BudgetArrowMemoryPool::release_(int64_t bytes) {
  if (budget_ && bytes > 0) budget_->release(static_cast<std::uint64_t>(bytes), category_);
}

columnar::Status BudgetArrowMemoryPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  if (size < 0) return columnar::Status::Invalid("negative allocation size");
  // Charged first, so that a refused budget stops the allocation before any memory is taken; if
  // the allocation itself fails, the charge is given back.
  RIVUL_COLUMNAR_RETURN_NOT_OK(acquire_(size));
  columnar::Status st = inner_.Allocate(size, alignment, out);
  if (!st.ok()) release_(size);
  if (st.ok()) detail::advise_huge_pages(*out, static_cast<std::size_t>(size));
  return st;
}

columnar::Status BudgetArrowMemoryPool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                                                   uint8_t** ptr) {
  if (old_size < 0 || new_size < 0) return columnar::Status::Invalid("negative allocation size");
  if (new_size > old_size) {
    // Old and new block exist side by side while the block moves.
    RIVUL_COLUMNAR_RETURN_NOT_OK(acquire_(new_size));
    columnar::Status st = inner_.Reallocate(old_size, new_size, alignment, ptr);
    // On success the old block is gone and only the new charge stays; on failure the old block
    // stays and the new charge goes. Growing 100 to 160 bytes charges up to 260 and ends at 160,
    // or at 100 after a failure.
    release_(st.ok() ? old_size : new_size);
    if (st.ok()) detail::advise_huge_pages(*ptr, static_cast<std::size_t>(new_size));
    return st;
  }
  columnar::Status st = inner_.Reallocate(old_size, new_size, alignment, ptr);
  // Shrinking needs no new charge: going from 160 to 100 gives back 60, and only once it has
  // worked. Equal sizes come here too and give back 0.
  if (st.ok()) release_(old_size - new_size);
  return st;
}

void BudgetArrowMemoryPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  inner_.Free(buffer, size, alignment);
  // The size passed in must be the one charged for the block, or the budget's count drifts.
  release_(size);
}

int64_t BudgetArrowMemoryPool::bytes_allocated() const { return inner_.bytes_allocated(); }
int64_t BudgetArrowMemoryPool::max_memory() const { return inner_.max_memory(); }
int64_t BudgetArrowMemoryPool::total_bytes_allocated() const { return inner_.total_bytes_allocated(); }
int64_t BudgetArrowMemoryPool::num_allocations() const { return inner_.num_allocations(); }
std::string BudgetArrowMemoryPool::backend_name() const { return "budget/" + inner_.backend_name(); }

// ---------------------------------------------------------------------------
// SnapshotArrowWriter

struct SnapshotArrowWriter::Impl {
  Impl(std::shared_ptr<MemoryBudget> b, int64_t max_bytes)
      : budget(std::move(b)),
        pool(budget, MemoryCategory::Checkpoint),
        op_ids(&pool),
        keys(&pool),
        values(&pool),
        max_column_bytes(max_bytes) {}

  std::shared_ptr<MemoryBudget> budget;
  // Declared before the builders and batches, so it is destroyed after them and can still take
  // back their buffers. It must also follow budget, which its constructor argument reads.
  BudgetArrowMemoryPool pool;
  columnar::UInt64Builder op_ids;
  columnar::BinaryBuilder keys;
  columnar::BinaryBuilder values;
  std::uint64_t rows = 0;
  // Batches already closed because a binary column reached its limit.
  int64_t max_column_bytes;
  columnar::RecordBatchVector batches;
  int64_t batch_rows = 0;

  void close_batch() {
    std::shared_ptr<columnar::Array> op_array, key_array, value_array;
    // Finishing hands over the collected rows; append then fills the same builders again for the
    // next batch.
    check_format(op_ids.Finish(&op_array), "finish (op)");
    check_format(keys.Finish(&key_array), "finish (key)");
    check_format(values.Finish(&value_array), "finish (value)");
    batches.push_back(columnar::RecordBatch::Make(snapshot_schema(), batch_rows,
                                                  {std::move(op_array), std::move(key_array), std::move(value_array)}));
    batch_rows = 0;
  }
};

SnapshotArrowWriter::SnapshotArrowWriter(std::size_t row_hint, std::shared_ptr<MemoryBudget> budget,
                                         int64_t max_column_bytes)
    : impl_(std::make_unique<Impl>(std::move(budget), max_column_bytes)) {
  if (row_hint > 0) {
    const auto n = static_cast<int64_t>(row_hint);
    check_format(impl_->op_ids.Reserve(n), "ctor (reserve op)");
    check_format(impl_->keys.Reserve(n), "ctor (reserve key)");
    check_format(impl_->values.Reserve(n), "ctor (reserve val)");
  }
}

SnapshotArrowWriter::~SnapshotArrowWriter() = default;

void SnapshotArrowWriter::reserve(std::size_t rows, std::size_t key_bytes, std::size_t value_bytes) {
  Impl& m = *impl_;
  const auto capped = [&](std::size_t n) {
    // Clamped to the signed range first, so the cast cannot turn negative, then to the column
    // limit, past which append starts a new batch.
    return std::min(static_cast<int64_t>(std::min<std::size_t>(n, INT64_MAX)), m.max_column_bytes);
  };
  const auto n = static_cast<int64_t>(std::min<std::size_t>(rows, INT64_MAX));
  check_format(m.op_ids.Reserve(n), "reserve (op)");
  check_format(m.keys.Reserve(n), "reserve (key)");
  check_format(m.values.Reserve(n), "reserve (val)");
  check_format(m.keys.ReserveData(capped(key_bytes)), "reserve (key data)");
  check_format(m.values.ReserveData(capped(value_bytes)), "reserve (value data)");
}

void SnapshotArrowWriter::append(std::uint64_t op_id, std::string_view key, std::string_view value) {
  Impl& m = *impl_;
  // Checked before the first Append, so a row never splits over two batches. With a limit of 100
  // and 90 key bytes held, a key of 20 closes the batch, while a key of 10 still fits. A single
  // row above the limit gets a batch of its own, as an empty batch is not closed here.
  if (m.batch_rows > 0 &&
      (m.keys.value_data_length() + static_cast<int64_t>(key.size()) > m.max_column_bytes ||
       m.values.value_data_length() + static_cast<int64_t>(value.size()) > m.max_column_bytes)) {
    m.close_batch();
  }
  check_format(m.op_ids.Append(op_id), "append (op)");
  check_format(m.keys.Append(key), "append (key)");
  check_format(m.values.Append(value), "append (value)");
  ++m.rows;
  ++m.batch_rows;
}

std::vector<std::byte> SnapshotArrowWriter::finish(const StateVersionMap& versions,
                                                   const StateFingerprintMap& fingerprints) {
  Impl& m = *impl_;
  // The last (or only) batch; a writer without rows still writes one.
  if (m.batch_rows > 0 || m.batches.empty()) m.close_batch();

  auto metadata = std::make_shared<columnar::KeyValueMetadata>();
  // This value must stay one that verify_snapshot_format_version accepts. The two keys below are
  // written only for non-empty maps.
  metadata->Append(std::string(kSnapshotFormatVersionKey), "1");
  if (!versions.empty()) metadata->Append(std::string(kSnapshotStateVersionsKey), versions.pack());
  if (!fingerprints.empty()) metadata->Append(std::string(kSnapshotStateFingerprintsKey), fingerprints.pack());
  const auto schema = snapshot_schema()->WithMetadata(std::move(metadata));

  // The stream is written straight into the result; its memory is charged
  // while the writer builds it.
  std::vector<std::byte> out;
  MemoryReservation out_charge(m.budget, MemoryCategory::Checkpoint, 0);
  const detail::SnapshotGrowth grow = [&](std::size_t capacity) -> columnar::Status {
    if (!m.budget) return columnar::Status::OK();
    try {
      // capacity is the whole size wanted, so the reservation is resized to it rather than
      // increased by it.
      out_charge.resize(capacity);
    } catch (const MemoryLimitExceeded& e) {
      return columnar::Status::OutOfMemory(e.what());
    }
    return columnar::Status::OK();
  };
  detail::write_snapshot_stream("finish", schema, m.batches, out, grow,
                                [](std::string_view context, const columnar::Status& st) { throw_writer(context, st); });
  // The batches are dropped only now, since the stream writer above reads them.
  m.batches.clear();
  return out;
}

}  // namespace rivul
