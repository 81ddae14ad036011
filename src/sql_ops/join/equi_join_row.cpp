#include "sql_ops/join/equi_join_row.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/join/join_state.h"
#include "sql_ops/key_text.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;
using Entry = EquiJoinRowOp::Entry;
using Entries = EquiJoinRowOp::Entries;

constexpr char kLeftSlot[] = "ejL";
constexpr char kRightSlot[] = "ejR";
constexpr char kDeadlineSlot[] = "ej_ttl";
constexpr char kLeftList[] = "join.left.entries";
constexpr char kRightList[] = "join.right.entries";
// A partitioned run sends its output once this many rows have gathered.
constexpr std::size_t kFlushRows = 64;
// A flush of fewer rows than this counts as small for the output form.
constexpr std::uint64_t kLargeFlush = 64;
// Consecutive small flushes after which columnar output ends, and flushes in
// row form after which it is tried again.
constexpr std::int32_t kSmallFlushesBeforeRows = 4;
constexpr std::int32_t kRowFlushesBeforeColumnar = 64;

std::uint64_t entry_bytes(const Entry& entry) { return 8 + 24 + join_detail::row_bytes(entry.row); }

bool same_text(const JsonValue& a, const JsonValue& b) {
  if (a == b) return true;
  // 1 and 1.0 print alike, and NaN equals NaN by its text.
  std::string x, y;
  a.serialize_into(x);
  b.serialize_into(y);
  return x == y;
}

// Whether the two rows have the same cells, their row kinds aside: the
// identity by which a retraction finds its stored twin.
bool rows_match(const Row& a, const Row& b) {
  const config::InternedName kind = row_kind_name();
  auto i = a.begin();
  auto j = b.begin();
  for (;;) {
    while (i != a.end() && i->first == kind) ++i;
    while (j != b.end() && j->first == kind) ++j;
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (i->first != j->first || !same_text(i->second, j->second)) return false;
    ++i;
    ++j;
  }
}

const Entry& entry_of(const Entry& entry) { return entry; }
const Entry& entry_of(const PartitionedList<Entry>::Entry& held) { return held.value; }

config::InternedName output_name(const std::string& alias, const std::string& column) {
  return config::InternedName::intern(alias.empty() ? column : alias + "_" + column);
}

}  // namespace

// One key's list of a side in the in-memory tables (or read from keyed state
// in the asynchronous mode).
class EquiJoinRowOp::TableSide {
 public:
  explicit TableSide(KeyEntries& key) : key_(key) {}

  std::size_t size() const noexcept { return key_.entries.size(); }
  const Entry& get(std::size_t i) const { return key_.entries[i]; }
  void set_padded(std::size_t i, const Entry&, bool padded) {
    key_.entries[i].padded = padded;
    changed = true;
  }
  const Row& append(Entry&& entry) {
    key_.row_bytes += join_detail::row_bytes(entry.row);
    key_.entries.push_back(std::move(entry));
    changed = true;
    return key_.entries.back().row;
  }
  std::optional<std::size_t> find(const Row& row) const {
    for (std::size_t i = 0; i < key_.entries.size(); ++i) {
      if (rows_match(key_.entries[i].row, row)) return i;
    }
    return std::nullopt;
  }
  Entry remove(std::size_t i) {
    Entry removed = std::move(key_.entries[i]);
    key_.entries.erase(key_.entries.begin() + static_cast<std::ptrdiff_t>(i));
    const std::uint64_t bytes = join_detail::row_bytes(removed.row);
    key_.row_bytes = key_.row_bytes > bytes ? key_.row_bytes - bytes : 0;
    changed = true;
    return removed;
  }

  bool changed = false;

 private:
  KeyEntries& key_;
};

// One key's list of a side in a partitioned list on disk, read an entry at a
// time.
class EquiJoinRowOp::ListSide {
 public:
  ListSide(PartitionedList<Entry>& list, const std::string& key) : list_(list), key_(key), size_(list.size(key)) {}

