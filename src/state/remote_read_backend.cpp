#include "state/remote_read_backend.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "metrics/elapsed.h"
#include "metrics/state_metrics.h"
#include "state/snapshot_format.h"
#include "state/snapshot_stream.h"

namespace rivul {

namespace {

using detail::bytes_of;
using detail::chars;

// Where a pool checkpoint keeps the state's versions and fingerprints: keys
// no operator writes (0xFE begins neither keyed nor operator state) of an
// operator id no operator has.
constexpr std::uint64_t kMetaOp = UINT64_MAX;
const std::string kVersionsKey = "\xFE" "rivul.state_versions";
const std::string kFingerprintsKey = "\xFE" "rivul.state_fingerprints";

bool is_meta(std::uint64_t op, std::string_view key) {
  return op == kMetaOp && (key == kVersionsKey || key == kFingerprintsKey);
}

// An eviction pass gives up after this many entries it may not evict, so that
// it does bounded work under the state lock.
constexpr int kMaxProtectedPerPass = 256;

// The most keys a table made ahead for later writes is sized for.
constexpr std::size_t kKeysRoom = 65536;

}  // namespace

bool RemoteReadBackend::PairSet::contains(std::uint64_t op, std::string_view key) const {
  const auto it = ops_.find(op);
  return it != ops_.end() && it->second.find(key) != it->second.end();
}

void RemoteReadBackend::PairSet::insert(std::uint64_t op, std::string_view key) {
  Keys& keys = ops_[op];
  if (keys.find(key) == keys.end()) keys.insert(std::string(key));
}

RemoteReadBackend::ChangeSet::OpChanges& RemoteReadBackend::ChangeSet::of_(std::uint64_t op) {
  if (last_ == nullptr || last_op_ != op) {
    last_ = &ops_[op];
    last_op_ = op;
    if (last_->mark == 0) last_->mark = ++last_mark_;
  }
  return *last_;
}

void RemoteReadBackend::ChangeSet::set(std::uint64_t op, std::string_view key, bool erased) {
  Keys& keys = of_(op).keys;
  if (auto it = keys.find(key); it != keys.end())
    it.value() = erased;
  else
    keys.emplace(std::string(key), erased);
}

const bool* RemoteReadBackend::ChangeSet::find(std::uint64_t op, std::string_view key) const {
  const auto it = ops_.find(op);
  if (it == ops_.end()) return nullptr;
  const auto k = it->second.keys.find(key);
  return k == it->second.keys.end() ? nullptr : &k->second;
}

RemoteReadBackend::ChangeSet::Keys RemoteReadBackend::ChangeSet::take(std::uint64_t op, Keys room) {
  auto it = ops_.find(op);
  if (it == ops_.end()) return {};
  OpChanges& changes = it.value();
  Keys keys = std::move(changes.keys);
  room.clear();
  changes.keys = std::move(room);
  // The entries marked so far are no longer in the set.
  changes.mark = ++last_mark_;
  return keys;
}

std::size_t RemoteReadBackend::ChangeSet::size(std::uint64_t op) const {
  const auto it = ops_.find(op);
  return it == ops_.end() ? 0 : it->second.keys.size();
}

std::vector<std::uint64_t> RemoteReadBackend::ChangeSet::ops() const {
  std::vector<std::uint64_t> out;
  out.reserve(ops_.size());
  for (const auto& [op, changes] : ops_)
    if (!changes.keys.empty()) out.push_back(op);
  return out;
}

const std::string& RemoteReadBackend::composite_(std::uint64_t op, std::string_view key) const {
  RemotePool::assign_composite_key(composite_scratch_, OperatorId(op), key);
  return composite_scratch_;
}

RemoteReadBackend::RemoteReadBackend(std::shared_ptr<RemotePool> pool, std::size_t io_threads,
                                     std::uint64_t hot_max_bytes, std::shared_ptr<async::CompletionExecutor> executor)
    : io_(executor ? std::move(executor) : std::make_shared<async::ThreadPoolCompletionExecutor>(io_threads)),
      pool_(std::move(pool)),
      hot_max_bytes_(hot_max_bytes) {}

RemoteReadBackend::~RemoteReadBackend() {
  // An executor held only here runs its queued loads and joins while the
  // backend they use is still whole.
  io_.reset();
}

void RemoteReadBackend::set_memory_budget(std::shared_ptr<MemoryBudget>) {}

std::unique_lock<std::mutex> RemoteReadBackend::lock_for_operator_() const {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  waits_begun_.fetch_add(1, std::memory_order_relaxed);
  lock = detail::lock_trying_first(mu_);
  waits_ended_.fetch_add(1, std::memory_order_release);
  return lock;
}

void RemoteReadBackend::let_waiting_operators_in_() const {
  const std::uint64_t begun = waits_begun_.load(std::memory_order_relaxed);
  if (waits_ended_.load(std::memory_order_acquire) >= begun) return;
  // Bounded, should a waiter be slow to run.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (waits_ended_.load(std::memory_order_acquire) < begun && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
}

void RemoteReadBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  const auto lock = lock_for_operator_();
  preserve_(op.value(), key);
  // A key rewritten since the last take is in the change set already: its
  // hot entry says so, and the set's own table is not looked up.
  if (!pool_) {
    hot_.put(op, key, value);
  } else if (!hot_.put_marked(op, key, value, changes_.mark(op.value()))) {
    changes_.set(op.value(), key, false);
  }
  touch_(op.value(), key, value.size());
  maybe_evict_();
}

