#include "state/in_memory_state_backend.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "columnar/array.h"
#include "core/codec.h"
#include "logging/logging.h"
#include "metrics/elapsed.h"
#include "metrics/state_metrics.h"
#include "state/restore_discards.h"
#include "state/snapshot_format.h"
#include "state/snapshot_stream.h"

namespace rivul {

namespace {

using detail::chars;

constexpr std::uint64_t kEntryOverhead = 80;
constexpr std::string_view kMetricLabel = "in_memory";

// Bytes a std::string holds on the heap, or the fixed 23 of a key short
// enough to live inside the string object.
std::uint64_t key_buffer_bytes(const std::string& s) {
  const auto* obj = reinterpret_cast<const char*>(&s);
  const bool inline_buffer = s.data() >= obj && s.data() < obj + sizeof(std::string);
  return inline_buffer ? 23 : s.capacity();
}

void assign_bytes(StateBackend::Bytes& dst, std::string_view src) {
  const auto* p = reinterpret_cast<const std::byte*>(src.data());
  dst.assign(p, p + src.size());
}

std::string& memory_key_scratch() {
  static thread_local std::string scratch;
  return scratch;
}

[[noreturn]] void throw_arrow(std::string_view step, const columnar::Status& st) {
  throw std::runtime_error("InMemoryStateBackend " + std::string(step) + ": " + st.ToString());
}

const detail::SnapshotFailure& arrow_failure() {
  static const detail::SnapshotFailure fail = [](std::string_view step, const columnar::Status& st) {
    throw_arrow(step, st);
  };
  return fail;
}

bool is_operator_state_key(std::string_view key) {
  return !key.empty() && static_cast<unsigned char>(key.front()) >= 0x80;
}

// The three columns of one snapshot batch, read by position.
struct SnapshotRows {
  const columnar::UInt64Array* ops = nullptr;
  const columnar::BinaryArray* keys = nullptr;
  const columnar::BinaryArray* values = nullptr;
  int64_t size = 0;

  // Null when the batch does not have the snapshot's column types.
  static std::optional<SnapshotRows> of(const columnar::RecordBatch& batch) {
    if (batch.num_columns() != 3 || batch.column(0)->type_id() != columnar::Type::UINT64 ||
        batch.column(1)->type_id() != columnar::Type::BINARY || batch.column(2)->type_id() != columnar::Type::BINARY)
      return std::nullopt;
    return SnapshotRows{static_cast<const columnar::UInt64Array*>(batch.column(0).get()),
                        static_cast<const columnar::BinaryArray*>(batch.column(1).get()),
                        static_cast<const columnar::BinaryArray*>(batch.column(2).get()), batch.num_rows()};
  }
};

bool has_snapshot_columns(const columnar::Schema& schema) { return schema.Equals(*snapshot_schema(), false); }

void build_memory_key(std::string& out, OperatorId op, std::string_view key) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, op.value());
  out.assign(digits, r.ptr);
  out.push_back(':');
  out.append(key);
}

}  // namespace

// Rows, each its operator, key and value one after the other in chunks of
// memory kept from use to use. Adding a row under the lock is a few appends
// and, while the chunks have room, no allocation; past them a new chunk is
// filled page by page, never a buffer copied whole into fresh memory.
class RowBuffer {
 public:
  std::size_t rows() const noexcept { return rows_; }
  std::size_t bytes() const noexcept { return bytes_; }