  std::uint64_t size() const noexcept { return size_; }
  PartitionedList<Entry>::Entry get(std::uint64_t i) const { return list_.at(key_, i); }
  void set_padded(std::uint64_t i, const Entry& current, bool padded) {
    Entry changed = current;
    changed.padded = padded;
    list_.put(key_, i, changed);
  }
  const Row& append(Entry&& entry) {
    list_.put(key_, size_, entry);
    list_.set_size_(key_, size_ + 1);
    ++size_;
    last_ = std::move(entry);
    return last_.row;
  }
  std::optional<std::uint64_t> find(const Row& row) {
    for (std::uint64_t i = 0; i < size_; ++i) {
      auto held = list_.at(key_, i);
      if (rows_match(held.value.row, row)) {
        found_ = std::move(held.value);
        return i;
      }
    }
    return std::nullopt;
  }
  // The entry find found last.
  Entry remove(std::uint64_t i) {
    list_.erase(key_, i);
    --size_;
    return std::move(found_);
  }

 private:
  PartitionedList<Entry>& list_;
  const std::string& key_;
  std::uint64_t size_;
  Entry last_;
  Entry found_;
};

EquiJoinRowOp::EquiJoinRowOp(Params params, columnar::MemoryPool* pool)
    : left_key_column_(std::move(params.left_key_column)),
      right_key_column_(std::move(params.right_key_column)),
      left_alias_(std::move(params.left_alias)),
      right_alias_(std::move(params.right_alias)),
      kind_(params.kind),
      left_columns_(std::move(params.left_columns)),
      right_columns_(std::move(params.right_columns)),
      left_key_(left_key_column_),
      right_key_(right_key_column_),
      ttl_(params.ttl_ms, params.ttl_event_time),
      columnar_schema_(std::move(params.columnar_schema)),
      list_codec_(entry_list_codec()) {
  out_cols_.reserve(left_columns_.size() + right_columns_.size());
  for (const auto& column : left_columns_) {
    out_cols_.push_back(OutCol{output_name(left_alias_, column), true, operators::ColumnHandle(column)});
  }
  for (const auto& column : right_columns_) {
    out_cols_.push_back(OutCol{output_name(right_alias_, column), false, operators::ColumnHandle(column)});
  }
  by_name_.resize(out_cols_.size());
  for (std::size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  std::stable_sort(by_name_.begin(), by_name_.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = out_cols_[a].name;
    const auto& y = out_cols_[b].name;
    return x != y && x.view() < y.view();
  });
  for (std::size_t i = 1; i < by_name_.size(); ++i) {
    if (out_cols_[by_name_[i - 1]].name == out_cols_[by_name_[i]].name) duplicate_names_ = true;
  }

  // Columnar output when the schema names every output column.
  if (columnar_schema_.empty() || duplicate_names_) return;
  std::vector<RowColumn> columns;
  for (const std::size_t i : by_name_) {
    const auto found = std::find_if(columnar_schema_.begin(), columnar_schema_.end(),
                                    [&](const RowColumn& c) { return c.name == out_cols_[i].name.view(); });
    if (found == columnar_schema_.end()) {
      columnar_index_.clear();
      return;
    }
    columns.push_back(*found);
    columnar_index_.push_back(i);
  }
  columnar_.emplace(std::move(columns), pool);
  columnar_cells_.resize(columnar_index_.size());
}

EquiJoinRowOp::~EquiJoinRowOp() = default;

Codec<EquiJoinRowOp::Entries> EquiJoinRowOp::entry_list_codec() {
  return join_detail::flagged_list_codec<Entry>("n", &Entry::padded);
}

Codec<EquiJoinRowOp::Entry> EquiJoinRowOp::entry_codec() {
  return join_detail::flagged_entry_codec<Entry>("n", &Entry::padded);
}

bool EquiJoinRowOp::preserved_(bool left) const noexcept {
  switch (kind_) {
    case EquiJoinKind::left_outer: return left;
    case EquiJoinKind::right_outer: return !left;
    case EquiJoinKind::full_outer: return true;
    case EquiJoinKind::inner: break;
  }
  return false;
}

KeyedState<std::string, EquiJoinRowOp::Entries> EquiJoinRowOp::slot_(StateBackend& backend, OperatorId op,
                                                                      bool left) const {
  return KeyedState<std::string, Entries>(backend, op, left ? kLeftSlot : kRightSlot, string_codec(), list_codec_);
}

