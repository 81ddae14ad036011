#include "state/in_memory_state_backend.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "columnar/array.h"
#include "core/codec.h"
#include "logging/logging.h"
#include "metrics/elapsed.h"
#include "metrics/state_metrics.h"
#include "state/snapshot_format.h"
#include "state/snapshot_stream.h"

namespace rivul {

namespace {

constexpr std::uint64_t kEntryOverhead = 80;
constexpr std::string_view kMetricLabel = "in_memory";

// Bytes a std::string holds on the heap, or the fixed 23 of a key short
// enough to live inside the string object.
std::uint64_t key_buffer_bytes(const std::string& s) {
  const auto* obj = reinterpret_cast<const char*>(&s);
  const bool inline_buffer = s.data() >= obj && s.data() < obj + sizeof(std::string);
  return inline_buffer ? 23 : s.capacity();
}

std::string_view chars(const StateBackend::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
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

void InMemoryStateBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  Table& table = operators_[op.value()];
  auto it = table.find(key);
  if (account_.bound()) {
    const std::uint64_t held = it == table.end() ? 0 : it->second.capacity();
    // Charged before the entry changes: a refusal leaves the old value.
    charge_locked_(op, key, key.size() + std::max<std::uint64_t>(value.size(), held) + kEntryOverhead);
  }
  if (it == table.end()) {
    Bytes v;
    assign_bytes(v, value);
    table.emplace(std::string(key), std::move(v));
    live_key_bytes_ += key.size();
  } else {
    retire_locked_(it.value());
    assign_bytes(it.value(), value);  // reuses the buffer it overwrites, unless a capture reads it
  }
}

std::optional<StateBackend::Bytes> InMemoryStateBackend::get(OperatorId op, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto t = operators_.find(op.value());
  if (t == operators_.end()) return std::nullopt;
  auto it = t->second.find(key);
  if (it == t->second.end()) return std::nullopt;
  return it->second;
}

void InMemoryStateBackend::erase(OperatorId op, std::string_view key) {
  std::lock_guard lock(mutex_);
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
  retire_locked_(it.value());
  live_key_bytes_ -= key.size();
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
  for (const auto& [k, v] : copy) fn(k, chars(v));
}

void InMemoryStateBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  std::lock_guard lock(mutex_);
  auto t = operators_.find(op.value());
  MemoryReservation reservation;
  if (memory_budget_ && t != operators_.end() && !t->second.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& [k, v] : t->second.values_container()) bytes += key_buffer_bytes(k) + v.capacity() + kEntryOverhead;
    memory_budget_->acquire(bytes, MemoryCategory::Checkpoint);
    reservation = MemoryReservation(memory_budget_, MemoryCategory::Checkpoint, bytes);
  }
  Table copy = t == operators_.end() ? Table{} : t->second;
  TableSet& staged = staged_[checkpoint.value()];
  if (auto old = staged.find(op.value()); old != staged.end() && captures_ > 0) {
    retired_tables_.push_back(std::move(old.value()));
  }
  staged.insert_or_assign(op.value(), std::move(copy));
  if (memory_budget_) staged_reservations_[checkpoint.value()].insert_or_assign(op.value(), std::move(reservation));
}

// Counts a capture for its whole life; the last one to end frees, outside the
// lock, what was retired while captures ran.
class InMemoryStateBackend::CaptureScope {
 public:
  explicit CaptureScope(const InMemoryStateBackend& backend) : backend_(backend) {
    std::lock_guard lock(backend_.mutex_);
    ++backend_.captures_;
  }
  ~CaptureScope() {
    // Declared before the lock, so they are freed after it is released.
    std::vector<Bytes> values;
    std::vector<Table> tables;
    std::vector<TableSet> sets;
    std::lock_guard lock(backend_.mutex_);
    if (--backend_.captures_ != 0) return;
    values.swap(backend_.retired_values_);
    tables.swap(backend_.retired_tables_);
    sets.swap(backend_.retired_sets_);
  }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  const InMemoryStateBackend& backend_;
};

