/*
 * Wraps an inner state backend and logs the changes made to it, so that a checkpoint needs only an
 * older full snapshot of the inner backend, the materialization, plus the rows changed since. A
 * write goes to the inner backend and then into log_. capture freezes the log and encodes it with
 * the materialization into a blob, which persist writes out; once the log has grown past a
 * threshold, capture first has materialize_ take a new inner snapshot. restore loads the
 * materializations and replays the logged rows over them. checkpoint_mu_ puts captures and
 * restores in sequence and is taken before mu_, which guards the log, the staged rows and the
 * handles.
 */
#include "state/changelog_state_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "core/codec.h"
#include "core/durable_file_write.h"
#include "metrics/elapsed.h"
#include "metrics/state_metrics.h"
#include "state/checkpoint_integrity.h"
#include "state/in_memory_state_backend.h"
#include "state/restore_discards.h"
#include "state/snapshot_format.h"
#include "state/snapshot_stream.h"

namespace rivul {

namespace {

using detail::bytes_of;
using detail::chars;

namespace fs = std::filesystem;
using Bytes = StateBackend::Bytes;

constexpr std::string_view kChangelogMetricLabel = "changelog";
// Marks a frame of several blobs; split_blobs takes input that does not start with these bytes as
// a single blob.
constexpr char kFrameMagic[4] = {'R', 'V', 'M', 'B'};

[[noreturn]] void throw_changelog_arrow(std::string_view step, const columnar::Status& st) {
  throw std::runtime_error("ChangelogStateBackend " + std::string(step) + ": " + st.ToString());
}

void check(const columnar::Status& st, std::string_view step) {
  if (!st.ok()) throw_changelog_arrow(step, st);
}

// The form in which the shared snapshot reader and writer take their error handler. It throws, so
// an error of theirs carries this backend's name.
const detail::SnapshotFailure& changelog_arrow_failure() {
  static const detail::SnapshotFailure fail = [](std::string_view step, const columnar::Status& st) {
    throw_changelog_arrow(step, st);
  };
  return fail;
}

[[noreturn]] void restore_error(const std::string& text) {
  throw std::runtime_error("ChangelogStateBackend restore: " + text);
}

// encode_ fills the columns and restore casts them by position, so their order and types must stay
// the same in all three places.
const std::shared_ptr<columnar::Schema>& changelog_schema() {
  static const std::shared_ptr<columnar::Schema> schema = columnar::schema({
      columnar::field("row_kind", columnar::uint8(), false),
      columnar::field("op_id", columnar::uint64(), false),
      columnar::field("key_bytes", columnar::binary(), false),
      columnar::field("value_bytes", columnar::binary(), false),
  });
  return schema;
}

// Puts the operator id, most significant byte first, before the key: operator 258 gives six zero
// bytes, then 1 and 2. The fixed width lets op_of and substr(8) take the two apart whatever bytes
// the key holds.
std::string index_key(OperatorId op, std::string_view key) {
  std::string out(8 + key.size(), '\0');
  const std::uint64_t v = op.value();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  std::memcpy(out.data() + 8, key.data(), key.size());
  return out;
}

std::uint64_t op_of(std::string_view index) {
  std::uint64_t v = 0;
  // Without the unsigned cast a byte of 128 or more could be sign-extended and set all the higher
  // bits.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(index[i]);
  return v;
}

// The fixed overhead lets a log of many tiny entries reach the materialization threshold too.
std::uint64_t accounted(std::size_t key_size, std::size_t value_size) {
  return key_size + value_size + ChangelogStateBackend::kLogEntryOverhead;
}

// The versions and fingerprints a blob or snapshot carries, into whichever of
// the two is still empty.
void read_versions_and_fingerprints(const std::shared_ptr<const columnar::KeyValueMetadata>& metadata,
                                    std::optional<StateVersionMap>& versions,
                                    std::optional<StateFingerprintMap>& fingerprints) {
  if (!metadata) return;
  if (const int i = metadata->FindKey(kSnapshotStateVersionsKey); i >= 0 && !versions)
    versions = StateVersionMap::unpack(metadata->value(i));
  if (const int i = metadata->FindKey(kSnapshotStateFingerprintsKey); i >= 0 && !fingerprints)
    fingerprints = StateFingerprintMap::unpack(metadata->value(i));
}

// The blobs of a restore input: views of a frame's blobs, or the whole input.
std::vector<std::span<const std::byte>> split_blobs(std::span<const std::byte> bytes) {
  // The spans point into the input, which must outlive them.
  std::vector<std::span<const std::byte>> blobs;
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kFrameMagic, 4) != 0) {
    blobs.push_back(bytes);
    return blobs;
  }
  if (bytes.size() < 8) restore_error("truncated multi-blob frame");
  const std::uint32_t n = detail::read_u32_le(bytes.data() + 4);
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Written as a subtraction because `at` never passes the size, whereas adding a length read
    // from the input to `at` could overflow where size_t is 32 bits.
    if (bytes.size() - at < 4) restore_error("truncated multi-blob frame");
    const std::size_t length = detail::read_u32_le(bytes.data() + at);
    at += 4;
    if (bytes.size() - at < length) restore_error("truncated multi-blob payload");
    blobs.push_back(bytes.subspan(at, length));
    at += length;
  }
  return blobs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Materialization stores