StateTtlTracker::DeadlineSlot EquiJoinRowOp::deadline_slot_(StateBackend& backend, OperatorId op) const {
  return StateTtlTracker::DeadlineSlot(backend, op, kDeadlineSlot, string_codec(), int64_codec());
}

void EquiJoinRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  ttl_.bind(ctx_ != nullptr ? ctx_->memory_budget : nullptr);
  async_ = backend != nullptr && backend->supports_async_get();
  keyed_ = backend != nullptr;

  // Both lists are bound: a checkpoint that holds the marker of one only
  // (the right one too) is refused, not read as the other modes' state.
  const bool left_bound = left_list_.bind(ctx_, kLeftList, entry_codec(), entry_bytes, std::string(), false);
  const bool right_bound = right_list_.bind(ctx_, kRightList, entry_codec(), entry_bytes, std::string(), false);
  if (left_bound != right_bound || (left_bound && left_list_.restored_layout() != right_list_.restored_layout())) {
    throw std::runtime_error("SQL_SPILL_ERROR: inconsistent join entry format");
  }
  if (left_bound) {
    mode_ = Mode::partitioned;
    columnar_.reset();
    if (backend != nullptr) {
      const OperatorId op = ctx_->operator_id;
      if (!left_list_.restored_layout()) {
        // State of the other modes moves into the lists; its slots go at the
        // next checkpoint.
        for (const bool left : {true, false}) {
          PartitionedList<Entry>& list = left ? left_list_ : right_list_;
          std::vector<std::string>& moved = left ? dirty_left_ : dirty_right_;
          sql_ops::strict_scan(slot_(*backend, op, left), [&](const std::string& key, const Entries& entries) {
            for (const Entry& entry : entries) list.append(key, entry);
            moved.push_back(key);
          });
        }
        migrated_ = true;
      }
      if (ttl_.on()) ttl_.restore(deadline_slot_(*backend, op));
    }
    if (ttl_.on()) {
      const auto track = [&](const std::string& key, std::uint64_t) { ttl_.track_restored(key); };
      left_list_.visit_groups(track);
      right_list_.visit_groups(track);
    }
    return;
  }

  const std::shared_ptr<MemoryBudget> budget = ctx_ != nullptr && !async_ ? ctx_->memory_budget : nullptr;
  mode_ = async_ ? Mode::async : budget != nullptr ? Mode::working_set : Mode::memory;
  Codec<KeyEntries> table_codec;
  table_codec.encode = [codec = list_codec_](const KeyEntries& key) { return codec.encode(key.entries); };
  table_codec.decode = [codec = list_codec_](std::span<const std::byte> in) -> std::optional<KeyEntries> {
    auto entries = codec.decode(in);
    if (!entries) return std::nullopt;
    KeyEntries key;
    for (const Entry& entry : *entries) key.row_bytes += join_detail::row_bytes(entry.row);
    key.entries = std::move(*entries);
    return key;
  };
  const auto sizer = [](const KeyEntries& key) {
    return 24 + 32 * static_cast<std::uint64_t>(key.entries.capacity()) + key.row_bytes;
  };
  // No spill directory: with one and a budget the lists hold the state.
  left_ws_.bind(budget, table_codec, sizer, std::string());
  right_ws_.bind(budget, table_codec, sizer, std::string());
  link_working_sets(left_ws_, right_ws_);
  if (backend == nullptr) return;
  const OperatorId op = ctx_->operator_id;

  if (async_) {
    columnar_.reset();
    // Each record reads its key's lists; only the deadlines are read here,
    // and the keys of stored state that have none.
    if (!ttl_.on()) return;
    ttl_.restore(deadline_slot_(*backend, op));
    for (const bool left : {true, false}) {
      sql_ops::strict_scan(slot_(*backend, op, left),
                           [&](const std::string& key, const Entries&) { ttl_.track_restored(key); });
    }
    return;
  }
  for (const bool left : {true, false}) {
    WorkingSet<Table>& set = left ? left_ws_ : right_ws_;
    sql_ops::strict_scan(slot_(*backend, op, left), [&](const std::string& key, const Entries& entries) {
      KeyEntries restored;
      for (const Entry& entry : entries) restored.row_bytes += join_detail::row_bytes(entry.row);
      restored.entries = entries;
      set.restore(key, std::move(restored));
    });
  }
  if (!ttl_.on()) return;
  ttl_.restore(deadline_slot_(*backend, op));
  for (const auto& [key, entries] : left_) ttl_.track_restored(key);
  for (const auto& [key, entries] : right_) ttl_.track_restored(key);
}