void InMemoryStateBackend::retire_locked_(Bytes& value) const {
  if (captures_ == 0) return;
  retired_values_.push_back(std::move(value));
  value = Bytes();
}

void InMemoryStateBackend::retire_locked_(TableSet& tables) const {
  if (captures_ == 0) return;
  retired_sets_.push_back(std::move(tables));
  tables = TableSet();
}

std::vector<std::pair<std::uint64_t, const InMemoryStateBackend::Table*>> InMemoryStateBackend::tables_locked_(
    std::optional<CheckpointId> checkpoint) const {
  const TableSet* staged = nullptr;
  if (checkpoint) {
    if (auto s = staged_.find(checkpoint->value()); s != staged_.end()) staged = &s->second;
  }
  std::vector<std::pair<std::uint64_t, const Table*>> tables;
  tables.reserve(operators_.size() + (staged ? staged->size() : 0));
  for (const auto& [op, table] : operators_.values_container()) {
    const Table* rows = &table;
    if (staged) {
      if (auto c = staged->find(op); c != staged->end()) rows = &c->second;
    }
    tables.emplace_back(op, rows);
  }
  // Staged tables of operators without a live one come last.
  if (staged)
    for (const auto& [op, table] : staged->values_container())
      if (operators_.find(op) == operators_.end()) tables.emplace_back(op, &table);
  return tables;
}

bool InMemoryStateBackend::is_live_locked_(std::uint64_t op, const Table* table) const {
  auto t = operators_.find(op);
  return t != operators_.end() && &t->second == table;
}

void InMemoryStateBackend::capture_rows_(std::optional<CheckpointId> checkpoint, CapturedRows& out) const {
  // A first count needs the table sizes and the live key bytes, which are
  // kept; only staged copies are walked.
  std::size_t rows = 0, key_bytes = 0;
  {
    std::lock_guard lock(mutex_);
    key_bytes = live_key_bytes_;
    for (const auto& [op, table] : tables_locked_(checkpoint)) {
      rows += table->size();
      if (!is_live_locked_(op, table)) {
        for (const auto& [k, v] : table->values_container()) key_bytes += k.size();
      }
    }
  }
  // Sized and written once before the lock is taken again, with room for
  // what stages add meanwhile: under the lock only the copying remains.
  rows += rows / 16 + 16;
  key_bytes += key_bytes / 16 + 256;
  out.charge = MemoryReservation(memory_budget_, MemoryCategory::Checkpoint, 0);
  out.charge.resize(rows * sizeof(CapturedRow) + key_bytes);
  out.rows.resize(rows);
  out.keys.resize(key_bytes);

  std::lock_guard lock(mutex_);
  for (const auto& [op, table] : tables_locked_(checkpoint)) {
    const auto& entries = table->values_container();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Keys longer than the string's own buffer live elsewhere on the heap:
      // asking for a few ahead overlaps their cache misses.
      constexpr std::size_t kAhead = 16;
      if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].first.data());
      const auto& [k, v] = entries[i];
      if (out.count == out.rows.size()) out.rows.resize(out.rows.size() * 2);
      if (out.key_bytes + k.size() > out.keys.size()) {
        out.keys.resize(std::max(2 * out.keys.size(), out.key_bytes + k.size()));
      }
      std::memcpy(out.keys.data() + out.key_bytes, k.data(), k.size());
      out.key_bytes += k.size();
      out.rows[out.count++] = CapturedRow{op, out.key_bytes, v.data(), v.size()};
      out.value_bytes += v.size();
    }
  }
  const std::uint64_t held = out.rows.size() * sizeof(CapturedRow) + out.keys.size();
  if (held > out.charge.bytes()) out.charge.resize(held);
  out.versions = state_versions_;
  out.fingerprints = state_fingerprints_;
}