ExternalMaterializationStore::~ExternalMaterializationStore() = default;

FileMaterializationStore::FileMaterializationStore(const fs::path& dir) : dir_(dir) {
  std::error_code ec;
  state::create_directories_durably(dir_, ec);
}

std::string FileMaterializationStore::write(CheckpointId checkpoint, std::span<const std::byte> bytes) {
  // A blob already persisted may name the file of this id (a restore
  // materializes under the id it restored): that file stays as it is.
  const std::string stem = "mat-" + std::to_string(checkpoint.value());
  fs::path path = dir_ / (stem + ".bin");
  std::error_code ec;
  // Tries mat-7.bin, mat-7-1.bin, mat-7-2.bin and so on for id 7. A failed lookup also enters the
  // loop, so that it throws instead of passing for a free name.
  for (std::uint64_t n = 1; fs::exists(path, ec) || ec; ++n) {
    if (ec) throw std::runtime_error("FileMaterializationStore::write: cannot inspect " + path.native() + ": " + ec.message());
    path = dir_ / (stem + "-" + std::to_string(n) + ".bin");
  }
  fs::path temporary = path;
  // The counter gives concurrent writes through this store different temporary names. Only
  // uniqueness matters, so relaxed order is enough.
  temporary += ".part." + std::to_string(part_counter_.fetch_add(1, std::memory_order_relaxed));
  state::detail::write_fsync_rename(path, temporary, bytes.data(), bytes.size());
  // The sidecar publishes the file, and lets a restore tell a damaged one.
  state::write_checkpoint_meta(path, checkpoint.value(), bytes.data(), bytes.size());
  // The handle is the path itself and ends up inside blobs, so files moved elsewhere can no longer
  // be found through them.
  return path.native();
}

std::vector<std::byte> FileMaterializationStore::read(const std::string& handle) {
  std::optional<std::vector<std::byte>> bytes;
  try {
    // An integrity error keeps its type, so a caller can tell a damaged file from one that could
    // not be opened; other runtime errors become the message below.
    bytes = state::read_verified_payload(handle);
  } catch (const state::CheckpointIntegrityError&) {
    throw;
  } catch (const std::runtime_error&) {
  }
  if (!bytes) throw std::runtime_error("FileMaterializationStore::read: open failed for " + handle);
  return std::move(*bytes);
}

void FileMaterializationStore::erase(const std::string& handle) {
  // Unpublished first, so that an interrupted erase leaves no sidecar
  // without its file.
  (void)state::remove_file_durably(handle + ".meta");
  (void)state::remove_file_durably(handle);
}

std::string FileMaterializationStore::description() const { return "file://" + dir_.native(); }

// ---------------------------------------------------------------------------
// ChangelogStateBackend

// What one blob holds, read out of the frozen log and encoded.
struct ChangelogStateBackend::BlobRows {
  // Keys and values one after the other in `bytes`: one append per key and
  // value, not an allocation.
  struct Row {
    std::uint64_t op;
    // Both ends are offsets into `bytes`, and a key starts where the row before it ended. Putting
    // ab = xyz and then erasing c gives the ends 2 and 5, then 6 and 6. Rows can therefore only be
    // read from the first onwards.
    std::size_t key_end;
    std::size_t value_end;
    bool erased;
  };
  std::uint8_t materialization_kind = kInBlobMaterialization;
  std::string handle;
  // Shared with the backend instead of copied; null while there has been no materialization.
  std::shared_ptr<const Bytes> materialization;
  std::vector<Row> rows;
  std::string bytes;
  StateVersionMap versions;
  StateFingerprintMap fingerprints;

  void add(std::uint64_t op, std::string_view key, std::string_view value, bool erased) {
    bytes.append(key);
    const std::size_t key_end = bytes.size();
    bytes.append(value);
    rows.push_back(Row{op, key_end, bytes.size(), erased});
  }
};

ChangelogStateBackend::ChangelogStateBackend() : ChangelogStateBackend(std::make_shared<InMemoryStateBackend>()) {}

ChangelogStateBackend::ChangelogStateBackend(std::shared_ptr<StateBackend> inner,
                                             std::shared_ptr<ExternalMaterializationStore> store)
    : inner_(std::move(inner)), store_(std::move(store)) {
  if (!inner_) throw std::runtime_error("ChangelogStateBackend: inner must not be null");
  // A blob captured before any restore or set_state_versions then still carries the versions the
  // inner backend came with.
  versions_ = inner_->restored_state_versions();
}

ChangelogStateBackend::~ChangelogStateBackend() = default;

void ChangelogStateBackend::set_blob_dir(fs::path dir) { blob_dir_ = std::move(dir); }

void ChangelogStateBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  log_change_(op, key, value, false);
}

// An erase is logged as a row of its own: the materialization may still hold the key, and a
// restore has to take it away again.
void ChangelogStateBackend::erase(OperatorId op, std::string_view key) { log_change_(op, key, {}, true); }