void EquiJoinRowOp::process_element1(Input1& element, Output& out) {
  if (element.is_data()) process_(element.batch(), true, out);
}

void EquiJoinRowOp::process_element2(Input2& element, Output& out) {
  if (element.is_data()) process_(element.batch(), false, out);
}

void EquiJoinRowOp::process_(Batch<Row>& batch, bool left, Output& out) {
  join_detail::observe_event_times(ttl_, batch);
  Batch<Row>::Rows output;
  for (auto& record : batch.rows()) handle_(std::move(record.value), left, output, out);
  emit_joined_(output, out);
}

bool EquiJoinRowOp::key_of_(const Row& row, bool left) {
  const JsonValue* cell = operators::row_cell(row, left ? left_key_ : right_key_);
  if (cell->kind() == JsonValue::null_kind) return false;
  key_buf_.clear();
  sql_ops::append_key_text(key_buf_, *cell);
  return true;
}

void EquiJoinRowOp::emit_no_key_(const Row& row, bool left, bool retraction, Batch<Row>::Rows& out) {
  if (preserved_(left)) emit_outer_(row, left, retraction ? "delete" : "insert", out);
}

void EquiJoinRowOp::handle_(Row&& row, bool left, Batch<Row>::Rows& out, Output& emitter) {
  const bool retraction = is_retraction(row);
  if (!key_of_(row, left)) {
    emit_no_key_(row, left, retraction, out);
    if (mode_ == Mode::partitioned && out.size() >= kFlushRows) emit_joined_(out, emitter);
    return;
  }
  switch (mode_) {
    case Mode::partitioned:
      handle_entries_(std::move(row), left, retraction, out, emitter);
      return;
    case Mode::working_set:
      left_ws_.load(key_buf_);
      right_ws_.load(key_buf_);
      handle_loaded_(std::move(row), left, retraction, out);
      left_ws_.commit(key_buf_);
      right_ws_.commit(key_buf_);
      return;
    case Mode::memory:
    case Mode::async:
      handle_loaded_(std::move(row), left, retraction, out);
      return;
  }
}

void EquiJoinRowOp::mark_dirty_(std::vector<std::string>& dirty, KeyEntries& entries, const std::string& key) {
  if (!keyed_ || entries.dirty) return;
  entries.dirty = true;
  dirty.push_back(key);
}

void EquiJoinRowOp::handle_loaded_(Row&& row, bool left, bool retraction, Batch<Row>::Rows& out) {
  Table& own_table = left ? left_ : right_;
  Table& other_table = left ? right_ : left_;
  auto own = own_table.find(key_buf_);
  if (own == own_table.end()) {
    if (retraction) return;
    own = own_table.emplace(key_buf_, KeyEntries{}).first;
  }
  auto other = other_table.find(key_buf_);
  KeyEntries none;
  TableSide own_side(own->second);
  TableSide other_side(other == other_table.end() ? none : other->second);
  apply_(std::move(row), left, retraction, own_side, other_side, out, [] {});
  if (own_side.changed) mark_dirty_(left ? dirty_left_ : dirty_right_, own->second, own->first);
  if (other_side.changed) mark_dirty_(left ? dirty_right_ : dirty_left_, other->second, other->first);
  if (!retraction) ttl_.touch(key_buf_);
}

void EquiJoinRowOp::handle_entries_(Row&& row, bool left, bool retraction, Batch<Row>::Rows& out, Output& emitter) {
  ListSide own(left ? left_list_ : right_list_, key_buf_);
  ListSide other(left ? right_list_ : left_list_, key_buf_);
  apply_(std::move(row), left, retraction, own, other, out, [&] {
    if (out.size() >= kFlushRows) emit_joined_(out, emitter);
  });
  if (!retraction) ttl_.touch(key_buf_);
}