void RemoteReadBackend::erase(OperatorId op, std::string_view key) {
  const auto lock = lock_for_operator_();
  preserve_(op.value(), key);
  hot_.erase(op, key);
  if (pool_) changes_.set(op.value(), key, true);
  forget_hot_(op.value(), key);
}

std::optional<StateBackend::Bytes> RemoteReadBackend::get(OperatorId op, std::string_view key) const {
  {
    const auto lock = lock_for_operator_();
    if (auto v = hot_.get(op, key)) {
      metrics::disagg::hot_hit();
      return v;
    }
    // A tombstone answers without asking the pool, which still holds the key.
    if (pool_ && is_deleted_(op.value(), key)) return std::nullopt;
  }
  Loaded loaded = timed_remote_load_(op, key);
  if (loaded.value) {
    std::lock_guard lock(mu_);
    fill_hot_(op, key, *loaded.value, loaded.from);
  }
  return std::move(loaded.value);
}

RemoteReadBackend::Loaded RemoteReadBackend::timed_remote_load_(OperatorId op, std::string_view key) const {
  const auto start = std::chrono::steady_clock::now();
  Loaded out;
  const std::string k(key);
  for (;;) {
    out.from = committed_.load(std::memory_order_acquire);
    if (!pool_ || out.from == 0) break;
    out.value = pool_->read(CheckpointId(out.from), op, k);
    if (out.value || absence_holds_(out.from)) break;
  }
  metrics::disagg::remote_load_observe(metrics::elapsed_ns(start));
  return out;
}

bool RemoteReadBackend::absence_holds_(std::uint64_t from) const {
  if (pool_->holds(CheckpointId(from))) return true;
  // Purged once a later checkpoint was committed: read that one.
  if (committed_.load(std::memory_order_acquire) != from) return false;
  throw std::runtime_error("RemoteReadBackend: checkpoint " + std::to_string(from) +
                           " was purged from the pool while it is the one reads use; its keys cannot be read");
}

void RemoteReadBackend::fill_hot_(OperatorId op, std::string_view key, const Bytes& value, std::uint64_t from) const {
  // Loaded from a checkpoint that is no longer the current one: a commit or
  // restore since may have changed or removed the key.
  if (from != committed_.load(std::memory_order_acquire)) return;
  if (pool_ && is_deleted_(op.value(), key)) return;
  if (hot_.get(op, key)) return;
  hot_.put(op, key, chars(value));
  touch_(op.value(), key, value.size());
  maybe_evict_();
}

void RemoteReadBackend::touch_(std::uint64_t op, std::string_view key, std::size_t value_size) const {
  if (!tracking_()) return;
  const std::uint64_t charge = key.size() + value_size;
  const std::string& composite = composite_(op, key);
  if (auto it = lru_index_.find(composite); it != lru_index_.end()) {
    const auto entry = it->second;
    hot_bytes_ = hot_bytes_ - entry->bytes + charge;
    entry->bytes = charge;
    lru_.splice(lru_.begin(), lru_, entry);
    return;
  }
  lru_.push_front(HotEntry{op, std::string(key), charge});
  try {
    lru_index_.emplace(composite, lru_.begin());
  } catch (...) {
    lru_.pop_front();
    throw;
  }
  hot_bytes_ += charge;
}

