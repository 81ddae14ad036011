/*
 * Provides the parts a test wires together: a source that counts upward, an operator that
 * forwards, a sink that records, and a backend that logs checkpoint calls. Batches travel from
 * source through operator to sink, while the source writes its offset to the backend under a key
 * for each checkpoint. Public flags and hooks steer the behaviour and are read without a lock, so
 * set them before the stage starts. Acknowledgements arrive through a callback, and a test blocks
 * on their count before it looks at the logs.
 */
#pragma once

// Sources, sinks, an operator and a state backend for tests of graphs, stages
// and the executor. The backend and the acknowledgement log are thread-safe;
// what sources and sinks record is read after their stage has ended.

#include <chrono>
#include <initializer_list>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "state/state_backend.h"

namespace rivul::testing {

// Key/value state plus a log of the checkpoint calls a stage makes.
class RecordingBackend final : public StateBackend {
 public:
  // The choice holds for the object's life: with false, capture and persist go to the base class
  // and are not logged here; with true, both are logged.
  explicit RecordingBackend(bool async_persist = false) : async_(async_persist) {}

  // Runs inside persist before it completes (may block or throw).
  std::function<void(std::uint64_t)> on_persist;
  // Runs inside snapshot (may throw).
  std::function<void(std::uint64_t)> on_snapshot;