void ChangelogStateBackend::log_change_(OperatorId op, std::string_view key, std::string_view value, bool erased) {
  std::string ik = index_key(op, key);
  // While an operator's rows are staged for a checkpoint not taken yet, the
  // value a pair had before its first change since is kept with them.
  std::optional<std::optional<Bytes>> prior;
  // The counter spares a write the extra lock and the read of the old value while nothing is
  // staged.
  if (staged_count_.load(std::memory_order_acquire) > 0) {
    bool needed;
    {
      std::lock_guard lock(mu_);
      needed = needs_prior_locked_(ik);
    }
    // Read before the inner backend changes, or the old value would be gone. The outer optional
    // says whether a value is needed at all, the inner one whether the pair existed.
    if (needed) prior = inner_->get(op, key);
  }
  // The inner backend changes before the log. The other way round, materialize_ could set the log
  // entry aside and take its snapshot before the change arrived, and the change would be in
  // neither.
  if (erased)
    inner_->erase(op, key);
  else
    inner_->put(op, key, value);
  const auto lock = detail::lock_trying_first(mu_);
  if (prior) {
    // try_emplace leaves a key that is already staged alone, so the value at the time of staging
    // survives however often the pair changes later. A pair that did not exist is stored without a
    // value and encoded as an erase.
    for (auto& [checkpoint, ops] : staged_)
      if (auto it = ops.find(op.value()); it != ops.end()) it->second.try_emplace(std::string(key), *prior);
  }
  log_locked_(std::move(ik), value, erased);
}

// True when some checkpoint has staged this operator but holds no row for the key yet. The caller
// holds mu_.
bool ChangelogStateBackend::needs_prior_locked_(const std::string& ik) const {
  const std::uint64_t op = op_of(ik);
  const std::string_view key = std::string_view(ik).substr(8);
  for (const auto& [checkpoint, ops] : staged_) {
    const auto it = ops.find(op);
    if (it != ops.end() && it->second.find(key) == it->second.end()) return true;
  }
  return false;
}

// Keeps one entry per pair, the latest change, at the position of its first. The caller holds mu_.
void ChangelogStateBackend::log_locked_(std::string ik, std::string_view value, bool erased) {
  const std::size_t key_size = ik.size() - 8;
  auto it = log_.find(ik);
  if (it != log_.end()) {
    // The old value's share is taken off before it is overwritten: replacing 100 bytes by 40
    // lowers the total by 60. The eight bytes of the operator id are not counted.
    log_bytes_ -= accounted(key_size, it->second.value.size());
    auto& entry = it.value();
    entry.value.assign(reinterpret_cast<const std::byte*>(value.data()),
                       reinterpret_cast<const std::byte*>(value.data()) + value.size());
    entry.erased = erased;
  } else {
    log_.emplace(std::move(ik), LogEntry{bytes_of(value), erased});
  }
  log_bytes_ += accounted(key_size, value.size());
}

// Reads need not look at the log, since a change reaches the inner backend before it is logged.
std::optional<Bytes> ChangelogStateBackend::get(OperatorId op, std::string_view key) const {
  return inner_->get(op, key);
}

void ChangelogStateBackend::scan(OperatorId op, const ScanFn& fn) const { inner_->scan(op, fn); }

// Fixes the operator's logged rows as they are now, for a capture that comes later. A pair with no
// logged row is left to the materialization; if it changes before the capture, log_change_ adds
// its old value here, because a materialization taken by that capture would already hold the new
// one.
void ChangelogStateBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  std::lock_guard lock(mu_);
  StagedRows rows;
  const auto add = [&](const Log& log) {
    for (const auto& [ik, entry] : log.values_container()) {
      if (op_of(ik) != op.value()) continue;
      std::optional<Bytes> value;
      if (!entry.erased) value = entry.value;
      rows.insert_or_assign(ik.substr(8), std::move(value));
    }
  };
  // Oldest to newest, so that a later change replaces an earlier one. Segments set aside count as
  // well: this can run while materialize_ waits for the inner snapshot.
  for (const auto& segment : setting_aside_) add(*segment);
  for (const auto& segment : frozen_) add(*segment);
  add(log_);
  auto& ops = staged_[checkpoint.value()];
  // The count is of pairs of checkpoint and operator, so staging the same pair again replaces its
  // rows without raising it.
  if (ops.insert_or_assign(op.value(), std::move(rows)).second) staged_count_.fetch_add(1, std::memory_order_release);
}

Snapshot ChangelogStateBackend::snapshot(CheckpointId checkpoint) { return persist(capture(checkpoint)); }

bool ChangelogStateBackend::supports_async_persist() const { return !blob_dir_.empty(); }