void RemoteReadBackend::forget_hot_(std::uint64_t op, std::string_view key) const {
  if (!tracking_()) return;
  auto it = lru_index_.find(composite_(op, key));
  if (it == lru_index_.end()) return;
  hot_bytes_ -= it->second->bytes;
  lru_.erase(it->second);
  lru_index_.unordered_erase(it);
}

template <typename Fn>
bool RemoteReadBackend::any_batch_(std::uint64_t op, Fn&& fn) const {
  for (const auto& [id, batches] : staged_)
    for (const ChangeBatch& b : batches)
      if (b.op == op && fn(b)) return true;
  for (const auto& [id, commit] : pending_)
    for (const ChangeBatch& b : commit.batches)
      if (b.op == op && fn(b)) return true;
  return false;
}

bool RemoteReadBackend::is_protected_(std::uint64_t op, std::string_view key) const {
  if (changes_.find(op, key) != nullptr) return true;
  return any_batch_(op, [&](const ChangeBatch& b) { return b.changes.find(key) != b.changes.end(); });
}

void RemoteReadBackend::maybe_evict_() const {
  if (!tracking_() || hot_bytes_ <= hot_max_bytes_) return;
  int kept = 0;
  auto it = lru_.end();
  while (hot_bytes_ > hot_max_bytes_ && it != lru_.begin()) {
    --it;
    if (is_protected_(it->op, it->key)) {
      if (++kept > kMaxProtectedPerPass) break;
      continue;
    }
    // Clean: the pool checkpoint at committed_ holds this value.
    hot_.erase(OperatorId(it->op), it->key);
    hot_bytes_ -= it->bytes;
    if (auto at = lru_index_.find(composite_(it->op, it->key)); at != lru_index_.end()) lru_index_.unordered_erase(at);
    it = lru_.erase(it);
    metrics::disagg::hot_evicted();
  }
}

bool RemoteReadBackend::is_deleted_(std::uint64_t op, std::string_view key) const {
  if (const bool* erased = changes_.find(op, key); erased != nullptr && *erased) return true;
  return any_batch_(op, [&](const ChangeBatch& b) {
    const auto it = b.changes.find(key);
    return it != b.changes.end() && it->second;
  });
}

RemoteReadBackend::PairSet RemoteReadBackend::tombstones_locked_() const {
  PairSet out;
  changes_.each_erased([&](std::uint64_t op, const std::string& key) { out.insert(op, key); });
  const auto add = [&](const ChangeBatch& b) {
    for (const auto& [key, erased] : b.changes.values_container())
      if (erased) out.insert(b.op, key);
  };
  for (const auto& [id, batches] : staged_)
    for (const ChangeBatch& b : batches) add(b);
  for (const auto& [id, commit] : pending_)
    for (const ChangeBatch& b : commit.batches) add(b);
  return out;
}

bool RemoteReadBackend::supports_async_get() const { return true; }

void RemoteReadBackend::ResumeTarget::resume(std::coroutine_handle<> handle, std::uint64_t deadline) const {
  if (deadline_resume)
    deadline_resume(handle, deadline);
  else
    async_resume(handle);
}

// Suspends the reading task while its load runs on the executor. The job
// owns copies of everything it touches but the backend, which callers keep
// alive until their reads are done.
struct RemoteReadBackend::RemoteLoad {
  const RemoteReadBackend* backend;
  OperatorId op;
  std::string key;
  std::uint64_t deadline;
  ResumeTarget target;
  std::shared_ptr<LoadSlot<Loaded>> slot;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> reader) {
    backend->io_->submit_blocking(
        [backend = backend, op = op, key = std::move(key), deadline = deadline, target = std::move(target),
         slot = slot, reader] {
          try {
            slot->loaded = backend->timed_remote_load_(op, key);
          } catch (...) {
            slot->error = std::current_exception();
          }
          target.resume(reader, deadline);
        });
  }
  Loaded await_resume() {
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(slot->loaded);
  }
};

struct RemoteReadBackend::RemoteLoadMany {
  const RemoteReadBackend* backend;
  OperatorId op;
  std::vector<std::string> keys;
  ResumeTarget target;
  std::shared_ptr<LoadSlot<LoadedMany>> slot;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> reader) {
    backend->io_->submit_blocking(
        [backend = backend, op = op, keys = std::move(keys), target = std::move(target), slot = slot, reader] {
          try {
            slot->loaded = backend->batch_remote_load_(op, keys);
          } catch (...) {
            slot->error = std::current_exception();
          }
          target.resume(reader, 0);
        });
  }
  LoadedMany await_resume() {
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(slot->loaded);
  }
};