template <typename Own, typename Other, typename After>
void EquiJoinRowOp::apply_(Row&& row, bool left, bool retraction, Own& own, Other& other, Batch<Row>::Rows& out,
                           After&& after) {
  const bool own_kept = preserved_(left);
  const bool other_kept = preserved_(!left);
  if (!retraction) {
    const bool alone = other.size() == 0;
    const Row& added = own.append(Entry{std::move(row), own_kept && alone});
    for (std::uint64_t i = 0; i < other.size(); ++i) {
      const auto& held = other.get(i);
      const Entry& partner = entry_of(held);
      if (other_kept && partner.padded) {
        emit_outer_(partner.row, !left, "delete", out);
        other.set_padded(i, partner, false);
      }
      emit_pair_(left ? added : partner.row, left ? partner.row : added, nullptr, out);
      after();
    }
    if (alone) {
      if (own_kept) emit_outer_(added, left, "insert", out);
      after();
    }
    return;
  }
  const auto found = own.find(row);
  if (!found) return;
  const Entry removed = own.remove(*found);
  if (other.size() > 0) {
    for (std::uint64_t i = 0; i < other.size(); ++i) {
      const auto& held = other.get(i);
      const Entry& partner = entry_of(held);
      // The stored row, so that the delete repeats the insert's cells.
      emit_pair_(left ? removed.row : partner.row, left ? partner.row : removed.row, "delete", out);
      after();
    }
    if (other_kept && own.size() == 0) {
      for (std::uint64_t i = 0; i < other.size(); ++i) {
        const auto& held = other.get(i);
        const Entry& partner = entry_of(held);
        if (partner.padded) continue;
        emit_outer_(partner.row, !left, "insert", out);
        other.set_padded(i, partner, true);
        after();
      }
    }
  } else if (own_kept && removed.padded) {
    emit_outer_(removed.row, left, "delete", out);
  }
  after();
}

Row EquiJoinRowOp::build_(const Row* left, const Row* right) const {
  static const JsonValue null_cell;
  const auto cell = [&](const OutCol& c) -> const JsonValue& {
    const Row* source = c.from_left ? left : right;
    return source == nullptr ? null_cell : *operators::row_cell(*source, c.column);
  };
  if (!duplicate_names_) {
    Row::container_type cells;
    cells.reserve(by_name_.size() + 1);  // and the row kind
    for (const std::size_t i : by_name_) cells.emplace_back(out_cols_[i].name, cell(out_cols_[i]));
    return Row::from_entries(std::move(cells));
  }
  // A later column of a name wins: the right side's over the left's.
  Row row;
  for (const OutCol& c : out_cols_) row[c.name] = cell(c);
  return row;
}

void EquiJoinRowOp::emit_pair_(const Row& left, const Row& right, const char* kind, Batch<Row>::Rows& out) {
  if (columnar_) {
    if (columnar_on_ && kind == nullptr && kind_ == EquiJoinKind::inner) {
      for (std::size_t k = 0; k < columnar_index_.size(); ++k) {
        const OutCol& c = out_cols_[columnar_index_[k]];
        const JsonValue* cell = operators::row_cell(c.from_left ? left : right, c.column);
        columnar_cells_[k] = cell->kind() == JsonValue::null_kind ? nullptr : cell;
      }
      if (columnar_->try_append_row(columnar_cells_, std::nullopt)) return;
    }
    bail_columnar_to_rows_(out);
  }
  Row joined = build_(&left, &right);
  if (kind != nullptr) {
    set_row_kind(joined, kind);
  } else if (kind_ != EquiJoinKind::inner) {
    set_row_kind(joined, "insert");
  }
  out.push_back(Record<Row>{std::move(joined), std::nullopt, std::nullopt});
}

void EquiJoinRowOp::emit_outer_(const Row& row, bool left, const char* kind, Batch<Row>::Rows& out) {
  if (columnar_) bail_columnar_to_rows_(out);
  Row joined = left ? build_(&row, nullptr) : build_(nullptr, &row);
  set_row_kind(joined, kind);
  out.push_back(Record<Row>{std::move(joined), std::nullopt, std::nullopt});
}

void EquiJoinRowOp::bail_columnar_to_rows_(Batch<Row>::Rows& out) {
  detail::columnar_output_bail_counter().fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish();
  columnar_.reset();
  if (batch == nullptr || batch->num_rows() == 0) return;
  auto rows = rows_from_record_batch(*batch);
  if (!rows) throw std::logic_error("equi_join_row: columnar output rows cannot be read back");
  for (auto& r : *rows) out.push_back(std::move(r));
}