  void add(std::uint64_t op, std::string_view key, std::string_view value) {
    const std::size_t need = kHeader + key.size() + value.size();
    if (filled_ == 0 || free_in_(chunks_[filled_ - 1]) < need) next_chunk_(need);
    std::string& chunk = chunks_[filled_ - 1].data;
    const std::uint64_t sizes[2] = {key.size(), value.size()};
    chunk.append(reinterpret_cast<const char*>(&op), sizeof op);
    chunk.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    chunk.append(key);
    chunk.append(value);
    ++rows_;
    bytes_ += key.size() + value.size();
  }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t c = 0; c < filled_; ++c) {
      const std::string_view chunk(chunks_[c].data);
      for (std::size_t at = 0; at < chunk.size();) {
        std::uint64_t op = 0;
        std::uint64_t sizes[2] = {0, 0};
        std::memcpy(&op, chunk.data() + at, sizeof op);
        std::memcpy(sizes, chunk.data() + at + sizeof op, sizeof sizes);
        at += kHeader;
        fn(op, chunk.substr(at, sizes[0]), chunk.substr(at + sizes[0], sizes[1]));
        at += sizes[0] + sizes[1];
      }
    }
  }
  // Keeps the chunks.
  void clear() {
    for (std::size_t c = 0; c < filled_; ++c) chunks_[c].data.clear();
    filled_ = 0;
    rows_ = 0;
    bytes_ = 0;
  }
  // Room for this many rows and bytes of keys and values, written over once
  // before any lock is taken: the first write to fresh memory faults in
  // every page, and under the lock every other thread would wait those
  // faults out (tens of microseconds a page on some virtual machines).
  // Called on an empty buffer.
  void make_room(std::size_t row_count, std::size_t byte_count) {
    const std::size_t wanted = row_count * kHeader + byte_count;
    std::size_t room = 0;
    for (Chunk& chunk : chunks_) {
      map_(chunk);
      room += chunk.data.capacity();
    }
    for (; room < wanted; room += kChunkBytes) {
      chunks_.emplace_back();
      chunks_.back().data.reserve(kChunkBytes);
      map_(chunks_.back());
    }
  }

 private:
  static constexpr std::size_t kHeader = 3 * sizeof(std::uint64_t);
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
  struct Chunk {
    std::string data;
    bool mapped = false;
  };

  static std::size_t free_in_(const Chunk& chunk) { return chunk.data.capacity() - chunk.data.size(); }
  static void map_(Chunk& chunk) {
    if (chunk.mapped) return;
    const std::size_t kept = chunk.data.size();
    chunk.data.resize(chunk.data.capacity());
    chunk.data.resize(kept);
    chunk.mapped = true;
  }
  // The next kept chunk when it has room for `need` bytes, else a new one
  // put in its place.
  void next_chunk_(std::size_t need) {
    if (filled_ < chunks_.size() && free_in_(chunks_[filled_]) >= need) {
      ++filled_;
      return;
    }
    Chunk chunk;
    chunk.data.reserve(std::max(kChunkBytes, need));
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(filled_), std::move(chunk));
    ++filled_;
  }

  std::vector<Chunk> chunks_;
  std::size_t filled_ = 0;  // chunks holding rows, from the first
  std::size_t rows_ = 0;
  std::size_t bytes_ = 0;
};

// The rows of a running snapshot: where they come from, how far they have
// been copied, and what writers handed over meanwhile.
struct InMemoryStateBackend::Walk {
  struct Source {
    std::uint64_t op = 0;
    std::shared_ptr<const Table> staged;  // null: the operator's live table
  };
  // What writers may hand over before the first slice, and at least
  // between two slices, before the buffer they append to grows under the
  // lock (less for smaller states).
  static constexpr std::size_t kFirstHandedRows = 512;
  static constexpr std::size_t kFirstHandedBytes = std::size_t{32} << 10;
  static constexpr std::size_t kHandedRows = 4096;
  static constexpr std::size_t kHandedBytes = std::size_t{256} << 10;

  std::chrono::steady_clock::time_point start;
  std::optional<CheckpointId> checkpoint;
  // Live entries stamped up to this epoch belong to the snapshot.
  std::uint64_t epoch = 0;
  std::vector<Source> sources;
  // Operator of a live source -> its index in sources.
  std::unordered_map<std::uint64_t, std::size_t> live_at;
  // Copied so far: every source before `at`, and the entries of sources[at]
  // before `pos`.
  std::size_t at = 0;
  std::size_t pos = 0;
  // Old values of entries written before the walk copied them. Sized by the
  // snapshot's thread before it takes the lock, so that a write hands its
  // entry over without allocating.
  RowBuffer handed;
  StateVersionMap versions;
  StateFingerprintMap fingerprints;
  std::size_t rows = 0, key_bytes = 0, value_bytes = 0;  // estimates

  // Whether the entry at `index` of the operator's live table is copied
  // already, or is none of this snapshot's business.
  bool copied(std::uint64_t op, std::size_t index) const {
    const auto it = live_at.find(op);
    if (it == live_at.end()) return true;
    return it->second < at || (it->second == at && index < pos);
  }
};

// A snapshot's row buffers outlive it, so that the next one finds their
// memory mapped already: on some virtual machines the first write to a page
// costs tens of microseconds, and writers hand over under the lock.
struct InMemoryStateBackend::KeptRows {
  RowBuffer slice;
  RowBuffer handed;
  RowBuffer walk_handed;
  // The most rows and bytes writers handed over between two slices of the
  // last snapshot: the room the next one starts with.
  std::size_t peak_rows = 0;
  std::size_t peak_bytes = 0;
};

InMemoryStateBackend::Cut::Cut(const InMemoryStateBackend& backend, std::unique_lock<std::mutex> serial,
                               std::unique_ptr<Walk> walk)
    : backend_(&backend), serial_(std::move(serial)), walk_(std::move(walk)) {}

InMemoryStateBackend::Cut::Cut(Cut&& other) noexcept
    : backend_(other.backend_), serial_(std::move(other.serial_)), walk_(std::move(other.walk_)) {}