async::Task<std::optional<StateBackend::Bytes>> RemoteReadBackend::get_async(OperatorId op,
                                                                             std::string_view key) const {
  return get_async(op, key, 0);
}

async::Task<std::optional<StateBackend::Bytes>> RemoteReadBackend::get_async(OperatorId op, std::string_view key,
                                                                             std::uint64_t deadline) const {
  std::string k(key);
  {
    const auto lock = lock_for_operator_();
    if (auto v = hot_.get(op, k)) {
      metrics::disagg::hot_hit();
      co_return std::move(v);
    }
    if (pool_ && is_deleted_(op.value(), k)) co_return std::nullopt;
  }
  ResumeTarget target = sched_for_thread_();
  Loaded loaded;
  if (!target.async_resume) {
    loaded = timed_remote_load_(op, k);
  } else {
    // Named: an awaiter with string members must not be a temporary.
    RemoteLoad load{this, op, k, deadline, std::move(target), std::make_shared<LoadSlot<Loaded>>()};
    loaded = co_await load;
  }
  if (loaded.value) {
    std::lock_guard lock(mu_);
    fill_hot_(op, k, *loaded.value, loaded.from);
  }
  co_return std::move(loaded.value);
}

async::Task<std::vector<std::optional<StateBackend::Bytes>>> RemoteReadBackend::get_many_async(
    OperatorId op, const std::vector<std::string>& keys) const {
  std::vector<std::optional<Bytes>> results;
  co_await get_many_async_into(op, keys, results);
  co_return results;
}

async::Task<void> RemoteReadBackend::get_many_async_into(OperatorId op, const std::vector<std::string>& keys,
                                                         std::vector<std::optional<Bytes>>& out) const {
  out.resize(keys.size());
  std::vector<std::size_t> positions;
  std::vector<std::string> missed;
  {
    // The hot entries under one hold of the hot tier's lock, each written
    // into the buffer its position already holds.
    const auto lock = lock_for_operator_();
    hot_.read_many(
        op, keys.size(), [&](std::size_t i) -> std::string_view { return keys[i]; },
        [&](std::size_t i, const std::string_view* value) {
          if (value != nullptr) {
            metrics::disagg::hot_hit();
            const auto* first = reinterpret_cast<const std::byte*>(value->data());
            if (out[i])
              out[i]->assign(first, first + value->size());
            else
              out[i].emplace(first, first + value->size());
            return;
          }
          out[i].reset();
          if (!pool_ || !is_deleted_(op.value(), keys[i])) {
            positions.push_back(i);
            missed.push_back(keys[i]);
          }
        });
  }
  if (missed.empty()) co_return;
  ResumeTarget target = sched_for_thread_();
  LoadedMany loaded;
  if (!target.async_resume) {
    loaded = batch_remote_load_(op, missed);
  } else {
    RemoteLoadMany load{this, op, missed, std::move(target), std::make_shared<LoadSlot<LoadedMany>>()};
    loaded = co_await load;
  }
  {
    std::lock_guard lock(mu_);
    for (std::size_t j = 0; j < missed.size(); ++j)
      if (loaded.values[j]) fill_hot_(op, missed[j], *loaded.values[j], loaded.from);
  }
  for (std::size_t j = 0; j < missed.size(); ++j) out[positions[j]] = std::move(loaded.values[j]);
}

RemoteReadBackend::LoadedMany RemoteReadBackend::batch_remote_load_(OperatorId op,
                                                                    const std::vector<std::string>& keys) const {
  const auto start = std::chrono::steady_clock::now();
  LoadedMany out;
  for (;;) {
    out.from = committed_.load(std::memory_order_acquire);
    if (!pool_ || out.from == 0) {
      out.values.assign(keys.size(), std::nullopt);
      break;
    }
    out.values = pool_->read_many(CheckpointId(out.from), op, keys);
    // Matched to the keys by position: any other length would hand a reader
    // another key's value.
    if (out.values.size() != keys.size())
      throw std::runtime_error("RemoteReadBackend: the pool answered " + std::to_string(out.values.size()) +
                               " values for " + std::to_string(keys.size()) + " keys");
    const bool all_found = std::all_of(out.values.begin(), out.values.end(), [](const auto& v) { return v.has_value(); });
    if (all_found || absence_holds_(out.from)) break;
  }
  metrics::disagg::remote_load_observe(metrics::elapsed_ns(start));
  return out;
}