  void put(OperatorId op, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    entries_[{op.value(), std::string(key)}] = std::string(value);
  }
  // The bytes are copied out under the lock, so a later put or erase does not affect the result.
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = entries_.find({op.value(), std::string(key)});
    if (it == entries_.end()) return std::nullopt;
    const auto* p = reinterpret_cast<const std::byte*>(it->second.data());
    return Bytes(p, p + it->second.size());
  }
  void erase(OperatorId op, std::string_view key) override {
    std::lock_guard lock(mu_);
    entries_.erase({op.value(), std::string(key)});
  }
  // fn runs with mu_ held, and std::mutex is not recursive, so fn must not call back into this
  // backend.
  void scan(OperatorId op, const ScanFn& fn) const override {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : entries_) {
      if (k.first == op.value()) fn(k.second, v);
    }
  }
  // Logs the operator and checkpoint ids and copies no rows; staged() returns the pairs in call
  // order.
  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override {
    std::lock_guard lock(mu_);
    staged_.emplace_back(op.value(), checkpoint.value());
  }
  Snapshot snapshot(CheckpointId checkpoint) override {
    // The hook runs before the lock is taken, so it may use the backend itself; if it throws, the
    // id never reaches snapshots().
    if (on_snapshot) on_snapshot(checkpoint.value());
    std::lock_guard lock(mu_);
    snapshots_.push_back(checkpoint.value());
    return Snapshot{checkpoint, {}};
  }
  bool supports_async_persist() const override { return async_; }
  CaptureHandle capture(CheckpointId checkpoint) override {
    if (!async_) return StateBackend::capture(checkpoint);
    std::lock_guard lock(mu_);
    captures_.push_back(checkpoint.value());
    // The payload has a fixed size of 16 bytes and takes nothing from entries_.
    return CaptureHandle{checkpoint, Bytes(16)};
  }
  Snapshot persist(CaptureHandle handle) override {
    if (!async_) return StateBackend::persist(std::move(handle));
    // Called without the lock, so a hook that blocks here holds up this persist but not put, get
    // or capture on other threads. A throw leaves the id out of persists().
    if (on_persist) on_persist(handle.checkpoint_id.value());
    std::lock_guard lock(mu_);
    persists_.push_back(handle.checkpoint_id.value());
    return Snapshot{handle.checkpoint_id, {}};
  }
  // Logs the checkpoint id and leaves entries_ alone, so state that an operator should find after
  // a restore has to be put there by the test.
  void restore(const Snapshot& snapshot, const KeyGroupRange&) override {
    std::lock_guard lock(mu_);
    restored_.push_back(snapshot.checkpoint_id.value());
  }
  void set_state_versions(StateVersionMap versions) override {
    std::lock_guard lock(mu_);
    versions_ = std::move(versions);
  }
  // Returns what set_restored_versions stored, kept apart from what set_state_versions receives. A
  // test can thus present old versions and still see through versions() which ones were written.
  StateVersionMap restored_state_versions() const override {
    std::lock_guard lock(mu_);
    return restored_versions_;
  }
  void record_state_fingerprint(OperatorId, const std::string&, std::uint64_t) override {}
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId, const std::string&) const override {
    return std::nullopt;
  }
  void clear_state_fingerprint(OperatorId, const std::string&) override {}
  std::string description() const override { return "recording"; }

  std::vector<std::uint64_t> snapshots() const { return locked_copy(snapshots_); }
  std::vector<std::uint64_t> captures() const { return locked_copy(captures_); }
  std::vector<std::uint64_t> persists() const { return locked_copy(persists_); }
  std::vector<std::uint64_t> restored() const { return locked_copy(restored_); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> staged() const { return locked_copy(staged_); }
  StateVersionMap versions() const { return locked_copy(versions_); }
  void set_restored_versions(StateVersionMap v) {
    std::lock_guard lock(mu_);
    restored_versions_ = std::move(v);
  }
  // Needs the full stored key, prefix included, such as the result of offset_key(3).
  std::optional<std::string> value(OperatorId op, const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find({op.value(), key});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The argument is a reference to a member, and its contents are read only once the lock is held.
  // A caller that already holds mu_ would deadlock.
  template <typename V>
  V locked_copy(const V& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  const bool async_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, std::string> entries_;
  std::vector<std::uint64_t> snapshots_, captures_, persists_, restored_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> staged_;
  StateVersionMap versions_, restored_versions_;
};

// Checkpoint acknowledgements, waited for by count.
class AckLog {
 public:
  using Entry = std::tuple<std::uint64_t, bool, std::string>;

  // The returned function keeps a pointer to this log, so the log must outlive every copy that may
  // still be called.
  std::function<void(CheckpointId, bool, std::string)> callback() {
    return [this](CheckpointId id, bool ok, std::string text) {
      {
        std::lock_guard lock(mu_);
        entries_.emplace_back(id.value(), ok, std::move(text));
      }
      // Notifies after the lock is released, so a woken waiter need not wait for this thread to
      // give up mu_.
      cv_.notify_all();
    };
  }
  // The count is cumulative and includes failed acknowledgements, since entries are never removed:
  // after two have come, waiting for the next one takes n = 3. There is no time limit.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entries_.size() >= n; });
  }
  // False when fewer than `n` came within `timeout`.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// The operator-state key under which CountingSource stores its offset for a
// checkpoint.
inline std::string offset_key(std::uint64_t checkpoint) {
  // Having the id in the key keeps the offsets of several checkpoints side by side; checkpoint 3
  // is stored under the prefixed form of "offset@3".
  return StateBackend::prefix_operator_key_("offset@" + std::to_string(checkpoint));
}

// Emits 0, 1, 2, ... in batches; `total` values when bounded, else until
// cancelled. The offset is the next value to emit.
class CountingSource final : public Source<std::int64_t> {
 public:
  // `bounded` sets only what is_bounded reports. Production stops at `total` in either case, so an
  // endless source needs kUnbounded as its total. `batch` must be above zero, or next_ would never
  // advance.
  CountingSource(std::uint64_t total, std::uint64_t batch, bool bounded)
      : total_(total), batch_(batch), bounded_(bounded) {}

  std::string label = "counting";
  bool terminal_barrier_on_exit = true;
  bool ends_cancelled = false;  // its end counts as cancelled
  // Called after every produce call with the number of calls so far.
  std::function<void(int)> after_produce;
  std::function<void(Emitter<std::int64_t>&)> on_flush;
  int produce_calls = 0;
  int flushes = 0;
  bool closed = false;

  // The call that emits the last value already returns false. With total 5 and batch 2, three
  // calls emit 0,1 then 2,3 then 4, and return true, true, false.
  bool produce(Emitter<std::int64_t>& out) override {
    // Counted before the early return, so a call that finds the source cancelled or exhausted
    // raises the count without reaching after_produce.
    ++produce_calls;
    if (cancelled() || next_ >= total_) return false;
    Batch<std::int64_t> b;
    // The check above guarantees next_ < total_, so the unsigned subtraction cannot wrap; the
    // minimum shortens the last batch.
    const std::uint64_t n = std::min(batch_, total_ - next_);
    b.records.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) b.emplace(static_cast<std::int64_t>(next_ + i));
    // Advanced before the batch leaves, so an offset read from inside emit_data or after_produce
    // already covers these values.
    next_ += n;
    out.emit_data(std::move(b));
    if (after_produce) after_produce(produce_calls);
    return next_ < total_;
  }
  void flush(Emitter<std::int64_t>& out) override {
    ++flushes;
    if (on_flush) on_flush(out);
  }
  void close() override { closed = true; }
  bool is_bounded() const override { return bounded_; }
  bool emit_terminal_barrier_on_exit() const override { return terminal_barrier_on_exit; }
  // The flag can only add a cancelled end; a real cancellation reported by the base class still
  // counts.
  bool exit_cancelled() const override { return ends_cancelled || Source<std::int64_t>::exit_cancelled(); }
  std::string name() const override { return label; }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override {
    backend.put(op, offset_key(checkpoint.value()), std::to_string(next_));
  }
  // Looks for the key "offset@restore", which snapshot_offset does not write because its keys end
  // in a number; a test puts it there. Only its presence matters: the value is not parsed and
  // next_ stays unchanged.
  bool restore_offset(StateBackend& backend, OperatorId op) override {
    restored_from = backend.get(op, StateBackend::prefix_operator_key_("offset@restore")).has_value();
    return restored_from;
  }
  bool restored_from = false;

  std::uint64_t next() const { return next_; }

 private:
  const std::uint64_t total_;
  const std::uint64_t batch_;
  const bool bounded_;
  std::uint64_t next_ = 0;
};

// As a total, this puts the end of the count out of practical reach while the arithmetic in
// produce stays valid.
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Records everything it is handed.
class CollectingSink final : public Sink<std::int64_t> {
 public:
  std::string label = "collect";
  bool staging = false;
  bool gating = false;
  // `columnar` is the answer of supports_columnar, and `take_columnar` is what on_data_columnar
  // returns for each batch.
  bool columnar = false;
  bool take_columnar = false;
  // Filled by on_data alone; batches offered to on_data_columnar are counted but add no values.
  std::vector<std::int64_t> values;
  std::vector<Watermark> watermarks;
  std::vector<CheckpointBarrier> barriers;
  // Records received before each barrier, in barrier order.
  std::vector<std::uint64_t> records_before_barrier;
  // One list for all these calls, so a test can check their relative order, for instance that a
  // commit came before close.
  std::vector<std::string> events;  // open, flush, close, close_cancelled, commit:N, abort:N
  std::uint64_t columnar_batches = 0;
  std::uint64_t row_batches = 0;
  // Hooks into the sink's calls.
  std::function<void(const Batch<std::int64_t>&)> on_batch;
  std::function<void(const CheckpointBarrier&)> on_barrier_hook;
  // When empty, staged_commits_outstanding reports 0.
  std::function<std::uint64_t()> outstanding;

  void open() override { events.push_back("open"); }
  void close() override { events.push_back("close"); }
  void close_cancelled() override { events.push_back("close_cancelled"); }
  void flush() override { events.push_back("flush"); }
  void on_data(const Batch<std::int64_t>& batch) override {
    ++row_batches;
    // Runs before this sink asks for the rows, so the hook sees the batch as it arrived, and a
    // throw leaves `values` without it.
    if (on_batch) on_batch(batch);
    for (const auto& r : batch.rows()) values.push_back(r.value);
  }
  bool supports_columnar() const override { return columnar; }
  bool on_data_columnar(const Batch<std::int64_t>&) override {
    ++columnar_batches;
    return take_columnar;
  }
  void on_watermark(Watermark w) override { watermarks.push_back(w); }
  void on_barrier(CheckpointBarrier b) override {
    barriers.push_back(b);
    // Counts values so far, not batches: after batches of 2 and 3 values the entry is 5. Both
    // lists grow before the hook runs, so the barrier stays recorded even if the hook throws.
    records_before_barrier.push_back(values.size());
    if (on_barrier_hook) on_barrier_hook(b);
  }
  bool stages_state_at_barrier() const override { return staging; }
  bool gates_checkpoint_ack() const override { return gating; }
  std::uint64_t staged_commits_outstanding() const override { return outstanding ? outstanding() : 0; }
  void on_commit(std::uint64_t id) override { events.push_back("commit:" + std::to_string(id)); }
  void on_abort(std::uint64_t id) override { events.push_back("abort:" + std::to_string(id)); }
  std::string name() const override { return label; }
};

// Passes everything through unchanged; with `take_over` it forwards each
// batch it is handed by moving it on. `on_timer` gets its processing-time
// timers.
class IdentityOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  std::string label = "identity";
  bool take_over = false;
  std::function<void(const Input&)> before;
  std::function<void(Output&)> on_timer;
  void on_processing_time_timer(std::int64_t, const std::string&, Output& out) override {
    if (on_timer) on_timer(out);
  }
  // Moves the batch on only for data and only with take_over; everything else goes to the const
  // overload, which leaves the caller's element intact.
  void process(Input&& e, Output& out) override {
    if (take_over && e.is_data()) {
      // Must come before the move, after which the hook could no longer rely on the batch's
      // contents.
      if (before) before(e);
      out.emit_data(std::move(e.batch()));
      return;
    }
    process(static_cast<const Input&>(e), out);
  }
  void process(const Input& e, Output& out) override {
    if (before) before(e);
    switch (e.kind()) {
      case Input::kData:
        out.emit_data(e.batch());
        break;
      case Input::kWatermark:
        // Watermarks and barriers go through the operator's own handlers instead of being emitted
        // directly.
        on_watermark(e.watermark(), out);
        break;
      case Input::kBarrier:
        on_barrier(e.barrier(), out);
        break;
      // Other kinds emit nothing from here, though `before` has already seen them.
      default:
        break;
    }
  }
  std::string name() const override { return label; }
};