StateBackend::Bytes InMemoryStateBackend::encode_(const CapturedRows& captured) const {
  SnapshotArrowWriter writer(0, memory_budget_);
  writer.reserve(captured.count, captured.key_bytes, captured.value_bytes);
  std::size_t key_begin = 0;
  for (std::size_t i = 0; i < captured.count; ++i) {
    const CapturedRow& row = captured.rows[i];
    writer.append(row.op, std::string_view(captured.keys.data() + key_begin, row.key_end - key_begin),
                  std::string_view(reinterpret_cast<const char*>(row.value), row.value_size));
    key_begin = row.key_end;
  }
  return writer.finish(captured.versions, captured.fingerprints);
}

Snapshot InMemoryStateBackend::snapshot(CheckpointId checkpoint) {
  const auto start = std::chrono::steady_clock::now();
  // The lock is held only while the rows are copied out; the columns are
  // built and the stream encoded after it, while stages keep working.
  CaptureScope scope(*this);
  Bytes payload;
  {
    CapturedRows captured;
    capture_rows_(checkpoint, captured);
    payload = encode_(captured);
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t duration = metrics::elapsed_ns(start);
  for (auto it = staged_.begin(); it != staged_.end() && it->first <= checkpoint.value();) {
    retire_locked_(it->second);
    it = staged_.erase(it);
  }
  staged_reservations_.erase(staged_reservations_.begin(), staged_reservations_.upper_bound(checkpoint.value()));
  last_snapshot_bytes_ = static_cast<std::int64_t>(payload.size());
  metrics::state::snapshot_completed(kMetricLabel, payload.size(), duration);
  metrics::state::keyed_keys_set(kMetricLabel, static_cast<std::int64_t>(live_entries_locked_()));
  return Snapshot{checkpoint, std::move(payload)};
}

void InMemoryStateBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  retire_locked_(operators_);
  operators_.clear();
  live_key_bytes_ = 0;
  account_ = KeyedMemoryAccount();
  account_.bind(memory_budget_);
  state_versions_ = StateVersionMap();
  state_fingerprints_ = StateFingerprintMap();
  for (auto& [id, tables] : staged_) retire_locked_(tables);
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
  std::uint64_t dropped = 0;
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
          ++dropped;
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
      if (it != table->end() && is_operator_state_key(key) && it->second.size() == 8 && value.size() == 8) {
        const std::int64_t incoming = detail::read_i64_le(reinterpret_cast<const std::byte*>(value.data()));
        if (detail::read_i64_le(it->second.data()) >= incoming) continue;
      }
      if (account_.bound()) charge_locked_(op, key, key.size() + value.size() + kEntryOverhead);
      if (it == table->end()) {
        Bytes v;
        assign_bytes(v, value);
        table->emplace(std::string(key), std::move(v));
        live_key_bytes_ += key.size();
      } else {
        assign_bytes(it.value(), value);
      }
    }
  }
  if (dropped > 0) {
    metrics::state::restore_keys_dropped(kMetricLabel, dropped);
    log::warn("state.restore",
              "restore discarded " + std::to_string(dropped) +
                  " keyed entries whose key group falls outside this subtask's assigned range [" +
                  std::to_string(range.first) + ", " + std::to_string(range.end) +
                  "). During a rescale that is correct - a subtask keeps only its share of a parent's snapshot. "
                  "Outside one it is state LOSS: those entries were written by a subtask that did not own their "
                  "key group, so no subtask will restore them, and this job has resumed with a hole in its state. "
                  "The usual cause is an operator keeping keyed state on a stream that was never key-partitioned.");
  }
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
  CaptureScope scope(*this);
  CapturedRows captured;
  capture_rows_(std::nullopt, captured);
  return encode_(captured);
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
  std::lock_guard lock(mutex_);
  retire_locked_(operators_);
  operators_.clear();
  live_key_bytes_ = 0;
  for (auto& [id, tables] : staged_) retire_locked_(tables);
  staged_.clear();
  staged_reservations_.clear();
  // Rebinding an emptied account releases its whole charge.
  account_ = KeyedMemoryAccount();
  account_.bind(memory_budget_);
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