InMemoryStateBackend::Cut::~Cut() {
  if (!walk_) return;
  const auto lock = backend_->lock_ahead_of_writers_();
  if (backend_->walk_ == walk_.get()) backend_->walk_ = nullptr;
}

InMemoryStateBackend::InMemoryStateBackend() = default;

// Members release their reservations as they are destroyed.
InMemoryStateBackend::~InMemoryStateBackend() = default;

std::string InMemoryStateBackend::memory_key_(OperatorId op, std::string_view key) {
  std::string out;
  build_memory_key(out, op, key);
  return out;
}

void InMemoryStateBackend::set_memory_budget(std::shared_ptr<MemoryBudget> budget) {
  std::lock_guard lock(mutex_);
  if (budget == memory_budget_) return;
  if (!operators_.empty() || !staged_.empty()) throw std::logic_error("set memory budget before populating state");
  memory_budget_ = std::move(budget);
  account_.bind(memory_budget_);
}

void InMemoryStateBackend::charge_locked_(OperatorId op, std::string_view key, std::uint64_t retained) {
  std::string& mk = memory_key_scratch();
  build_memory_key(mk, op, key);
  account_.update(mk, retained);
}

void InMemoryStateBackend::let_snapshot_first_() const {
  if (snapshot_waiting_.load(std::memory_order_relaxed)) {
    std::lock_guard queue(snapshot_gate_);
  }
}

std::unique_lock<std::mutex> InMemoryStateBackend::lock_ahead_of_writers_() const {
  std::lock_guard queue(snapshot_gate_);
  snapshot_waiting_.store(true, std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  snapshot_waiting_.store(false, std::memory_order_relaxed);
  return lock;
}

void InMemoryStateBackend::hand_over_locked_(std::uint64_t op, std::size_t index, const Entry& entry) const {
  if (walk_ == nullptr || entry.second.stamp > walk_->epoch || walk_->copied(op, index)) return;
  walk_->handed.add(op, entry.first, chars(entry.second.bytes));
}

void InMemoryStateBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  let_snapshot_first_();
  const auto lock = detail::lock_trying_first(mutex_);
  put_locked_(op, key, value, 0);
}

bool InMemoryStateBackend::put_marked(OperatorId op, std::string_view key, std::string_view value,
                                      std::uint64_t mark) {
  let_snapshot_first_();
  const auto lock = detail::lock_trying_first(mutex_);
  return put_locked_(op, key, value, mark);
}

bool InMemoryStateBackend::put_locked_(OperatorId op, std::string_view key, std::string_view value,
                                       std::uint64_t mark) {
  Table& table = operators_[op.value()];
  auto it = table.find(key);
  if (account_.bound()) {
    const std::uint64_t held = it == table.end() ? 0 : it->second.bytes.capacity();
    // Charged before the entry changes: a refusal leaves the old value.
    charge_locked_(op, key, key.size() + std::max<std::uint64_t>(value.size(), held) + kEntryOverhead);
  }
  if (it == table.end()) {
    Value v;
    assign_bytes(v.bytes, value);
    v.stamp = epoch_;
    v.mark = mark;
    table.emplace(std::string(key), std::move(v));
    live_key_bytes_ += key.size();
    live_value_bytes_ += value.size();
    return false;
  }
  Value& v = it.value();
  live_value_bytes_ = live_value_bytes_ - v.bytes.size() + value.size();
  if (walk_ != nullptr) {
    const auto index = static_cast<std::size_t>(it - table.begin());
    hand_over_locked_(op.value(), index, table.values_container()[index]);
  }
  assign_bytes(v.bytes, value);  // reuses the buffer it overwrites
  v.stamp = epoch_;
  const bool had = mark != 0 && v.mark == mark;
  if (mark != 0) v.mark = mark;
  return had;
}

std::optional<StateBackend::Bytes> InMemoryStateBackend::get(OperatorId op, std::string_view key) const {
  let_snapshot_first_();
  const auto lock = detail::lock_trying_first(mutex_);
  auto t = operators_.find(op.value());
  if (t == operators_.end()) return std::nullopt;
  auto it = t->second.find(key);
  if (it == t->second.end()) return std::nullopt;
  return it->second.bytes;
}