void EquiJoinRowOp::emit_joined_(Batch<Row>::Rows& out, Output& emitter) {
  std::uint64_t n = out.size();
  if (columnar_ && columnar_->pending_rows() > 0) {
    std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish();
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    n += rows;
    emitter.emit_data(Batch<Row>(std::move(batch), rows, row_materialize_fn()));
  }
  if (!out.empty()) {
    emitter.emit_data(Batch<Row>(std::move(out)));
    out = {};
  }
  if (n == 0 || !columnar_) return;
  if (columnar_on_) {
    if (n >= kLargeFlush) {
      small_flushes_ = 0;
    } else if (++small_flushes_ >= kSmallFlushesBeforeRows) {
      columnar_on_ = false;
      row_flushes_ = 0;
    }
    return;
  }
  if (++row_flushes_ >= kRowFlushesBeforeColumnar) {
    columnar_on_ = true;
    small_flushes_ = 0;
  }
}

void EquiJoinRowOp::process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), true, out, controller);
}

void EquiJoinRowOp::process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), false, out, controller);
}

void EquiJoinRowOp::process_async_(const Batch<Row>& batch, bool left, Output& out,
                                   AsyncExecutionController& controller) {
  controller_ = &controller;
  join_detail::observe_event_times(ttl_, batch);
  for (const auto& record : batch.rows()) {
    const bool retraction = is_retraction(record.value);
    if (!key_of_(record.value, left)) {
      Batch<Row>::Rows rows;
      emit_no_key_(record.value, left, retraction, rows);
      if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
      continue;
    }
    std::string key = key_buf_;
    const std::uint64_t after = controller.watermarks_queued();
    const std::int64_t seen = ttl_.max_seen();
    const bool submitted = controller.submit_with_retry(
        key, [this, row = record.value, key, left, retraction, after, seen, &out]() mutable {
          return record_async_(std::move(row), key, left, retraction, after, seen, out);
        });
    if (!submitted) return;  // stopped
  }
}

async::Task<EquiJoinRowOp::Entries> EquiJoinRowOp::read_async_(bool left, std::string key) {
  StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  const auto slot = slot_(backend, op, left);
  std::string stored;
  slot.encode_key_into(key, stored);
  std::optional<Bytes> raw = co_await backend.get_async(op, stored);
  if (!raw) co_return Entries{};
  auto entries = list_codec_.decode(*raw);
  if (!entries) throw std::runtime_error(sql_ops::damaged_state_text(slot.slot(), key));
  co_return std::move(*entries);
}

async::Task<void> EquiJoinRowOp::record_async_(Row row, std::string key, bool left, bool retraction,
                                               std::uint64_t after, std::int64_t seen, Output& out) {
  // A watermark before the record may still expire its key: it is read only
  // after that, as the synchronous path reads it.
  if (ttl_.on()) co_await expiry_.after(after);
  // Each read into a variable of its own: a co_await inside a braced
  // initializer is not one the compiler keeps its temporaries alive across.
  KeyEntries own;
  own.entries = co_await read_async_(left, key);
  KeyEntries other;
  other.entries = co_await read_async_(!left, key);
  StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  if (expiry_.expiring(key)) {
    // The key expired at a watermark that came before this record, and its
    // erasure waits behind it: what was read is gone.
    if (retraction) co_return;
    expiry_.take(key);
    erase_slots_(backend, op, key);
    own.entries.clear();
    other.entries.clear();
  }
  TableSide own_side(own);
  TableSide other_side(other);
  if (retraction && !own_side.find(row)) co_return;
  Batch<Row>::Rows rows;
  apply_(std::move(row), left, retraction, own_side, other_side, rows, [] {});
  // Touched as of the record's batch, not of the batches read since.
  if (!retraction) ttl_.touch(key, seen);
  if (own_side.changed) slot_(backend, op, left).put(key, own.entries);
  if (other_side.changed) slot_(backend, op, !left).put(key, other.entries);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
}

async::Task<void> EquiJoinRowOp::expire_async_(std::string key) {
  // A record of the key after the watermark may have erased it already.
  if (expiry_.take(key)) erase_slots_(*ctx_->state_backend, ctx_->operator_id, key);
  co_return;
}