RemoteReadBackend::ResumeTarget RemoteReadBackend::sched_for_thread_() const {
  std::lock_guard lock(sched_mu_);
  const auto it = resume_targets_.find(std::this_thread::get_id());
  return it == resume_targets_.end() ? ResumeTarget{} : it->second;
}

void RemoteReadBackend::clear_sched_field_(bool async_member) {
  auto it = resume_targets_.find(std::this_thread::get_id());
  if (it == resume_targets_.end()) return;
  ResumeTarget& t = it.value();
  if (async_member)
    t.async_resume = nullptr;
  else
    t.deadline_resume = nullptr;
  if (!t.async_resume && !t.deadline_resume) resume_targets_.unordered_erase(it);
}

void RemoteReadBackend::set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) {
  std::lock_guard lock(sched_mu_);
  if (scheduler)
    resume_targets_[std::this_thread::get_id()].async_resume = std::move(scheduler);
  else
    clear_sched_field_(true);
}

void RemoteReadBackend::set_deadline_resume_scheduler(
    std::function<void(std::coroutine_handle<>, std::uint64_t)> scheduler) {
  std::lock_guard lock(sched_mu_);
  if (scheduler)
    resume_targets_[std::this_thread::get_id()].deadline_resume = std::move(scheduler);
  else
    clear_sched_field_(false);
}

bool RemoteReadBackend::flush_pending_reads() { return false; }

void RemoteReadBackend::scan(OperatorId op, const ScanFn& fn) const {
  std::vector<std::pair<std::string, std::string>> hot;
  std::set<std::string, std::less<>> seen;
  PairSet tombstones;
  std::uint64_t committed = 0;
  {
    std::lock_guard lock(mu_);
    hot_.scan(op, [&](std::string_view k, std::string_view v) {
      hot.emplace_back(k, v);
      seen.emplace(k);
    });
    if (!pool_) {
      for (const auto& [k, v] : hot) fn(k, v);
      return;
    }
    tombstones = tombstones_locked_();
    committed = committed_.load(std::memory_order_relaxed);
  }
  if (committed != 0) {
    pool_->scan_checkpoint(CheckpointId(committed), [&](OperatorId entry_op, const std::string& k, const Bytes& v) {
      if (entry_op != op || seen.find(k) != seen.end() || is_meta(op.value(), k)) return;
      if (tombstones.contains(op.value(), k)) return;
      fn(k, chars(v));
    });
  }
  for (const auto& [k, v] : hot) fn(k, v);
}

RemoteReadBackend::ChangeBatch RemoteReadBackend::take_changes_(std::uint64_t op, bool lazy,
                                                                ChangeSet::Keys* room) {
  ChangeBatch batch;
  batch.op = op;
  batch.changes = room != nullptr ? changes_.take(op, std::move(*room)) : changes_.take(op);
  if (lazy && !batch.changes.empty()) {
    batch.complete = false;
    ++incomplete_;
    return batch;
  }
  batch.values.reserve(batch.changes.size());
  for (const auto& [key, erased] : batch.changes.values_container()) {
    const std::optional<Bytes> value = erased ? std::nullopt : hot_.get(OperatorId(op), key);
    batch.values.push_back(value ? std::optional(batch.arena.keep(*value)) : std::nullopt);
  }
  return batch;
}

void RemoteReadBackend::preserve_(std::uint64_t op, std::string_view key) {
  if (incomplete_ == 0) return;
  for (auto& [id, commit] : pending_) {
    for (ChangeBatch& b : commit.batches) {
      if (b.complete || b.op != op) continue;
      const auto it = b.changes.find(key);
      if (it == b.changes.end() || static_cast<std::size_t>(it - b.changes.begin()) < b.copied_to) continue;
      if (b.saved.find(key) == b.saved.end()) b.saved.emplace(std::string(key), hot_.get(OperatorId(op), key));
    }
  }
}