void InMemoryStateBackend::read_many(OperatorId op, std::size_t count,
                                     const std::function<std::string_view(std::size_t)>& key_at,
                                     const std::function<void(std::size_t, const std::string_view*)>& fn) const {
  let_snapshot_first_();
  std::lock_guard lock(mutex_);
  const auto t = operators_.find(op.value());
  if (t == operators_.end()) {
    for (std::size_t i = 0; i < count; ++i) fn(i, nullptr);
    return;
  }
  const Table& table = t->second;
  const auto find = [&](std::size_t i) -> const Value* {
    const auto it = table.find(key_at(i));
    return it == table.end() ? nullptr : &it->second;
  };
  // Each key is found one ahead of handing its value over, and the bytes of
  // the value found are fetched while fn copies the one before: the entries
  // of a batch of keys lie far apart.
  const Value* next = count > 0 ? find(0) : nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const Value* found = next;
    if (i + 1 < count) {
      next = find(i + 1);
      if (next != nullptr && !next->bytes.empty()) __builtin_prefetch(next->bytes.data());
    }
    if (found == nullptr) {
      fn(i, nullptr);
      continue;
    }
    const std::string_view value = chars(found->bytes);
    fn(i, &value);
  }
}

void InMemoryStateBackend::erase(OperatorId op, std::string_view key) {
  let_snapshot_first_();
  const auto lock = detail::lock_trying_first(mutex_);
  auto t = operators_.find(op.value());
  if (t == operators_.end()) return;
  Table& table = t.value();
  auto it = table.find(key);
  if (it == table.end()) return;
  if (account_.bound()) {
    std::string& mk = memory_key_scratch();
    build_memory_key(mk, op, key);
    account_.erase(mk);
  }
  live_key_bytes_ -= key.size();
  live_value_bytes_ -= it->second.bytes.size();
  if (walk_ != nullptr) {
    // The last entry moves into the hole: into what the snapshot has copied
    // already when the hole lies there and the last entry does not.
    const auto index = static_cast<std::size_t>(it - table.begin());
    const std::size_t last = table.size() - 1;
    hand_over_locked_(op.value(), index, table.values_container()[index]);
    if (last != index && walk_->copied(op.value(), index))
      hand_over_locked_(op.value(), last, table.values_container()[last]);
  }
  table.unordered_erase(it);
}

void InMemoryStateBackend::scan(OperatorId op, const ScanFn& fn) const {
  std::vector<Entry> copy;
  {
    std::lock_guard lock(mutex_);
    auto t = operators_.find(op.value());
    if (t == operators_.end()) return;
    copy = t->second.values_container();
  }
  for (const auto& [k, v] : copy) fn(k, chars(v.bytes));
}

void InMemoryStateBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  std::lock_guard lock(mutex_);
  auto t = operators_.find(op.value());
  MemoryReservation reservation;
  if (memory_budget_ && t != operators_.end() && !t->second.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& [k, v] : t->second.values_container())
      bytes += key_buffer_bytes(k) + v.bytes.capacity() + kEntryOverhead;
    memory_budget_->acquire(bytes, MemoryCategory::Checkpoint);
    reservation = MemoryReservation(memory_budget_, MemoryCategory::Checkpoint, bytes);
  }
  Staged staged;
  if (t == operators_.end()) {
    staged.table = std::make_shared<const Table>();
  } else {
    staged.table = std::make_shared<const Table>(t->second);
    for (const auto& [k, v] : t->second.values_container()) {
      staged.key_bytes += k.size();
      staged.value_bytes += v.bytes.size();
    }
  }
  staged_[checkpoint.value()].insert_or_assign(op.value(), std::move(staged));
  if (memory_budget_) staged_reservations_[checkpoint.value()].insert_or_assign(op.value(), std::move(reservation));
}

std::vector<InMemoryStateBackend::Cut> InMemoryStateBackend::begin_cuts_(
    std::span<const InMemoryStateBackend* const> backends, std::optional<CheckpointId> checkpoint) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Walk>> walks;
  std::vector<std::unique_lock<std::mutex>> serial;
  walks.reserve(backends.size());
  serial.reserve(backends.size());
  for (const InMemoryStateBackend* b : backends) {
    serial.emplace_back(b->cut_mutex_);
    walks.push_back(std::make_unique<Walk>());
    walks.back()->start = start;
    walks.back()->checkpoint = checkpoint;
    if (!b->kept_rows_) b->kept_rows_ = std::make_unique<KeptRows>();
    KeptRows& kept = *b->kept_rows_;
    std::swap(walks.back()->handed, kept.walk_handed);
    walks.back()->handed.make_room(std::max(Walk::kFirstHandedRows, kept.peak_rows),
                                   std::max(Walk::kFirstHandedBytes, kept.peak_bytes));
  }
  std::vector<Cut> cuts;
  cuts.reserve(backends.size());
  {
    // Every backend's lock at once: the cuts are one point in time.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(backends.size());
    for (const InMemoryStateBackend* b : backends) locks.push_back(b->lock_ahead_of_writers_());
    std::size_t fixed = 0;
    try {
      for (; fixed < backends.size(); ++fixed) backends[fixed]->fix_cut_locked_(*walks[fixed]);
    } catch (...) {
      for (std::size_t i = 0; i < fixed; ++i) backends[i]->walk_ = nullptr;
      throw;
    }
  }
  for (std::size_t i = 0; i < backends.size(); ++i)
    cuts.push_back(Cut(*backends[i], std::move(serial[i]), std::move(walks[i])));
  return cuts;
}