// Replaces the log so far by a new snapshot of the inner backend. The caller holds checkpoint_mu_,
// so no capture or restore sees the segments while they are set aside; on failure they are put
// back and the exception goes on.
void ChangelogStateBackend::materialize_(CheckpointId checkpoint, std::size_t logged) {
  // The new log is sized like the one set aside, off the lock: grown from
  // empty, its table and entries would be copied into fresh memory under
  // the lock, once per doubling.
  Log fresh;
  fresh.reserve(logged);
  std::uint64_t aside_bytes = 0;
  {
    std::lock_guard lock(mu_);
    // setting_aside_ is empty here, so the swap leaves frozen_ empty. The live log is added behind
    // the frozen segments because it is newer.
    setting_aside_.swap(frozen_);
    if (!log_.empty()) {
      setting_aside_.push_back(std::make_shared<const Log>(std::move(log_)));
      log_ = std::move(fresh);
    }
    // Counting starts again at zero for the changes made during the snapshot. The old total is
    // remembered so that a failure can add it back.
    aside_bytes = log_bytes_;
    log_bytes_ = 0;
  }
  try {
    // Changes that reach the inner backend while it is snapshotted are both
    // in the materialization and in the new log; replaying them is harmless.
    Snapshot m = inner_->snapshot(checkpoint);
    std::string handle;
    // Written before the lock is taken, so writers are not held up by file work, and before the
    // handle becomes the current one, so no blob can name a file not yet complete.
    if (store_) handle = store_->write(checkpoint, m.bytes);
    // Freed after the lock: the set-aside segments and the previous
    // materialization can be large.
    std::vector<std::shared_ptr<const Log>> set_aside;
    std::shared_ptr<const Bytes> previous = std::make_shared<const Bytes>(std::move(m.bytes));
    std::lock_guard lock(mu_);
    materialized_id_ = m.checkpoint_id;
    // The swap leaves the previous bytes in a local declared before the lock, which is therefore
    // destroyed after it.
    materialized_bytes_.swap(previous);
    materialized_handle_ = handle;
    if (store_) written_handles_.insert(std::move(handle));
    set_aside.swap(setting_aside_);
  } catch (...) {
    std::lock_guard lock(mu_);
    // Put in front, since they are older than anything logged since; a merge that read them later
    // would bring old values back.
    frozen_.insert(frozen_.begin(), setting_aside_.begin(), setting_aside_.end());
    setting_aside_.clear();
    log_bytes_ += aside_bytes;
    throw;
  }
}

// Produces the complete bytes of the checkpoint's blob; persist only has to write them. Writers
// are held up just for the short stretches under mu_, while copying, merging and encoding run
// without it.
CaptureHandle ChangelogStateBackend::capture(CheckpointId checkpoint) {
  std::lock_guard order(checkpoint_mu_);
  const auto start = std::chrono::steady_clock::now();
  bool due;
  std::size_t logged;
  {
    std::lock_guard lock(mu_);
    due = log_bytes_ >= kMaterializeThresholdBytes;
    logged = log_.size();
  }
  // Done before the log is frozen, so that this blob already names the new materialization and
  // carries only the changes logged since.
  if (due) materialize_(checkpoint, logged);

  // The live log's successor, sized off the lock like the log it follows.
  Log fresh;
  {
    std::size_t live = 0;
    {
      std::lock_guard lock(mu_);
      live = log_.size();
    }
    fresh.reserve(live);
  }
  // Read after the lock; the staged rows of this checkpoint and of earlier
  // ones (never captured) leave staged_ and are freed after it too.
  std::vector<std::shared_ptr<const Log>> segments;
  std::map<std::uint64_t, std::map<std::uint64_t, StagedRows>> taken;
  // The buffers are kept from one capture to the next, so their memory is reused. checkpoint_mu_
  // keeps two captures from sharing them.
  if (!capture_rows_) capture_rows_ = std::make_unique<BlobRows>();
  BlobRows& blob = *capture_rows_;
  // Clears the rows on every way out, exceptions included, and lets go of the materialization,
  // which would otherwise stay in memory until the next capture.
  struct Release {
    BlobRows& blob;
    ~Release() {
      blob.rows.clear();
      blob.bytes.clear();
      blob.materialization.reset();
    }
  } release{blob};
  {
    std::lock_guard lock(mu_);
    if (!log_.empty()) {
      // From here on the segment is constant and can be read without the lock, while writers go on
      // in the fresh log. log_bytes_ stays as it is: frozen rows go into each blob until the next
      // materialization and count towards it.
      frozen_.push_back(std::make_shared<const Log>(std::move(log_)));
      log_ = std::move(fresh);
    }
    segments = frozen_;
    // Read under the same lock as the segments. A materialization from one moment with a log from
    // another could miss changes.
    blob.materialization_kind = store_ ? kExternalMaterialization : kInBlobMaterialization;
    blob.handle = materialized_handle_;
    blob.materialization = materialized_bytes_;
    blob.versions = versions_;
    blob.fingerprints = fingerprints_;
    // With rows staged for checkpoints 5, 6 and 8, a capture of 6 takes out 5 and 6 and leaves 8.
    for (auto it = staged_.begin(); it != staged_.end() && it->first <= checkpoint.value();) {
      staged_count_.fetch_sub(it->second.size(), std::memory_order_release);
      // The iterator moves on before its node is extracted, since it could not be advanced
      // afterwards.
      taken.insert(staged_.extract(it++));
    }
    // Keeps the materialization's file referenced until persist has run, so that a purge in
    // between does not delete it.
    if (store_) captured_handles_.emplace(checkpoint.value(), blob.handle);
  }
  // Several segments become one (each pair's latest change, in the order of
  // its first), which then stands in for them: the next capture reads one.
  std::shared_ptr<const Log> merged;
  if (segments.size() > 1) {
    // A copy, because the segments are constant and may be in use elsewhere. Later segments
    // overwrite: a = 1, b = 2 followed by a = 3 and an erase of b leaves a = 3 and b erased.
    auto all = std::make_shared<Log>(*segments.front());
    for (std::size_t i = 1; i < segments.size(); ++i)
      for (const auto& [ik, entry] : segments[i]->values_container()) all->insert_or_assign(ik, entry);
    merged = std::move(all);
    std::lock_guard lock(mu_);
    // Only captures, materializations and restores change frozen_, each
    // under checkpoint_mu_, so it still begins with these segments.
    frozen_.erase(frozen_.begin(), frozen_.begin() + static_cast<std::ptrdiff_t>(segments.size()));
    frozen_.insert(frozen_.begin(), merged);
  } else if (!segments.empty()) {
    merged = segments.front();
  }
  const auto staged = taken.find(checkpoint.value());
  if (merged) {
    for (const auto& [ik, entry] : merged->values_container()) {
      const std::uint64_t op = op_of(ik);
      // A staged operator is written from its staged rows alone. Changes logged after the staging
      // belong to the next checkpoint, which still finds them in frozen_.
      if (staged != taken.end() && staged->second.count(op) != 0) continue;
      blob.add(op, std::string_view(ik).substr(8), entry.erased ? std::string_view() : chars(entry.value), entry.erased);
    }
  }
  if (staged != taken.end()) {
    // A staged pair without a value did not exist at the time of staging and becomes an erase row.
    for (const auto& [op, rows] : staged->second)
      for (const auto& [key, value] : rows.values_container())
        blob.add(op, key, value ? chars(*value) : std::string_view(), !value.has_value());
  }
  Bytes bytes;
  try {
    bytes = encode_(blob);
  } catch (...) {
    // No persist will follow, so the reference has to go here or it would keep the file from being
    // removed. The changes themselves stay in frozen_ for the next capture.
    if (store_) {
      std::lock_guard lock(mu_);
      if (auto it = captured_handles_.find(checkpoint.value()); it != captured_handles_.end())
        captured_handles_.erase(it);
    }
    throw;
  }
  last_snapshot_bytes_.store(bytes.size(), std::memory_order_relaxed);
  metrics::state::snapshot_completed(kChangelogMetricLabel, bytes.size(), metrics::elapsed_ns(start));
  return CaptureHandle{checkpoint, std::move(bytes)};
}