void RemoteReadBackend::complete_values_(PendingCommit& commit) {
  constexpr std::size_t kSlice = 2048;
  constexpr std::size_t kSavedRoom = 65536;
  constexpr std::size_t kAbsent = SIZE_MAX;
  // One slice's values, one after the other, and where each ends.
  struct {
    std::string bytes;
    std::vector<std::size_t> ends;
    void clear() {
      bytes.clear();
      ends.clear();
    }
  } slice;
  // Written over once here, so that the copy under the lock takes no page
  // fault in fresh memory; a slice of larger values grows it once.
  slice.bytes.resize(kSlice * 128);
  slice.ends.resize(kSlice);
  for (ChangeBatch& b : commit.batches) {
    {
      std::lock_guard lock(mu_);
      if (b.complete) continue;
    }
    // Only this thread reads or writes the values of an incomplete batch.
    const auto& keys = b.changes.values_container();
    // A value slot per key, a fresh 32 MB for a million: huge pages, as for
    // a snapshot's buffers.
    b.values.reserve(keys.size());
    detail::advise_huge_pages(b.values.data(), b.values.capacity() * sizeof(b.values[0]));
    b.values.resize(keys.size());
    decltype(b.saved) saved;  // freed after the lock is released
    {
      // Room for the old values of keys written while the values are
      // copied, made off the lock: grown by the writers, the table would be
      // rebuilt in fresh memory under it.
      decltype(b.saved) room;
      room.reserve(std::min<std::size_t>(keys.size(), kSavedRoom));
      std::lock_guard lock(mu_);
      if (b.saved.empty()) b.saved.swap(room);
    }
    for (std::size_t from = 0; from < keys.size();) {
      const std::size_t end = std::min(keys.size(), from + kSlice);
      // Read under the hot tier's own lock only, so that puts go on between
      // slices: a key changed since the capture has its old value saved by
      // the time the state lock is taken below, which then takes that one.
      // The values are appended to one buffer kept from slice to slice and
      // allocated one by one after the lock.
      slice.clear();
      hot_.read_many(
          OperatorId(b.op), end - from, [&](std::size_t i) -> std::string_view { return keys[from + i].first; },
          [&](std::size_t, const std::string_view* value) {
            if (value == nullptr) {
              slice.ends.push_back(kAbsent);
              return;
            }
            slice.bytes.append(*value);
            slice.ends.push_back(slice.bytes.size());
          });
      std::size_t begin = 0;
      for (std::size_t i = from; i < end; ++i) {
        const std::size_t value_end = slice.ends[i - from];
        if (value_end == kAbsent) {
          b.values[i].reset();
          continue;
        }
        b.values[i] = b.arena.keep(std::as_bytes(std::span<const char>(slice.bytes.data() + begin, value_end - begin)));
        begin = value_end;
      }
      std::unique_lock lock(mu_);
      if (!b.saved.empty()) {
        for (std::size_t i = from; i < end; ++i)
          if (auto s = b.saved.find(keys[i].first); s != b.saved.end()) {
            b.values[i] = s.value() ? std::optional(b.arena.keep(*s.value())) : std::nullopt;
          }
      }
      b.copied_to = from = end;
      if (end == keys.size()) {
        b.complete = true;
        saved.swap(b.saved);
        --incomplete_;
        break;
      }
      // The operators that waited for this slice go before the next one.
      lock.unlock();
      let_waiting_operators_in_();
    }
  }
}

void RemoteReadBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  if (!pool_) {
    hot_.stage_operator_rows(op, checkpoint);
    return;
  }
  // The operator's changes so far belong to this checkpoint; what it writes
  // from here on starts a new change set for a later one.
  // An empty batch too: it marks the operator's later writes as later.
  std::lock_guard lock(mu_);
  staged_[checkpoint.value()].push_back(take_changes_(op.value(), false));
}

Snapshot RemoteReadBackend::snapshot(CheckpointId checkpoint) { return persist(capture(checkpoint)); }

bool RemoteReadBackend::supports_async_persist() const { return pool_ != nullptr; }