void InMemoryStateBackend::fix_cut_locked_(Walk& walk) const {
  const StagedSet* staged = nullptr;
  if (walk.checkpoint) {
    if (auto s = staged_.find(walk.checkpoint->value()); s != staged_.end()) staged = &s->second;
  }
  walk.epoch = epoch_++;
  walk.sources.reserve(operators_.size() + (staged ? staged->size() : 0));
  // Operators in table order, each from its staged copy when there is one;
  // then staged copies of operators without a live table.
  for (const auto& [op, table] : operators_.values_container()) {
    if (staged) {
      if (auto c = staged->find(op); c != staged->end()) {
        walk.sources.push_back({op, c->second.table});
        walk.rows += c->second.table->size();
        walk.key_bytes += c->second.key_bytes;
        walk.value_bytes += c->second.value_bytes;
        continue;
      }
    }
    walk.live_at.emplace(op, walk.sources.size());
    walk.sources.push_back({op, nullptr});
    walk.rows += table.size();
  }
  walk.key_bytes += live_key_bytes_;
  walk.value_bytes += live_value_bytes_;
  if (staged) {
    for (const auto& [op, copy] : staged->values_container()) {
      if (operators_.find(op) != operators_.end()) continue;
      walk.sources.push_back({op, copy.table});
      walk.rows += copy.table->size();
      walk.key_bytes += copy.key_bytes;
      walk.value_bytes += copy.value_bytes;
    }
  }
  walk.versions = state_versions_;
  walk.fingerprints = state_fingerprints_;
  walk_ = &walk;
}

StateBackend::Bytes InMemoryStateBackend::read_cut_(Walk& walk) const {
  // Each hold of the lock copies at most this many entries, or this many
  // bytes after the first entry: a write waits for one slice at most.
  constexpr std::size_t kSliceEntries = 2048;
  constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
  const std::size_t state_bytes = walk.key_bytes + walk.value_bytes;
  const std::size_t slice_rows = std::min(kSliceEntries, walk.rows + 16);
  // The caller holds cut_mutex_, which kept_rows_ is under.
  KeptRows& kept = *kept_rows_;
  RowBuffer& slice = kept.slice;
  slice.clear();
  slice.make_room(slice_rows, std::min(kSliceBytes, slice_rows * (state_bytes / std::max<std::size_t>(walk.rows, 1))) + 4096);
  // Swapped with the walk's under the lock: writers hand over into one
  // buffer while this thread encodes the other, and neither is freed.
  RowBuffer& handed = kept.handed;
  handed.clear();
  std::size_t peak_rows = 0, peak_bytes = 0;

  // Sized up front from the counts kept, with room for what stages add
  // meanwhile: the columns do not regrow while rows are appended.
  SnapshotArrowWriter writer(0, memory_budget_);
  writer.reserve(walk.rows + walk.rows / 64 + 16, walk.key_bytes + walk.key_bytes / 64 + 256,
                 walk.value_bytes + walk.value_bytes / 64 + 256);
  const auto append = [&](std::uint64_t op, std::string_view key, std::string_view value) {
    writer.append(op, key, value);
  };
  std::size_t last_rows = 0, last_bytes = 0;
  for (bool done = false; !done;) {
    // Room for twice what writers handed over in the last slice, made here
    // so that they do not allocate under the lock.
    handed.make_room(std::max(std::min(Walk::kHandedRows, walk.rows + 16), 2 * last_rows),
                     std::max(std::min(Walk::kHandedBytes, state_bytes + 4096), 2 * last_bytes));
    {
      const auto lock = lock_ahead_of_writers_();
      std::size_t examined = 0;
      while (walk.at < walk.sources.size() && examined < kSliceEntries && slice.bytes() < kSliceBytes) {
        const Walk::Source& source = walk.sources[walk.at];
        const Table* table = source.staged.get();
        if (table == nullptr) {
          // Live tables go only with restore and clear, which wait for the cut.
          const auto t = operators_.find(source.op);
          table = t == operators_.end() ? nullptr : &t->second;
        }
        const std::size_t size = table == nullptr ? 0 : table->size();
        for (; walk.pos < size && examined < kSliceEntries && slice.bytes() < kSliceBytes;
             ++examined, ++walk.pos) {
          const auto& [key, value] = table->values_container()[walk.pos];
          // Written after the cut: its value at the cut, if it had one, was handed over.
          if (!source.staged && value.stamp > walk.epoch) continue;
          slice.add(source.op, key, chars(value.bytes));
        }
        // Erases may have shrunk the table below what was copied already.
        if (walk.pos >= size) {
          ++walk.at;
          walk.pos = 0;
        }
      }
      std::swap(handed, walk.handed);
      done = walk.at == walk.sources.size();
      // Everything is copied: writes need not hand anything over any more.
      if (done && walk_ == &walk) walk_ = nullptr;
    }
    slice.for_each(append);
    handed.for_each(append);
    last_rows = handed.rows();
    last_bytes = handed.bytes();
    peak_rows = std::max(peak_rows, last_rows);
    peak_bytes = std::max(peak_bytes, last_bytes);
    slice.clear();
    handed.clear();
  }
  // Writers are done with the walk's buffer: the last slice cleared walk_.
  std::swap(kept.walk_handed, walk.handed);
  kept.walk_handed.clear();
  kept.peak_rows = peak_rows;
  kept.peak_bytes = peak_bytes;
  return writer.finish(walk.versions, walk.fingerprints);
}