// Writes the materialization as the first row and the logged changes after it. Errors of the
// builders throw with the step named.
Bytes ChangelogStateBackend::encode_(const BlobRows& blob) const {
  // Its materialization row alone is as large as the state.
  BudgetArrowMemoryPool budget_pool(nullptr, MemoryCategory::Checkpoint);
  columnar::MemoryPool* pool = &budget_pool;
  columnar::UInt8Builder kinds(pool);
  columnar::UInt64Builder ops(pool);
  columnar::BinaryBuilder keys(pool);
  columnar::BinaryBuilder values(pool);
  // One more than the changes: the materialization row is written even when there is none yet,
  // because restore refuses a blob without it.
  const auto rows = static_cast<int64_t>(blob.rows.size() + 1);
  check(kinds.Reserve(rows), "snapshot (reserve kind)");
  check(ops.Reserve(rows), "snapshot (reserve op)");
  check(keys.Reserve(rows), "snapshot (reserve key)");
  check(values.Reserve(rows), "snapshot (reserve val)");
  // The data columns sized once: grown from empty they would be copied
  // into fresh memory at each doubling, and freed small page by small page.
  std::size_t key_bytes = 0;
  // Adds up the key lengths, each from the end of the previous row's value. Rows ending at 2 and
  // 5, then 6 and 6, have 2 + 1 = 3 key bytes, which leaves 6 - 3 = 3 for the values.
  for (std::size_t i = 0, begin = 0; i < blob.rows.size(); begin = blob.rows[i++].value_end)
    key_bytes += blob.rows[i].key_end - begin;
  const std::size_t mat_bytes = blob.materialization_kind == kExternalMaterialization ? blob.handle.size()
                                : blob.materialization                             ? blob.materialization->size()
                                                                                   : 0;
  const std::size_t value_bytes = mat_bytes + (blob.bytes.size() - key_bytes);
  // The data is reserved ahead only for a size that one binary column can hold.
  if (value_bytes <= SnapshotArrowWriter::kMaxBinaryColumnBytes) {
    check(keys.ReserveData(static_cast<int64_t>(key_bytes)), "snapshot (reserve key data)");
    check(values.ReserveData(static_cast<int64_t>(value_bytes)), "snapshot (reserve value data)");
  }

  check(kinds.Append(blob.materialization_kind), "snapshot (append kind/mat)");
  // The operator and key of this row carry nothing; restore looks at its kind and value only.
  check(ops.Append(0), "snapshot (append op/mat)");
  check(keys.Append(std::string_view()), "snapshot (append key/mat)");
  if (blob.materialization_kind == kExternalMaterialization)
    check(values.Append(std::string_view(blob.handle)), "snapshot (append mat handle)");
  else
    check(values.Append(blob.materialization ? chars(*blob.materialization) : std::string_view()),
          "snapshot (append mat bytes)");

  const std::string_view all(blob.bytes);
  std::size_t begin = 0;
  for (const auto& row : blob.rows) {
    // The kind is what tells an erase from a put of an empty value, as both have an empty value
    // column.
    check(kinds.Append(row.erased ? kEraseRow : kPutRow), "snapshot (append kind/log)");
    check(ops.Append(row.op), "snapshot (append op/log)");
    check(keys.Append(all.substr(begin, row.key_end - begin)), "snapshot (append key/log)");
    if (row.erased)
      check(values.Append(std::string_view()), "snapshot (append val/erase)");
    else
      check(values.Append(all.substr(row.key_end, row.value_end - row.key_end)), "snapshot (append val/put)");
    begin = row.value_end;
  }

  std::shared_ptr<columnar::Array> kind_array, op_array, key_array, value_array;
  check(kinds.Finish(&kind_array), "snapshot (finish kind)");
  check(ops.Finish(&op_array), "snapshot (finish op)");
  check(keys.Finish(&key_array), "snapshot (finish key)");
  check(values.Finish(&value_array), "snapshot (finish val)");
  const columnar::RecordBatchVector batches{columnar::RecordBatch::Make(
      changelog_schema(), rows, {std::move(kind_array), std::move(op_array), std::move(key_array), std::move(value_array)})};
  // The versions and fingerprints at the checkpoint travel in the blob, so
  // that a restore has them whether or not a materialization does.
  auto metadata = std::make_shared<columnar::KeyValueMetadata>();
  metadata->Append(std::string(kSnapshotFormatVersionKey), "1");
  metadata->Append(std::string(kSnapshotStateVersionsKey), blob.versions.pack());
  metadata->Append(std::string(kSnapshotStateFingerprintsKey), blob.fingerprints.pack());
  Bytes out;
  detail::write_snapshot_stream("snapshot", changelog_schema()->WithMetadata(std::move(metadata)), batches, out, nullptr,
                                changelog_arrow_failure());
  return out;
}