CaptureHandle RemoteReadBackend::capture(CheckpointId checkpoint) {
  if (!pool_) {
    // The hot tier copies its rows under its own lock and encodes without it.
    Snapshot s = hot_.snapshot(checkpoint);
    return CaptureHandle{checkpoint, std::move(s.bytes)};
  }
  // A table for the keys each operator writes after its changes are taken,
  // as large as the one taken and made off the lock: grown from empty by the
  // writers, it would be rebuilt in fresh memory under the lock, once per
  // doubling.
  std::map<std::uint64_t, ChangeSet::Keys> rooms;
  {
    std::vector<std::pair<std::uint64_t, std::size_t>> sizes;
    {
      std::lock_guard lock(mu_);
      for (const std::uint64_t op : changes_.ops()) sizes.emplace_back(op, changes_.size(op));
    }
    for (const auto& [op, n] : sizes) rooms[op].reserve(std::min<std::size_t>(n, kKeysRoom));
  }
  std::lock_guard lock(mu_);
  if (checkpoint.value() <= captured_) return CaptureHandle{checkpoint, {}};

  PendingCommit commit;
  commit.base = CheckpointId(captured_);
  // Operators whose source already staged this checkpoint or a later one:
  // what they wrote since belongs to a later checkpoint.
  std::set<std::uint64_t> held_back;
  for (auto it = staged_.begin(); it != staged_.end();) {
    for (const ChangeBatch& b : it->second)
      if (it->first >= checkpoint.value()) held_back.insert(b.op);
    if (it->first > checkpoint.value()) {
      ++it;
      continue;
    }
    for (ChangeBatch& b : it->second) commit.batches.push_back(std::move(b));
    it = staged_.erase(it);
  }
  for (const std::uint64_t op : changes_.ops()) {
    if (held_back.count(op)) continue;
    const auto room = rooms.find(op);
    commit.batches.push_back(take_changes_(op, true, room == rooms.end() ? nullptr : &room->second));
  }
  commit.versions = hot_.restored_state_versions().pack();
  commit.fingerprints = hot_.state_fingerprints().pack();
  captured_ = checkpoint.value();
  pending_.insert_or_assign(checkpoint.value(), std::move(commit));
  return CaptureHandle{checkpoint, {}};
}

Snapshot RemoteReadBackend::persist(CaptureHandle handle) {
  const CheckpointId id = handle.checkpoint_id;
  if (!pool_) return Snapshot{id, std::move(handle.bytes)};
  PendingCommit* commit = nullptr;
  {
    std::lock_guard lock(mu_);
    const auto at = pending_.find(id.value());
    if (at == pending_.end()) return Snapshot{id, {}};
    // Change sets of earlier checkpoints whose commits failed go with this
    // one, on the base of the oldest of them.
    if (pending_.begin() != at) {
      PendingCommit merged;
      merged.base = pending_.begin()->second.base;
      merged.versions = at->second.versions;
      merged.fingerprints = at->second.fingerprints;
      for (auto it = pending_.begin(); it != std::next(at); ++it)
        for (ChangeBatch& b : it->second.batches) merged.batches.push_back(std::move(b));
      pending_.erase(pending_.begin(), at);
      at->second = std::move(merged);
    }
    // Stays pending, and so protected from eviction, until it is committed.
    // Only this thread persists; once its values are complete nothing else
    // changes it.
    commit = &at->second;
  }
  complete_values_(*commit);
  // A pair changed in two batches of one operator: the later change wins.
  std::set<std::uint64_t> seen_ops;
  bool repeats = false;
  std::size_t written = 0, erased = 0;
  for (const ChangeBatch& b : commit->batches) {
    repeats = !seen_ops.insert(b.op).second || repeats;
    for (const auto& [key, is_erased] : b.changes.values_container()) ++(is_erased ? erased : written);
  }
  // Calls on_set(batch, i, key) for each value the commit sets and
  // on_erase(op, key) for each key it removes, in one fixed order.
  const auto each_change = [&](auto&& on_set, auto&& on_erase) {
    tsl::ordered_set<std::string, TransparentStringHash, std::equal_to<>> done;
    for (auto b = commit->batches.rbegin(); b != commit->batches.rend(); ++b) {
      const OperatorId op(b->op);
      const auto& keys = b->changes.values_container();
      for (std::size_t at = 0; at < keys.size(); ++at) {
        const auto& [key, is_erased] = keys[at];
        if (repeats && !done.insert(RemotePool::composite_key(op, key)).second) continue;
        if (is_erased)
          on_erase(op, key);
        else if (b->values[at])
          on_set(*b, at, key);
      }
    }
  };
  // The entries view the commit's keys and values, of which the pool keeps
  // its own copy; a failure leaves the commit pending as it was, and the
  // next persist carries it.
  std::vector<RemotePoolEntry> entries;
  std::vector<RemotePoolKey> deletes;
  entries.reserve(written + 2);
  detail::advise_huge_pages(entries.data(), entries.capacity() * sizeof(RemotePoolEntry));
  deletes.reserve(erased);
  each_change(
      [&](ChangeBatch& b, std::size_t i, const std::string& key) {
        entries.push_back(RemotePoolEntry{OperatorId(b.op), key, *b.values[i]});
      },
      [&](OperatorId op, const std::string& key) { deletes.push_back(RemotePoolKey{op, key}); });
  const auto bytes_view = [](const std::string& s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); };
  entries.push_back(RemotePoolEntry{OperatorId(kMetaOp), kVersionsKey, bytes_view(commit->versions)});
  entries.push_back(RemotePoolEntry{OperatorId(kMetaOp), kFingerprintsKey, bytes_view(commit->fingerprints)});
  pool_->commit(id, commit->base, entries, deletes);
  PendingCommit done_commit;  // freed after the lock is released
  std::lock_guard lock(mu_);
  if (id.value() > committed_.load(std::memory_order_relaxed)) committed_.store(id.value(), std::memory_order_release);
  if (auto at = pending_.find(id.value()); at != pending_.end()) {
    done_commit = std::move(at->second);
    pending_.erase(at);
  }
  maybe_evict_();
  metrics::disagg::hot_resident_bytes_set(hot_bytes_);
  return Snapshot{id, {}};
}

void RemoteReadBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  if (!pool_) {
    hot_.restore(snapshot, range);
    return;
  }
  // The versions and fingerprints the checkpoint was taken with.
  StateVersionMap versions;
  StateFingerprintMap fingerprints;
  if (snapshot.checkpoint_id.value() != 0) {
    const auto meta = pool_->read_many(snapshot.checkpoint_id, OperatorId(kMetaOp), {kVersionsKey, kFingerprintsKey});
    if (meta.size() == 2 && meta[0]) versions = StateVersionMap::unpack(chars(*meta[0]));
    if (meta.size() == 2 && meta[1]) fingerprints = StateFingerprintMap::unpack(chars(*meta[1]));
  }
  std::lock_guard lock(mu_);
  pool_->prepare_restore(snapshot.checkpoint_id, range);
  hot_.clear();
  hot_.set_versions_and_fingerprints(std::move(versions), std::move(fingerprints));
  lru_.clear();
  lru_index_.clear();
  hot_bytes_ = 0;
  committed_.store(snapshot.checkpoint_id.value(), std::memory_order_release);
  captured_ = snapshot.checkpoint_id.value();
  changes_.clear();
  pending_.clear();
  incomplete_ = 0;
  staged_.clear();
}

void RemoteReadBackend::purge_checkpoint(CheckpointId checkpoint) {
  if (pool_) pool_->purge(checkpoint);
}

void RemoteReadBackend::set_state_versions(StateVersionMap versions) { hot_.set_state_versions(std::move(versions)); }

StateVersionMap RemoteReadBackend::restored_state_versions() const { return hot_.restored_state_versions(); }

void RemoteReadBackend::record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) {
  hot_.record_state_fingerprint(op, slot, fingerprint);
}

std::optional<std::uint64_t> RemoteReadBackend::restored_state_fingerprint(OperatorId op,
                                                                           const std::string& slot) const {
  return hot_.restored_state_fingerprint(op, slot);
}

void RemoteReadBackend::clear_state_fingerprint(OperatorId op, const std::string& slot) {
  hot_.clear_state_fingerprint(op, slot);
}

StateBackend::Bytes RemoteReadBackend::export_arrow_snapshot() const {
  if (!pool_) return StateBackend::export_arrow_snapshot();
  struct Row {
    std::uint64_t op;
    std::string key;
    std::string value;
  };
  std::vector<Row> hot;
  PairSet seen;
  PairSet tombstones;
  std::uint64_t committed = 0;
  {
    // Only the copy is taken under the lock; the stream is encoded after it.
    std::lock_guard lock(mu_);
    for (OperatorId op : hot_.operator_ids()) {
      hot_.scan(op, [&](std::string_view k, std::string_view v) {
        hot.push_back(Row{op.value(), std::string(k), std::string(v)});
        seen.insert(op.value(), k);
      });
    }
    tombstones = tombstones_locked_();
    committed = committed_.load(std::memory_order_relaxed);
  }
  SnapshotArrowWriter writer(0, nullptr);
  if (committed != 0) {
    pool_->scan_checkpoint(CheckpointId(committed), [&](OperatorId op, const std::string& k, const Bytes& v) {
      if (is_meta(op.value(), k) || seen.contains(op.value(), k) || tombstones.contains(op.value(), k)) return;
      writer.append(op.value(), k, chars(v));
    });
  }
  for (const Row& r : hot) writer.append(r.op, r.key, r.value);
  return writer.finish(hot_.restored_state_versions(), hot_.state_fingerprints());
}

std::string RemoteReadBackend::description() const { return "remote-read"; }

std::uint64_t RemoteReadBackend::hot_bytes() const {
  std::lock_guard lock(mu_);
  return hot_bytes_;
}

}  // namespace rivul