std::vector<InMemoryStateBackend::Cut> InMemoryStateBackend::begin_snapshots(
    std::span<InMemoryStateBackend* const> backends, CheckpointId checkpoint) {
  std::vector<const InMemoryStateBackend*> all(backends.begin(), backends.end());
  return begin_cuts_(all, checkpoint);
}

Snapshot InMemoryStateBackend::finish_snapshot(Cut cut) {
  Walk& walk = *cut.walk_;
  const CheckpointId checkpoint = walk.checkpoint.value_or(CheckpointId(0));
  Bytes payload = read_cut_(walk);
  const auto lock = lock_ahead_of_writers_();
  const std::uint64_t duration = metrics::elapsed_ns(walk.start);
  staged_.erase(staged_.begin(), staged_.upper_bound(checkpoint.value()));
  staged_reservations_.erase(staged_reservations_.begin(), staged_reservations_.upper_bound(checkpoint.value()));
  last_snapshot_bytes_ = static_cast<std::int64_t>(payload.size());
  metrics::state::snapshot_completed(kMetricLabel, payload.size(), duration);
  metrics::state::keyed_keys_set(kMetricLabel, static_cast<std::int64_t>(live_entries_locked_()));
  return Snapshot{checkpoint, std::move(payload)};
}

Snapshot InMemoryStateBackend::snapshot(CheckpointId checkpoint) {
  InMemoryStateBackend* self = this;
  return finish_snapshot(std::move(begin_snapshots({&self, 1}, checkpoint).front()));
}

std::vector<InMemoryStateBackend::Cut> InMemoryStateBackend::begin_exports(
    std::span<const InMemoryStateBackend* const> backends) {
  return begin_cuts_(backends, std::nullopt);
}

StateBackend::Bytes InMemoryStateBackend::finish_export(Cut cut) const { return read_cut_(*cut.walk_); }

void InMemoryStateBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard serial(cut_mutex_);
  std::lock_guard lock(mutex_);
  operators_.clear();
  live_key_bytes_ = 0;
  live_value_bytes_ = 0;
  account_ = KeyedMemoryAccount();
  account_.bind(memory_budget_);
  state_versions_ = StateVersionMap();
  state_fingerprints_ = StateFingerprintMap();
  staged_.clear();
  staged_reservations_.clear();
  if (snapshot.bytes.empty()) {
    metrics::state::restore_completed(kMetricLabel, metrics::elapsed_ns(start));
    return;
  }

  detail::SnapshotStreamReader reader(snapshot.bytes, "restore (open reader)", "restore (read batch)", arrow_failure());
  const auto& schema = reader.schema();
  verify_snapshot_format_version(schema->metadata(), "InMemoryStateBackend restore");
  if (!has_snapshot_columns(*schema))
    throw std::runtime_error(
        "InMemoryStateBackend restore: snapshot schema mismatch - expected [op_id:uint64, key_bytes:binary, "
        "value_bytes:binary], got " +
        schema->ToString());
  if (const auto& md = schema->metadata()) {
    if (const int i = md->FindKey(kSnapshotStateVersionsKey); i >= 0)
      state_versions_ = StateVersionMap::unpack(md->value(i));
    if (const int i = md->FindKey(kSnapshotStateFingerprintsKey); i >= 0)
      state_fingerprints_ = StateFingerprintMap::unpack(md->value(i));
  }

  const bool full = range.is_full();
  state::RestoreDiscards dropped(kMetricLabel);
  while (auto batch = reader.next()) {
    const auto rows = SnapshotRows::of(*batch);
    if (!rows) throw_arrow("restore (read batch)", columnar::Status::Invalid("batch does not match the schema"));
    // Rows of one operator come in runs; size each table once per batch
    // instead of letting it grow and rehash row by row.
    std::map<std::uint64_t, std::size_t> per_op;
    for (int64_t i = 0; i < rows->size; ++i) ++per_op[rows->ops->Value(i)];
    Table* table = nullptr;
    std::uint64_t table_op = 0;
    for (int64_t i = 0; i < rows->size; ++i) {
      const std::string_view key = rows->keys->GetView(i);
      const std::string_view value = rows->values->GetView(i);
      if (!full && !key.empty()) {
        const auto group = static_cast<signed char>(key.front());
        if (group >= 0 && !range.contains(static_cast<std::uint16_t>(group))) {
          dropped.add(rows->ops->Value(i), key);
          continue;
        }
      }
      const OperatorId op = rows->ops->Value(i);
      if (table == nullptr || table_op != op.value()) {
        table = &operators_[op.value()];
        table_op = op.value();
        if (auto n = per_op.find(table_op); n != per_op.end()) {
          table->reserve(table->size() + n->second);
          per_op.erase(n);
        }
      }
      auto it = table->find(key);
      // Repeated operator state with 8-byte values (source offsets from
      // several former subtasks) keeps the largest.
      if (it != table->end() && is_operator_state_key(key) && it->second.bytes.size() == 8 && value.size() == 8) {
        const std::int64_t incoming = detail::read_i64_le(reinterpret_cast<const std::byte*>(value.data()));
        if (detail::read_i64_le(it->second.bytes.data()) >= incoming) continue;
      }
      if (account_.bound()) charge_locked_(op, key, key.size() + value.size() + kEntryOverhead);
      if (it == table->end()) {
        Value v;
        assign_bytes(v.bytes, value);
        v.stamp = epoch_;
        table->emplace(std::string(key), std::move(v));
        live_key_bytes_ += key.size();
        live_value_bytes_ += value.size();
      } else {
        live_value_bytes_ = live_value_bytes_ - it->second.bytes.size() + value.size();
        assign_bytes(it.value().bytes, value);
      }
    }
  }
  dropped.report(range);
  metrics::state::restore_completed(kMetricLabel, metrics::elapsed_ns(start));
}

Snapshot InMemoryStateBackend::combine_snapshots(std::vector<Snapshot> snapshots) const {
  if (snapshots.empty()) return Snapshot{0, {}};
  if (snapshots.size() == 1) return std::move(snapshots.front());
  std::vector<Bytes> payloads;
  payloads.reserve(snapshots.size());
  for (auto& s : snapshots) payloads.push_back(std::move(s.bytes));
  return Snapshot{snapshots.front().checkpoint_id, merge_snapshot_bytes(payloads)};
}

void InMemoryStateBackend::set_state_versions(StateVersionMap versions) {
  std::lock_guard lock(mutex_);
  state_versions_ = std::move(versions);
}

StateVersionMap InMemoryStateBackend::restored_state_versions() const {
  std::lock_guard lock(mutex_);
  return state_versions_;
}

void InMemoryStateBackend::record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) {
  std::lock_guard lock(mutex_);
  state_fingerprints_.set(op.value(), slot, fingerprint);
}

std::optional<std::uint64_t> InMemoryStateBackend::restored_state_fingerprint(OperatorId op,
                                                                               const std::string& slot) const {
  std::lock_guard lock(mutex_);
  return state_fingerprints_.get(op.value(), slot);
}

void InMemoryStateBackend::clear_state_fingerprint(OperatorId op, const std::string& slot) {
  std::lock_guard lock(mutex_);
  state_fingerprints_.clear_for(op.value(), slot);
}

StateFingerprintMap InMemoryStateBackend::state_fingerprints() const {
  std::lock_guard lock(mutex_);
  return state_fingerprints_;
}

StateBackend::Bytes InMemoryStateBackend::export_arrow_snapshot() const {
  const InMemoryStateBackend* self = this;
  return finish_export(std::move(begin_exports({&self, 1}).front()));
}

std::optional<std::size_t> InMemoryStateBackend::last_snapshot_bytes() const {
  std::lock_guard lock(mutex_);
  if (last_snapshot_bytes_ < 0) return std::nullopt;
  return static_cast<std::size_t>(last_snapshot_bytes_);
}

std::string InMemoryStateBackend::description() const { return "in-memory state backend"; }

std::vector<OperatorId> InMemoryStateBackend::operator_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<OperatorId> ids;
  ids.reserve(operators_.size());
  for (const auto& [id, table] : operators_.values_container()) ids.emplace_back(id);
  return ids;
}

void InMemoryStateBackend::clear() {
  std::lock_guard serial(cut_mutex_);
  std::lock_guard lock(mutex_);
  operators_.clear();
  live_key_bytes_ = 0;
  live_value_bytes_ = 0;
  staged_.clear();
  staged_reservations_.clear();
  // Rebinding an emptied account releases its whole charge.
  account_ = KeyedMemoryAccount();
  account_.bind(memory_budget_);
}