void EquiJoinRowOp::erase_slots_(StateBackend& backend, OperatorId op, const std::string& key) {
  slot_(backend, op, true).erase(key);
  slot_(backend, op, false).erase(key);
  deadline_slot_(backend, op).erase(key);
}

void EquiJoinRowOp::drop_key_(const std::string& key) {
  if (mode_ == Mode::partitioned) {
    left_list_.erase_group(key);
    right_list_.erase_group(key);
  }
  left_ws_.erase(key);
  right_ws_.erase(key);
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  if (backend != nullptr) erase_slots_(*backend, ctx_->operator_id, key);
}

void EquiJoinRowOp::on_watermark(Watermark watermark, Output& out) {
  // Asynchronously by a task of the key's own, so that it comes after the
  // key's records before the watermark.
  const bool queued = mode_ == Mode::async && controller_ != nullptr;
  const std::vector<std::string> expired = expire_at_watermark(
      ttl_, watermark.timestamp, queued ? &expiry_ : nullptr, [this](const std::string& key) { drop_key_(key); },
      ctx_ != nullptr ? ctx_->operator_id.value() : id().value(), ctx_ != nullptr ? ctx_->metrics : nullptr);
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
  if (mode_ != Mode::async) return;
  // Each watermark the stage queued on the controller is released here once.
  expiry_.release(controller_, expired, [this](std::string key) { return expire_async_(std::move(key)); });
}

void EquiJoinRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  if (ctx_ == nullptr) return;
  switch (mode_) {
    case Mode::partitioned:
      left_list_.snapshot();
      right_list_.snapshot();
      if (migrated_) {
        for (const bool left : {true, false}) {
          auto slot = slot_(backend, op, left);
          for (const std::string& key : left ? dirty_left_ : dirty_right_) slot.erase(key);
        }
        dirty_left_.clear();
        dirty_right_.clear();
        migrated_ = false;
      }
      break;
    case Mode::memory:
    case Mode::working_set:
      for (const bool left : {true, false}) {
        Table& table = left ? left_ : right_;
        std::vector<std::string>& dirty = left ? dirty_left_ : dirty_right_;
        if (dirty.empty()) continue;
        auto slot = slot_(backend, op, left);
        for (const std::string& key : dirty) {
          auto it = table.find(key);
          if (it == table.end()) {
            slot.erase(key);
          } else if (it->second.dirty) {
            slot.put(key, it->second.entries);
            it->second.dirty = false;
          }
        }
        dirty.clear();
      }
      break;
    case Mode::async:
      break;
  }
  auto deadlines = deadline_slot_(backend, op);
  ttl_.flush(deadlines);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_equi_join_row(const plugin::BuildContext& ctx) {
  sql::EquiJoinRowOp::Params p;
  const std::string join_type = param(ctx, "join_type").value_or("inner");
  if (join_type == "inner") {
    p.kind = sql::EquiJoinKind::inner;
  } else if (join_type == "left_outer") {
    p.kind = sql::EquiJoinKind::left_outer;
  } else if (join_type == "right_outer") {
    p.kind = sql::EquiJoinKind::right_outer;
  } else if (join_type == "full_outer") {
    p.kind = sql::EquiJoinKind::full_outer;
  } else {
    throw std::runtime_error("equi_join_row: unknown join_type '" + join_type + "'");
  }
  p.left_key_column = param(ctx, "left_key_column").value_or("");
  if (p.left_key_column.empty()) throw std::runtime_error("equi_join_row: 'left_key_column' param is required");
  p.right_key_column = param(ctx, "right_key_column").value_or("");
  if (p.right_key_column.empty()) throw std::runtime_error("equi_join_row: 'right_key_column' param is required");
  p.left_alias = param(ctx, "left_alias").value_or("");
  p.right_alias = param(ctx, "right_alias").value_or("");
  p.left_columns = sql::projection_from_csv(param(ctx, "left_columns").value_or(""));
  p.right_columns = sql::projection_from_csv(param(ctx, "right_columns").value_or(""));
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.columnar_schema =
        sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  std::tie(p.ttl_ms, p.ttl_event_time) = sql::read_ttl_params(ctx);
  return std::make_shared<sql::EquiJoinRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