// Without a blob directory nothing is written, and the bytes in the returned snapshot are the only
// copy. The temporary name carries a counter, so two writers of one checkpoint do not share a
// file.
Snapshot ChangelogStateBackend::persist(CaptureHandle handle) {
  if (!blob_dir_.empty()) {
    std::error_code ec;
    state::create_directories_durably(blob_dir_, ec);
    const fs::path target = blob_path_for(handle.checkpoint_id);
    fs::path temporary = target;
    temporary += ".part." + std::to_string(part_counter_.fetch_add(1, std::memory_order_relaxed));
    state::detail::write_fsync_rename(target, temporary, handle.bytes.data(), handle.bytes.size());
    // The sidecar comes after the blob, so that it does not describe a file that is not there yet.
    state::write_checkpoint_meta(target, handle.checkpoint_id.value(), handle.bytes.data(), handle.bytes.size());
  }
  if (store_) {
    std::lock_guard lock(mu_);
    if (auto it = captured_handles_.find(handle.checkpoint_id.value()); it != captured_handles_.end()) {
      // The handle passes from the captured to the persisted ones under one lock, so a purge finds
      // it in one of the two at any moment. Without a blob directory it is dropped, as
      // purge_checkpoint then removes no materialization.
      if (!blob_dir_.empty()) blob_handles_[it->first] = it->second;
      captured_handles_.erase(it);
    }
  }
  return Snapshot{handle.checkpoint_id, std::move(handle.bytes)};
}

void ChangelogStateBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  std::lock_guard order(checkpoint_mu_);
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // The log describes the state being replaced; left in place, it would enter the next blob and
    // overwrite the restored values. No segments are set aside at this point because
    // checkpoint_mu_ is held.
    log_.clear();
    frozen_.clear();
    log_bytes_ = 0;
    staged_.clear();
    staged_count_.store(0, std::memory_order_release);
  }
  // An empty snapshot ends here: the log is gone, while the inner backend, the versions and the
  // materialization stay as they were.
  if (snapshot.bytes.empty()) {
    metrics::state::restore_completed(kChangelogMetricLabel, metrics::elapsed_ns(start));
    return;
  }

  // Every blob is read and checked before the inner backend changes.
  struct Change {
    bool erased;
    std::uint64_t op;
    std::string key;
    std::string value;
  };
  std::vector<Snapshot> materializations;
  std::vector<Change> changes;
  // The versions and fingerprints of the first blob that carries them (as a
  // merge of snapshots keeps the first payload's).
  std::optional<StateVersionMap> versions;
  std::optional<StateFingerprintMap> fingerprints;
  for (const std::span<const std::byte> blob : split_blobs(snapshot.bytes)) {
    detail::SnapshotStreamReader reader(blob, "restore (open reader)", "restore (read batch)", changelog_arrow_failure());
    verify_snapshot_format_version(reader.schema()->metadata(), "ChangelogStateBackend restore");
    if (!reader.schema()->Equals(*changelog_schema(), false))
      restore_error("snapshot schema mismatch - got " + reader.schema()->ToString());
    if (!versions) read_versions_and_fingerprints(reader.schema()->metadata(), versions, fingerprints);
    bool materialization_row = false;
    while (auto batch = reader.next()) {
      const auto& kinds = static_cast<const columnar::UInt8Array&>(*batch->column(0));
      const auto& ops = static_cast<const columnar::UInt64Array&>(*batch->column(1));
      const auto& keys = static_cast<const columnar::BinaryArray&>(*batch->column(2));
      const auto& values = static_cast<const columnar::BinaryArray&>(*batch->column(3));
      for (int64_t i = 0; i < batch->num_rows(); ++i) {
        const std::uint8_t kind = kinds.Value(i);
        const std::string_view value = values.GetView(i);
        if (kind == kExternalMaterialization) {
          // The kind must fit the way this backend is set up: a handle can be read only through a
          // store, and blobs written later would otherwise be of the other kind.
          if (!store_)
            restore_error(
                "snapshot carries an external handle (row_kind=3) but no ExternalMaterializationStore is configured.");
          materialization_row = true;
          // An empty value means that the checkpoint was taken before any materialization, so its
          // logged rows are all there is.
          if (!value.empty()) materializations.push_back(Snapshot{snapshot.checkpoint_id, store_->read(std::string(value))});
        } else if (kind == kInBlobMaterialization) {
          if (store_)
            restore_error(
                "snapshot is in-blob (row_kind=0) but this backend has an external materialization store; modes must "
                "match the producing backend.");
          materialization_row = true;
          if (!value.empty()) materializations.push_back(Snapshot{snapshot.checkpoint_id, bytes_of(value)});
        } else {
          // Copied, because the views point into a batch that is gone when the next one is read.
          // Changes keep their order within a blob and across blobs.
          changes.push_back({kind == kEraseRow, ops.Value(i), std::string(keys.GetView(i)), std::string(value)});
        }
      }
    }
    // A flag of its own is needed, since a row with an empty value is valid but adds nothing to
    // `materializations`.
    if (!materialization_row) restore_error("blob contained no materialization row (row_kind 0/3). Snapshot is malformed.");
  }

  // What the inner backend holds once it restored the materializations: the
  // versions and fingerprints of the first (a snapshot leaves out empty
  // ones). Blobs written before they carried their own go by those.
  std::optional<StateFingerprintMap> restored_fingerprints;
  if (!materializations.empty()) {
    std::optional<StateVersionMap> v;
    // Opened for its schema metadata only; the rows are read by the inner backend's own restore.
    detail::SnapshotStreamReader reader(materializations.front().bytes, "restore (open reader)", "restore (read batch)",
                                        changelog_arrow_failure());
    read_versions_and_fingerprints(reader.schema()->metadata(), v, restored_fingerprints);
    if (!restored_fingerprints) restored_fingerprints.emplace();
    if (!versions) versions = v.value_or(StateVersionMap());
    if (!fingerprints) fingerprints = restored_fingerprints;
  }

  // The materializations go in first, as the logged changes are newer and have to overwrite them.
  if (!materializations.empty()) inner_->restore(inner_->combine_snapshots(std::move(materializations)), range);
  const bool full = range.is_full();
  state::RestoreDiscards dropped("changelog");
  for (const Change& c : changes) {
    // The inner restore applied the range to the materializations, and the logged rows need the
    // same filter. A key's first byte is its group when it is below kKeyGroupCount; an empty key
    // or one with a higher first byte belongs to no group and is applied for any range.
    if (!full && !c.key.empty()) {
      const auto group = static_cast<unsigned char>(c.key.front());
      if (group < kKeyGroupCount && !range.contains(group)) {
        // An erase left out takes nothing away (the legacy name of a timer
        // slot is erased so, unprefixed); a put left out is a loss.
        if (!c.erased) dropped.add(c.op, c.key);
        continue;
      }
    }
    // Goes straight to the inner backend and not through put, so that the replay is not logged
    // again.
    if (c.erased)
      inner_->erase(c.op, c.key);
    else
      inner_->put(c.op, c.key, c.value);
  }

  dropped.report(range);

  // The state's versions and fingerprints are exactly those checkpointed:
  // the inner backend, whose materialization may be older, is set to them
  // before it is materialized again.
  const StateVersionMap restored_versions = versions.value_or(StateVersionMap());
  const StateFingerprintMap restored_prints = fingerprints.value_or(StateFingerprintMap());
  inner_->set_state_versions(restored_versions);
  // A fingerprint that came with the materialization but is not among those checkpointed has to be
  // cleared by name, since recording the others would leave it in place.
  if (restored_fingerprints)
    for (const StateFingerprintEntry& e : restored_fingerprints->entries())
      if (!restored_prints.get(e.op_id, e.slot)) inner_->clear_state_fingerprint(e.op_id, e.slot);
  for (const StateFingerprintEntry& e : restored_prints.entries())
    inner_->record_state_fingerprint(e.op_id, e.slot, e.fingerprint);
  {
    std::lock_guard lock(mu_);
    versions_ = restored_versions;
    fingerprints_ = restored_prints;
  }

  // The log is empty now, so the next blob needs a materialization that includes the replayed
  // changes. With the one just restored, they would be missing from it.
  Snapshot m = inner_->snapshot(snapshot.checkpoint_id);
  std::string handle;
  if (store_) handle = store_->write(snapshot.checkpoint_id, m.bytes);
  {
    std::lock_guard lock(mu_);
    materialized_id_ = m.checkpoint_id;
    materialized_bytes_ = std::make_shared<const Bytes>(std::move(m.bytes));
    if (store_) {
      // The previous handle stays in written_handles_, where a later purge finds it once nothing
      // refers to it.
      materialized_handle_ = handle;
      written_handles_.insert(std::move(handle));
    }
  }
  metrics::state::restore_completed(kChangelogMetricLabel, metrics::elapsed_ns(start));
}