void InMemoryStateBackend::set_versions_and_fingerprints(StateVersionMap versions, StateFingerprintMap fingerprints) {
  std::lock_guard lock(mutex_);
  state_versions_ = std::move(versions);
  state_fingerprints_ = std::move(fingerprints);
}

void InMemoryStateBackend::copy_versions_and_fingerprints(const InMemoryStateBackend& from) {
  StateVersionMap versions;
  StateFingerprintMap fingerprints;
  {
    std::lock_guard lock(from.mutex_);
    versions = from.state_versions_;
    fingerprints = from.state_fingerprints_;
  }
  std::lock_guard lock(mutex_);
  state_versions_ = std::move(versions);
  state_fingerprints_ = std::move(fingerprints);
}

std::size_t InMemoryStateBackend::live_entries_locked_() const {
  std::size_t n = 0;
  for (const auto& [id, table] : operators_.values_container()) n += table.size();
  return n;
}

StateBackend::Bytes InMemoryStateBackend::merge_snapshot_bytes(std::span<const Bytes> payloads) {
  std::shared_ptr<columnar::Schema> out_schema = snapshot_schema();
  for (const Bytes& p : payloads) {
    if (p.empty()) continue;
    detail::SnapshotStreamReader first(p, "merge (open reader for schema)", "merge (read batch)", arrow_failure());
    out_schema = first.schema();
    break;
  }
  // Batches are views into the payloads, which outlive the write below.
  columnar::RecordBatchVector batches;
  for (const Bytes& p : payloads) {
    if (p.empty()) continue;
    detail::SnapshotStreamReader reader(p, "merge (open reader)", "merge (read batch)", arrow_failure());
    verify_snapshot_format_version(reader.schema()->metadata(), "InMemoryStateBackend merge_snapshot_bytes");
    if (!has_snapshot_columns(*reader.schema()))
      throw std::runtime_error("InMemoryStateBackend merge_snapshot_bytes: input schema mismatch - got " +
                               reader.schema()->ToString());
    while (auto batch = reader.next()) batches.push_back(std::move(batch));
  }
  Bytes out;
  detail::write_snapshot_stream("merge", out_schema, batches, out, nullptr, arrow_failure());
  return out;
}

InMemoryStateBackend::OperatorStateKeySet InMemoryStateBackend::operator_state_keys(
    std::span<const std::byte> payload) {
  OperatorStateKeySet keys;
  if (payload.empty()) return keys;
  detail::SnapshotStreamReader reader(payload, "operator_state_keys (open reader)", "operator_state_keys (read batch)",
                                     arrow_failure());
  verify_snapshot_format_version(reader.schema()->metadata(), "InMemoryStateBackend operator_state_keys");
  while (auto batch = reader.next()) {
    const auto rows = SnapshotRows::of(*batch);
    if (!rows)
      throw_arrow("operator_state_keys (read batch)", columnar::Status::Invalid("batch does not match the schema"));
    for (int64_t i = 0; i < rows->size; ++i) {
      const std::string_view key = rows->keys->GetView(i);
      if (is_operator_state_key(key)) keys.emplace(rows->ops->Value(i), std::string(key));
    }
  }
  return keys;
}

StateBackend::Bytes InMemoryStateBackend::extract_operator_state_bytes(std::span<const std::byte> payload,
                                                                       const OperatorStateKeySet* exclude) {
  SnapshotArrowWriter writer(0, nullptr);
  if (!payload.empty()) {
    detail::SnapshotStreamReader reader(payload, "extract_operator_state (open reader)",
                                       "extract_operator_state (read batch)", arrow_failure());
    verify_snapshot_format_version(reader.schema()->metadata(), "InMemoryStateBackend extract_operator_state_bytes");
    if (!has_snapshot_columns(*reader.schema()))
      throw std::runtime_error("InMemoryStateBackend extract_operator_state_bytes: input schema mismatch");
    std::pair<std::uint64_t, std::string> probe;
    while (auto batch = reader.next()) {
      const auto rows = SnapshotRows::of(*batch);
      if (!rows)
        throw_arrow("extract_operator_state (read batch)", columnar::Status::Invalid("batch does not match the schema"));
      for (int64_t i = 0; i < rows->size; ++i) {
        const std::string_view key = rows->keys->GetView(i);
        if (!is_operator_state_key(key)) continue;
        const std::uint64_t op = rows->ops->Value(i);
        if (exclude) {
          probe.first = op;
          probe.second.assign(key);
          if (exclude->count(probe)) continue;
        }
        writer.append(op, key, rows->values->GetView(i));
      }
    }
  }
  return writer.finish(StateVersionMap(), StateFingerprintMap());
}

}  // namespace rivul