// A row batch of the given values.
inline Batch<std::int64_t> batch(std::initializer_list<std::int64_t> values) {
  Batch<std::int64_t> b;
  for (auto v : values) b.emplace(v);
  return b;
}

// A columnar batch whose record batch is a marker without columns (a channel
// that bounds bytes reads its buffers); its rows are made from `values` when
// asked, counted in `materialized` if given.
inline Batch<std::int64_t> columnar_batch(std::vector<std::int64_t> values, int* materialized = nullptr) {
  // The record batch states as many rows as there are values despite having no columns, so its row
  // count agrees with the size given to the Batch.
  std::shared_ptr<columnar::RecordBatch> rb =
      columnar::RecordBatch::Make(columnar::schema(columnar::FieldVector{}), static_cast<std::int64_t>(values.size()),
                                  columnar::ArrayVector{});
  // The function holds its own copy of `values`, so the batch does not depend on the argument.
  // `materialized` is kept as a bare pointer, and the counter must outlive any request for rows.
  return Batch<std::int64_t>(rb, values.size(), [values, materialized](const columnar::RecordBatch&) {
    // Counts runs of this function, not rows: building three rows adds one.
    if (materialized) ++*materialized;
    Batch<std::int64_t>::Rows rows;
    for (auto v : values) rows.push_back(Record<std::int64_t>{v, std::nullopt, std::nullopt});
    return rows;
  });
}

}  // namespace rivul::testing