void ChangelogStateBackend::purge_checkpoint(CheckpointId checkpoint) {
  // Materializations are cleaned up only when blobs are written to the directory, because only
  // then is it known which blob names which handle.
  if (!blob_dir_.empty()) {
    fs::path blob = blob_path_for(checkpoint);
    (void)state::remove_file_durably(fs::path(blob) += ".meta");
    (void)state::remove_file_durably(blob);
    if (store_) {
      std::vector<std::string> doomed;
      {
        std::lock_guard lock(mu_);
        blob_handles_.erase(checkpoint.value());
        remove_unreferenced_materializations_locked_(doomed);
      }
      // Files are removed after the lock is released, so that writers do not wait for the store.
      for (const std::string& handle : doomed) store_->erase(handle);
    }
  }
  inner_->purge_checkpoint(checkpoint);
}

// Moves to `doomed` the handles that neither the backend nor a persisted or captured blob refers
// to. Several blobs can share one: if 3, 4 and 5 name the same file, it goes after all three are
// purged and a newer materialization is current. Only handles written through this object are
// considered, not those a restore read. The caller holds mu_.
void ChangelogStateBackend::remove_unreferenced_materializations_locked_(std::vector<std::string>& doomed) {
  // The views point into members that this method does not change; written_handles_, which it does
  // change, is not among them.
  std::set<std::string_view> referenced{materialized_handle_};
  for (const auto& [id, handle] : blob_handles_) referenced.insert(handle);
  for (const auto& [id, handle] : captured_handles_) referenced.insert(handle);
  for (auto it = written_handles_.begin(); it != written_handles_.end();) {
    if (referenced.count(*it) != 0) {
      ++it;
      continue;
    }
    // Copied before the erase destroys it, and taken out of the set so that it is handed to the
    // store only once.
    doomed.push_back(*it);
    it = written_handles_.erase(it);
  }
}

// Both copies are needed: the inner one goes into its snapshots, this one into the blobs, where it
// is current even if the materialization is older.
void ChangelogStateBackend::set_state_versions(StateVersionMap versions) {
  inner_->set_state_versions(versions);
  std::lock_guard lock(mu_);
  versions_ = std::move(versions);
}

StateVersionMap ChangelogStateBackend::restored_state_versions() const {
  std::lock_guard lock(mu_);
  return versions_;
}

// Goes to the inner backend first and without the lock, then into the copy that capture reads
// under it.
void ChangelogStateBackend::record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) {
  inner_->record_state_fingerprint(op, slot, fingerprint);
  std::lock_guard lock(mu_);
  fingerprints_.set(op.value(), slot, fingerprint);
}

std::optional<std::uint64_t> ChangelogStateBackend::restored_state_fingerprint(OperatorId op,
                                                                               const std::string& slot) const {
  std::lock_guard lock(mu_);
  return fingerprints_.get(op.value(), slot);
}

void ChangelogStateBackend::clear_state_fingerprint(OperatorId op, const std::string& slot) {
  inner_->clear_state_fingerprint(op, slot);
  std::lock_guard lock(mu_);
  fingerprints_.clear_for(op.value(), slot);
}

// The inner backend holds the whole current state, so the log has nothing to add.
Bytes ChangelogStateBackend::export_arrow_snapshot() const { return inner_->export_arrow_snapshot(); }

std::optional<std::size_t> ChangelogStateBackend::last_snapshot_bytes() const {
  const std::uint64_t n = last_snapshot_bytes_.load(std::memory_order_relaxed);
  // A reserved value stands for no capture so far, which keeps that apart from a real size.
  if (n == kNoSnapshot) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::string ChangelogStateBackend::description() const {
  std::string text = "changelog state backend over (" + inner_->description() + ")";
  if (store_) text += " ext_store=" + store_->description();
  return text;
}

// Joins blobs into the frame that split_blobs takes apart. A single blob is returned as it is,
// without a frame, and no blobs give empty bytes, which restore takes as an empty snapshot.
Bytes ChangelogStateBackend::frame_blobs(std::span<const Bytes> blobs) {
  if (blobs.empty()) return {};
  if (blobs.size() == 1) return blobs.front();
  Bytes out;
  // Eight bytes for the magic and the count, then four for each length: blobs of 5 and 3 bytes
  // make 8 + 9 + 7 = 24.
  std::size_t total = 8;
  for (const Bytes& b : blobs) total += 4 + b.size();
  out.reserve(total);
  const auto* magic = reinterpret_cast<const std::byte*>(kFrameMagic);
  out.insert(out.end(), magic, magic + 4);
  detail::append_u32_le(out, static_cast<std::uint32_t>(blobs.size()));
  for (const Bytes& b : blobs) {
    detail::append_u32_le(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The name follows from the id alone, as in changelog-7.snap, so purge_checkpoint can find the
// file without a record of it.
fs::path ChangelogStateBackend::blob_path_for(CheckpointId checkpoint) const {
  return blob_dir_ / ("changelog-" + std::to_string(checkpoint.value()) + ".snap");
}

}  // namespace rivul
