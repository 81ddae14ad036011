#include "sql_ops/window/window_row.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <memory>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/leading_int64.h"
#include "core/saturating_add.h"
#include "json/json.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/window/window_support.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A firing of fewer rows than this counts as small for the output form.
constexpr std::uint64_t kLargeFiring = 64;
// Consecutive small firings after which columnar output is switched off, and
// firings in row form after which it is tried again.
constexpr std::int32_t kSmallFiringsBeforeRows = 4;
constexpr std::int32_t kRowFiringsBeforeColumnar = 64;
// Emptied lists of waiting windows kept for ends to come.
constexpr std::size_t kSparePendingLists = 16;
// The room of a new list when none is spare: lists mostly grow past it.
constexpr std::size_t kFreshPendingRoom = 8;
// The room past which a tumbling end's list gives up its spare room once a
// later end opens.
constexpr std::size_t kShrunkPendingRoom = 1024;

constexpr char kWindowSlot[] = "win";
constexpr char kWatermarkSlot[] = "winrow.wm";

std::int64_t minus(std::int64_t a, std::int64_t b) { return saturating_sub(a, b); }

static_assert(alignof(AggState) <= sql_ops::StateSlab::kGranule);

// Whether two rows of key cells are written alike by the window codec: an
// equal cell of another kind, or a double of another sign of zero, is not.
bool same_cells(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.kind() != y->second.kind()) return false;
    if (x->second.kind() == JsonValue::double_kind) {
      if (std::bit_cast<std::uint64_t>(x->second.get<double>()) != std::bit_cast<std::uint64_t>(y->second.get<double>())) {
        return false;
      }
    } else if (!(x->second == y->second)) {
      return false;
    }
  }
  return true;
}

bool same_name(const config::InternedName& name, const std::string& text) { return name.view() == text; }

std::uint64_t text_prefix(std::string_view text) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return prefix;
}

WindowMap::iterator window_ending(WindowMap& windows, std::int64_t end) {
  return std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.first == end; });
}

}  // namespace

KeyedState<std::string, WindowMap> WindowRowOp::window_slot_(StateBackend& backend, OperatorId op) {
  return KeyedState<std::string, WindowMap>(backend, op, kWindowSlot, string_codec(), window_map_codec());
}

// The columns and the values of a window that a ranked firing of panes
// writes at most; more go the general way.
constexpr std::size_t kMaxRankedColumns = 16;
constexpr std::size_t kMaxRankedValues = 19;
// The typed rows a firing of pane counts makes room for at least, at once.
constexpr std::size_t kFreshTypedRoom = 1024;
// The rows of the windows of one firing whose stage is kept for the next.
constexpr std::size_t kStagedRowsKept = std::size_t{1} << 16;

struct WindowRowOp::Firing {
  bool columnar = false;  // this firing tries columnar output
  bool fallback = false;  // a window could not go columnar: the rest go as rows
  std::uint64_t windows = 0;
  Batch<Row>::Rows rows;
  // Typed rows written in the builders' room and not taken yet, and the
  // room of their event times (null: to be found at the next).
  std::int64_t written = 0;
  std::int64_t* times = nullptr;
};

WindowRowOp::WindowRowOp(Params params, columnar::MemoryPool* pool)
    : kind_(params.shape.kind),
      shape_(params.shape),
      time_column_(params.time_column),
      group_keys_(params.group_keys),
      aggs_(std::move(params.aggs)),
      allowed_lateness_ms_(std::max<std::int64_t>(0, params.allowed_lateness_ms)),
      late_to_dlq_(params.late_to_dlq),
      groups_(params.group_keys.size()) {
  if (kind_ == Kind::hop && (shape_.slide < 1 || shape_.slide > shape_.size)) {
    throw std::runtime_error("window_row: HOP needs 0 < slide_ms <= size_ms");
  }
  if (kind_ == Kind::cumulate && (shape_.slide < 1 || shape_.size % shape_.slide != 0)) {
    throw std::runtime_error("window_row: CUMULATE needs step > 0 and size divisible by step");
  }
  pend_cache_.fill({0, pending_.end()});
  const std::vector<std::string>& outputs =
      params.group_key_outputs.size() == params.group_keys.size() ? params.group_key_outputs : params.group_keys;
  for (const auto& name : outputs) group_key_outputs_.push_back(config::InternedName::intern(name));
  for (std::size_t i = 0; i < group_key_outputs_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) distinct_key_outputs_ &= !(group_key_outputs_[i] == group_key_outputs_[j]);
  }
  for (const auto& name : params.group_keys) group_key_inputs_.push_back(config::InternedName::intern(name));
  group_key_names_ = params.group_keys;
  if (!params.window_start_output.empty()) {
    window_start_output_ = config::InternedName::intern(params.window_start_output);
  }
  if (!params.window_end_output.empty()) window_end_output_ = config::InternedName::intern(params.window_end_output);
  std::vector<std::string> read = {params.time_column};
  read.insert(read.end(), params.group_keys.begin(), params.group_keys.end());
  for (std::string& column : agg_input_columns(aggs_)) read.push_back(std::move(column));
  for (std::string& column : read) {
    if (std::find(input_columns_.begin(), input_columns_.end(), column) == input_columns_.end()) {
      input_columns_.push_back(std::move(column));
    }
  }

  // Hopping windows of counts fold a row once, into its pane, when a window
  // sums few panes: the counts of a window are its panes' sums.
  const bool counts = !aggs_.empty() && std::all_of(aggs_.begin(), aggs_.end(), [](const AggSpec& spec) {
    return spec.kind == AggFn::count && !spec.distinct && !spec.is_udaf;
  });
  counts_only_ = counts;
  counts_rows_only_ = counts && std::all_of(aggs_.begin(), aggs_.end(), [](const AggSpec& spec) {
    return spec.fold == AggFold::count_rows;
  });
  if (kind_ == Kind::hop && counts && shape_.slide < shape_.size && shape_.size < (std::int64_t{1} << 60)) {
    const std::int64_t pane = std::gcd(shape_.size, shape_.slide);
    if (shape_.size / pane <= 64) pane_ms_ = pane;
  }

  // Columnar output only when the schema names exactly the columns a window
  // row has.
  const std::vector<RowColumn>& schema = params.output_schema;
  if (schema.empty()) return;
  const std::size_t columns = group_key_outputs_.size() + aggs_.size() + (window_start_output_ ? 1 : 0) +
                              (window_end_output_ ? 1 : 0);
  if (schema.size() != columns) return;
  for (const RowColumn& column : schema) {
    const auto source = [&]() -> std::optional<std::pair<std::uint8_t, std::size_t>> {
      for (std::size_t i = 0; i < group_key_outputs_.size(); ++i) {
        if (same_name(group_key_outputs_[i], column.name)) return std::pair{std::uint8_t{0}, i};
      }
      for (std::size_t i = 0; i < aggs_.size(); ++i) {
        if (same_name(aggs_[i].name, column.name)) return std::pair{std::uint8_t{1}, i};
      }
      if (window_start_output_ && same_name(*window_start_output_, column.name)) return std::pair{std::uint8_t{2}, 0};
      if (window_end_output_ && same_name(*window_end_output_, column.name)) return std::pair{std::uint8_t{3}, 0};
      return std::nullopt;
    }();
    if (!source) {
      output_plan_.clear();
      return;
    }
    output_plan_.push_back(*source);
  }
  columnar_out_.emplace(schema, pool);
  cell_scratch_.resize(schema.size());
  cell_ptrs_.resize(schema.size());
  typed_output_ = distinct_key_outputs_;
  typed_int_text_ = group_key_outputs_.size() == 2;
  for (std::size_t c = 0; c < output_plan_.size() && typed_output_; ++c) {
    const columnar::Type::type id = columnar_out_->type(c).id();
    typed_output_ = id == columnar::Type::INT64 || id == columnar::Type::TIMESTAMP ||
                    (output_plan_[c].first == 0 && id == columnar::Type::STRING);
    if (const auto [source, index] = output_plan_[c]; source == 1) {
      const AggSpec& spec = aggs_[index];
      typed_output_ = typed_output_ && spec.kind == AggFn::count && !spec.distinct && spec.input_column.empty();
    } else if (source == 0) {
      typed_one_int_ = group_key_outputs_.size() == 1 && id != columnar::Type::STRING;
      typed_int_text_ = typed_int_text_ && (index == 0) == (id != columnar::Type::STRING);
    }
  }
  typed_one_int_ = typed_one_int_ && typed_output_;
  typed_int_text_ = typed_int_text_ && typed_output_;
}

WindowRowOp::~WindowRowOp() {
  groups_.each([&](GroupId, WindowGroup& group) { release_group_(group); });
}

std::string WindowRowOp::name() const {
  switch (kind_) {
    case Kind::hop: return "hopping_window_row";
    case Kind::cumulate: return "cumulate_window_row";
    case Kind::tumble: break;
  }
  return "tumbling_window_row";
}

void WindowRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  keyed_ = backend != nullptr;
  late_rows_.open(ctx_, name(), "sql.window");
  bool entries = false;
  if (ctx_ != nullptr) {
    // A count that is not whole would leave its group empty and its
    // elements behind.
    if (backend != nullptr && !backend->supports_async_get()) {
      for (const char* list : {"win.entries.groups", "win.values.groups"}) {
        KeyedState<std::string, std::string>(*backend, ctx_->operator_id, list, string_codec(), string_codec())
            .scan([](const std::string&, const std::string& count) {
              if (count.size() != 8) throw_spill_error("invalid partition length");
            });
      }
    }
    entries_.keep_in_memory();
    entries = entries_.bind(ctx_, kEntriesList, window_map_codec(), window_map_retained_bytes, std::string(), false);
  }
  mode_ = sql_ops::choose_state_mode(ctx_, entries, true);
  partitioned_ = mode_ == sql_ops::StateMode::entries;
  async_ = mode_ == sql_ops::StateMode::async;
  if (partitioned_) {
    open_partitioned_();
    return;
  }
  groups_.track_changes(keyed_);
  if (async_) {
    open_async_(*backend);
    return;
  }
  compact_.plan(aggs_);
  compact_on_ = CompactStates::suits(aggs_);
  compact_accs_.resize(aggs_.size());
  pane_words_.assign(compact_.width(), 0);
  if (mode_ == sql_ops::StateMode::budgeted) groups_.bind(ctx_->memory_budget);
  // Unbudgeted: the tables are charged to no account.
  const bool tumbling_counts = kind_ == Kind::tumble && counts_only_ && shape_.size < (std::int64_t{1} << 60);
  // A key of two cells under one output name keeps the cells of its rows.
  const bool int_text = group_key_names_.size() == 2 && distinct_key_outputs_;
  counts_on_ = compact_on_ && (pane_ms_ > 0 || tumbling_counts) && mode_ == sql_ops::StateMode::memory &&
               (group_key_names_.size() == 1 || int_text) && groups_.empty();
  if (counts_on_) {
    counts_pane_ = pane_ms_ > 0 ? pane_ms_ : shape_.size;
    counts_slide_ = pane_ms_ > 0 ? shape_.slide : shape_.size;
    counts_.reset(compact_.width(), int_text, counts_pane_);
    counts_next_end_ = end_after_(lateness_threshold_());
  }
  if (!keyed_ || !groups_.empty()) return;
  const OperatorId op = ctx_->operator_id;
  std::string text;
  groups_.restore(window_slot_(*backend, op), [&](std::string_view packed, const WindowMap& windows) {
    if (windows.empty()) return;
    sql_ops::PackedKey::key_text(packed, text);
    if (auto mismatched = mismatched_(text, windows)) {
      throw std::runtime_error(sql_ops::damaged_state_text(kWindowSlot, *mismatched));
    }
    const GroupId id = group_of_(packed, Groups::hash(packed));
    WindowGroup& group = groups_.value(id);
    set_group_keys_(group, windows.front().second.key_values);
    for (const auto& [end, bucket] : windows) {
      // A window's key cells are its group's when they are written alike.
      Row* own = same_cells(bucket.key_values, group_keys_of_(group)) ? nullptr : new Row(bucket.key_values);
      OpenWindow& window = open_window_(id, group.windows.size(), bucket.start, end, own);
      // Stored states that words stand for exactly go back into words.
      if (!window.compact() || !compact_.block_of(bucket.states, window.words(), compact_accs_.data())) {
        std::copy(bucket.states.begin(), bucket.states.end(), general_(window));
      }
    }
    commit_(id);
  });
  if (!groups_.empty()) counts_on_ = false;
}

void WindowRowOp::set_group_keys_(WindowGroup& group, Row key_values) {
  if (group.keys_set) return;
  group.keys_set = true;
  // Most packed keys read back as their cells: the group keeps no copy.
  unpacked_ = false;
  if (!same_cells(group_keys_of_(group), key_values)) group.keys = new Row(std::move(key_values));
}

const Row& WindowRowOp::group_keys_of_(const WindowGroup& group) const {
  if (group.keys != nullptr) return *group.keys;
  const std::string_view packed = groups_.key_of(group);
  if (unpacked_ && unpacked_key_ == packed) return unpacked_keys_;
  unpacked_key_.assign(packed);
  unpacked_ = true;
  // Firings go from group to group: a key of one integer is written over
  // the one cell in place.
  if (std::int64_t v = 0; group_key_outputs_.size() == 1 && sql_ops::PackedKey::one_int(packed, v)) {
    if (unpacked_keys_.size() == 1) {
      unpacked_keys_.begin()->second = JsonValue(v);
    } else {
      unpacked_keys_.clear();
      unpacked_keys_[group_key_outputs_.front()] = JsonValue(v);
    }
    return unpacked_keys_;
  }
  thread_local std::vector<JsonValue> cells;
  unpacked_keys_.clear();
  // A key that does not read back as cells (a double, a decimal) has none
  // here: a group of such a key keeps its own.
  if (!sql_ops::PackedKey::read_cells(packed, cells) || cells.size() != group_key_outputs_.size()) {
    return unpacked_keys_;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) unpacked_keys_[group_key_outputs_[i]] = std::move(cells[i]);
  return unpacked_keys_;
}

std::string_view WindowRowOp::packed_key_(const Row& row) {
  group_keys_.packed_into(row, packed_scratch_);
  return packed_scratch_;
}

WindowRowOp::GroupId WindowRowOp::group_of_(std::string_view key, std::uint64_t hash) {
  bool added = false;
  const GroupId id = groups_.find_or_add(key, hash, added);
  if (added) {
    groups_.value(id).hash = hash;
    // The text of a key of one integer is its digits.
    std::int64_t v = 0;
    if (group_key_names_.size() == 1 && sql_ops::PackedKey::one_int(key, v)) {
      char digits[24] = {};
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
      groups_.value(id).prefix = text_prefix(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    } else {
      sql_ops::PackedKey::key_text(key, order_scratch_[0]);
      groups_.value(id).prefix = text_prefix(order_scratch_[0]);
    }
  }
  return id;
}

std::size_t WindowRowOp::window_place_(const WindowGroup& group, std::int64_t end, std::size_t from) {
  if (from != kFromBack) {
    while (from < group.windows.size() && group.windows[from].end < end) ++from;
    return from;
  }
  std::size_t at = group.windows.size();
  while (at > 0 && group.windows[at - 1].end >= end) --at;
  return at;
}

OpenWindow& WindowRowOp::open_window_(GroupId id, std::size_t at, std::int64_t start, std::int64_t end, Row* keys,
                                      bool pend) {
  sql_ops::StateSlab& slab = groups_.slab();
  OpenWindow window;
  window.end = end;
  window.start = start;
  try {
    if (compact_on_ && keys == nullptr && compact_.width() == 1) {
      // One word costs no block of its own, nor a fetch apart from the window.
      window.set_inline_word();
    } else if (compact_on_ && keys == nullptr) {
      auto* words = reinterpret_cast<std::int64_t*>(slab.allocate(compact_.width() * sizeof(std::int64_t)));
      std::fill_n(words, compact_.width(), 0);
      window.set_words(words);
    } else if (!aggs_.empty() || keys != nullptr) {
      window.set_block(slab.allocate(states_bytes_(keys != nullptr)), keys);
      std::uninitialized_default_construct_n(window.states(), aggs_.size());
    }
  } catch (...) {
    delete keys;
    throw;
  }
  WindowGroup& group = groups_.value(id);
  // A group's windows grow by half: most groups keep a few, whose doubled
  // room would be much of what they hold.
  if (const std::uint32_t n = group.windows.size(); n == group.windows.room() && n >= 4) {
    group.windows.reserve(slab, n + n / 2);
  }
  group.windows.insert(slab, at, window);
  if (pend) pend_(end, id);
  return group.windows[at];
}

AggState* WindowRowOp::general_(OpenWindow& window) {
  if (!window.compact()) return window.states();
  sql_ops::StateSlab& slab = groups_.slab();
  // An inline word stays in the window while the states are made from it.
  std::int64_t* words = window.words();
  const bool held_inline = window.inline_word();
  window.set_block(slab.allocate(states_bytes_(false)), nullptr);
  std::uninitialized_default_construct_n(window.states(), aggs_.size());
  compact_.states_of(words, nullptr, window.states(), compact_accs_.data());
  if (!held_inline) slab.deallocate(reinterpret_cast<std::byte*>(words), compact_.width() * sizeof(std::int64_t));
  return window.states();
}

void WindowRowOp::fold_into_(OpenWindow& window, const Row& row) {
  if (window.compact() && compact_.fold_row(window.words(), nullptr, row, compact_accs_.data())) return;
  AggState* states = general_(window);
  for (std::size_t i = 0; i < aggs_.size(); ++i) update_agg(states[i], aggs_[i], row);
}

void WindowRowOp::fold_slice_into_(OpenWindow& window, std::span<const VecAggCol> columns,
                                   std::span<const std::int64_t> rows) {
  if (window.compact() && compact_.fold_slice(window.words(), nullptr, columns, rows, compact_accs_.data())) return;
  vectorised_fold_slice(aggs_, columns, rows, std::span(general_(window), aggs_.size()));
}

std::span<AggState> WindowRowOp::states_of_(const OpenWindow& window) const {
  if (!window.compact()) return {window.states(), aggs_.size()};
  compact_scratch_.resize(aggs_.size());
  compact_.states_of(window.words(), nullptr, compact_scratch_.data(), compact_accs_.data());
  return compact_scratch_;
}

void WindowRowOp::close_window_(OpenWindow& window) {
  if (window.compact()) {
    if (!window.inline_word()) groups_.slab().deallocate(window.block(), compact_.width() * sizeof(std::int64_t));
  } else if (window.block() != nullptr) {
    Row* keys = window.keys();
    std::destroy_n(window.states(), aggs_.size());
    groups_.slab().deallocate(window.block(), states_bytes_(keys != nullptr));
    delete keys;
  }
  window = OpenWindow{};
}

void WindowRowOp::commit_(GroupId id) {
  if (!groups_.budgeted()) return;
  WindowGroup& group = groups_.value(id);
  std::uint64_t apart = 0;
  for (const OpenWindow& window : group.windows) {
    for (std::size_t j = 0; !window.compact() && j < aggs_.size(); ++j) {
      const AggState& state = window.states()[j];
      apart += std::max<std::uint64_t>(agg_state_retained_bytes(state), sizeof(AggState)) - sizeof(AggState);
    }
    if (window.keys() != nullptr) apart += 40 * std::uint64_t(window.keys()->capacity());
  }
  if (group.keys != nullptr) apart += 40 * std::uint64_t(group.keys->capacity());
  groups_.commit(id, group.apart, apart);
}

void WindowRowOp::release_group_(WindowGroup& group) {
  groups_.release_apart(group.apart);
  for (OpenWindow& window : group.windows) close_window_(window);
  group.windows.release(groups_.slab());
  delete group.keys;
  group.keys = nullptr;
  group.keys_set = false;
}

void WindowRowOp::process(const Input& element, Output& out) {
  if (element.is_data()) {
    uncount_();
    for (const Record<Row>& record : element.batch().rows()) handle_record_(record.value);
    return;
  }
  // Windows close at the highest watermark seen.
  sql_ops::forward_firing(*this, element, out, [this](Watermark, Output& o) {
    if (partitioned_) {
      fire_entries_(watermark_, o);
    } else {
      fire_due_(watermark_, o);
    }
  });
}

void WindowRowOp::on_watermark(Watermark watermark, Output& out) {
  // Asynchronously the stage ran the due timers as tasks before this
  // watermark, which took their windows out; an idle one leaves them
  // registered.
  if (async_) {
    if (!watermark.idle) emit_async_fired_(watermark.timestamp, out);
    out.emit_watermark(watermark);
    return;
  }
  Operator::on_watermark(watermark, out);
}

void WindowRowOp::on_watermark_observed(Watermark watermark) {
  if (watermark.idle) return;
  if (!watermark_seen_ || watermark.timestamp > watermark_) watermark_ = watermark.timestamp;
  watermark_seen_ = true;
}

std::optional<std::int64_t> WindowRowOp::event_time_(const Row& row) const {
  return event_time_of(*operators::row_cell(row, time_column_));
}

std::int64_t WindowRowOp::lateness_threshold_() const {
  return watermark_seen_ ? minus(watermark_, allowed_lateness_ms_) : kMin;
}

bool WindowRowOp::due_(std::int64_t end, std::int64_t watermark) const {
  // The end of a bounded input closes every window, whatever the lateness.
  return watermark == kMax || watermark >= detail::saturating_add(end, allowed_lateness_ms_);
}

void WindowRowOp::handle_record_(const Row& row) {
  const std::optional<std::int64_t> t = event_time_(row);
  if (!t) {
    time_drops_.add(ctx_, 1);
    return;
  }
  if (partitioned_) {
    handle_entry_record_(row, *t);
    return;
  }
  const std::string_view key = packed_key_(row);
  GroupId group = groups_.find(key);
  if (!fold_row_(group, key, row, *t, lateness_threshold_())) {
    late_(row);
    return;
  }
  mark_dirty_(group);
  commit_(group);
}

bool WindowRowOp::fold_row_(GroupId& group, std::string_view key, const Row& row, std::int64_t t,
                            std::int64_t threshold) {
  windows_for(shape_, t, window_scratch_);
  bool accepted = false;
  for (const WindowBounds& window : window_scratch_) {
    if (window.end <= threshold) continue;
    if (group == Groups::kNone) group = group_of_(key, Groups::hash(key));
    fold_into_(window_for_(group, window.start, window.end, row), row);
    accepted = true;
  }
  return accepted;
}

void WindowRowOp::late_(const Row& row) {
  time_drops_.add(ctx_, 1);
  if (late_to_dlq_) emit_late_(row);
}

WindowBucket WindowRowOp::new_bucket_(std::int64_t start, Row key_values) const {
  WindowBucket bucket;
  bucket.start = start;
  bucket.states.resize(aggs_.size());
  bucket.key_values = std::move(key_values);
  return bucket;
}

bool WindowRowOp::row_has_keys_(const Row& row, const Row& keys) const {
  std::size_t found = 0;
  for (std::size_t i = 0; i < group_key_inputs_.size(); ++i) {
    const auto cell = row.find(group_key_inputs_[i]);
    if (cell == row.end()) continue;
    const auto kept = keys.find(group_key_outputs_[i]);
    if (kept == keys.end() || !(kept->second == cell->second)) return false;
    ++found;
  }
  // Two key columns under one output name count twice: such a window keeps its own.
  return found == keys.size();
}

bool WindowRowOp::batch_row_has_keys_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> columns,
                                      std::int64_t r, const Row& keys) const {
  std::size_t found = 0;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].index < 0) continue;
    const auto kept = keys.find(group_key_outputs_[j]);
    if (kept == keys.end()) return false;
    const columnar::Array& array = *batch.column(columns[j].index);
    if (columns[j].type->id() == columnar::Type::INT64 && array.type_id() == columnar::Type::INT64) {
      // An integer compared without making its cell.
      if (array.IsNull(r)) {
        if (kept->second.kind() != JsonValue::null_kind) return false;
      } else if (kept->second.kind() != JsonValue::int_kind ||
                 kept->second.get<std::int64_t>() != array.data()->GetValues<std::int64_t>(1)[r]) {
        return false;
      }
    } else if (!(kept->second == row_columnar_detail::read_cell(*columns[j].type, array, r))) {
      return false;
    }
    ++found;
  }
  return found == keys.size();
}

Row WindowRowOp::key_values_of_(const Row& row) const {
  Row values;
  key_values_into_(row, values);
  return values;
}

void WindowRowOp::key_values_into_(const Row& row, Row& out) const {
  out.clear();
  for (std::size_t i = 0; i < group_key_inputs_.size(); ++i) {
    // A key column the row lacks stays out of the window's row; a null one is kept.
    const auto cell = row.find(group_key_inputs_[i]);
    if (cell != row.end()) out[group_key_outputs_[i]] = cell->second;
  }
}

OpenWindow& WindowRowOp::window_for_(GroupId id, std::int64_t start, std::int64_t end, const Row& row) {
  unpane_(id);
  WindowGroup& group = groups_.value(id);
  const std::size_t at = window_place_(group, end);
  if (at < group.windows.size() && group.windows[at].end == end) return group.windows[at];
  if (!group.keys_set) set_group_keys_(group, key_values_of_(row));
  const bool shared = row_has_keys_(row, group_keys_of_(group));
  return open_window_(id, at, start, end, shared ? nullptr : new Row(key_values_of_(row)));
}

WindowBucket& WindowRowOp::bucket_in_(WindowMap& windows, std::int64_t start, std::int64_t end, const Row& row,
                                      bool& made) {
  // From the back: rows mostly reach the latest windows.
  auto at = windows.end();
  while (at != windows.begin() && std::prev(at)->first >= end) --at;
  made = at == windows.end() || at->first != end;
  if (made) at = windows.emplace(at, end, new_bucket_(start, key_values_of_(row)));
  return at->second;
}

bool WindowRowOp::earlier_(const Pending& a, const Pending& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.group == b.group) return false;
  groups_.key_text(a.group, order_scratch_[0]);
  groups_.key_text(b.group, order_scratch_[1]);
  return order_scratch_[0] < order_scratch_[1];
}

void WindowRowOp::pend_(std::int64_t end, GroupId id) {
  WindowGroup& group = groups_.value(id);
  const PendingMap::iterator at = pending_end_(end);
  at->second.push_back(Pending{group.prefix, id});
  ++group.pending;
}

WindowRowOp::PendingMap::iterator WindowRowOp::pending_end_(std::int64_t end) {
  // Mostly an end a window opened at lately: while the watermark waits on a
  // slower input, rows of far apart times take turns (a batch gathers parts
  // of several inputs), and a look-up from the root would cross many ends.
  std::pair<std::int64_t, PendingMap::iterator>& cached = pend_cache_[pend_place_(end)];
  if (cached.second != pending_.end() && cached.first == end) return cached.second;
  PendingMap::iterator at;
  if (!pending_.empty() && pending_.rbegin()->first == end) {
    at = std::prev(pending_.end());
  } else if (pending_.empty() || pending_.rbegin()->first < end) {
    // A tumbling end before a new latest one takes few windows more: the
    // doubled room of a long list goes. A short one keeps it: rows of
    // earlier times still come while the watermark waits on a slower input,
    // and its list would grow again. Overlapping windows go on opening at
    // earlier ends.
    if (!pending_.empty() && kind_ == Kind::tumble) {
      std::vector<Pending>& latest = pending_.rbegin()->second;
      if (latest.capacity() > kShrunkPendingRoom) latest.shrink_to_fit();
    }
    at = pending_.emplace_hint(pending_.end(), end, spare_pending_list_());
  } else {
    // One walk from the root finds the end or where it goes.
    at = pending_.lower_bound(end);
    if (at == pending_.end() || at->first != end) at = pending_.emplace_hint(at, end, spare_pending_list_());
  }
  cached = {end, at};
  return at;
}

std::vector<WindowRowOp::Pending> WindowRowOp::spare_pending_list_() {
  if (spare_pending_.empty()) {
    std::vector<Pending> list;
    list.reserve(kFreshPendingRoom);
    return list;
  }
  std::vector<Pending> list = std::move(spare_pending_.back());
  spare_pending_.pop_back();
  return list;
}

void WindowRowOp::mark_dirty_(GroupId group) {
  if (keyed_) groups_.changed(group);
}

void WindowRowOp::emit_late_(const Row& row) { late_rows_.report(ctx_, row); }

bool WindowRowOp::order_due_() {
  std::vector<Pending>& due = firing_scratch_;
  const std::size_t ends = due_ends_.size();
  const auto earlier = [this](const Pending& a, const Pending& b) { return earlier_(a, b); };
  const auto each_end = [&] {
    for (std::size_t e = 0; e < ends; ++e) {
      std::sort(due.begin() + due_starts_[e], due.begin() + due_starts_[e + 1], earlier);
    }
  };
  // A tumbling group has one window an end: ranking its groups would visit
  // each of them (cold by now) twice to sort no shorter lists.
  if (ends == 1 || kind_ == Kind::tumble) {
    each_end();
    return false;
  }
  // Overlapping windows put a group in several ends of one firing: its
  // groups are sorted once, and each end's windows take their groups' order
  // through two counting sorts, by group and then, keeping that, by end.
  ranked_.clear();
  for (Pending& pending : due) {
    WindowGroup& group = groups_.value(pending.group);
    if (group.rank == WindowGroup::kUnranked) {
      group.rank = static_cast<std::uint32_t>(ranked_.size());
      ranked_.push_back(Pending{pending.prefix, pending.group, group.rank});
    }
    pending.rank = group.rank;  // for now the place the group was first seen at
  }
  if (ranked_.size() * 4 > due.size() * 3) {
    // Mostly a group in one end (tumbling windows): the ends' own sorts are
    // shorter than one of all their groups.
    for (const Pending& pending : ranked_) groups_.value(pending.group).rank = WindowGroup::kUnranked;
    each_end();
    return false;
  }
  std::sort(ranked_.begin(), ranked_.end(), earlier);
  // rank_of_[first seen] = rank
  rank_of_.resize(ranked_.size());
  for (std::size_t r = 0; r < ranked_.size(); ++r) {
    rank_of_[ranked_[r].rank] = static_cast<std::uint32_t>(r);
    groups_.value(ranked_[r].group).rank = WindowGroup::kUnranked;
  }
  slot_starts_.assign(ranked_.size() + 1, 0);
  for (Pending& pending : due) {
    pending.rank = rank_of_[pending.rank];
    ++slot_starts_[pending.rank + 1];
  }
  for (std::size_t r = 0; r < ranked_.size(); ++r) slot_starts_[r + 1] += slot_starts_[r];
  // Each entry's end, by its place in `due`.
  ends_of_.resize(due.size());
  for (std::size_t e = 0; e < ends; ++e) {
    std::fill(ends_of_.begin() + due_starts_[e], ends_of_.begin() + due_starts_[e + 1], static_cast<std::uint32_t>(e));
  }
  by_rank_.resize(due.size());
  for (std::size_t i = 0; i < due.size(); ++i) by_rank_[slot_starts_[due[i].rank]++] = static_cast<std::uint32_t>(i);
  ordered_.resize(due.size());
  slot_fill_.assign(due_starts_.begin(), due_starts_.end() - 1);
  rank_places_.resize(due.size());
  for (std::size_t k = 0; k < by_rank_.size(); ++k) {
    const std::uint32_t i = by_rank_[k];
    const std::uint32_t place = slot_fill_[ends_of_[i]]++;
    rank_places_[k] = place;
    ordered_[place] = due[i];
  }
  due.swap(ordered_);
  return true;
}

void WindowRowOp::fire_due_(std::int64_t watermark, Output& out) {
  if (counts_on_) {
    fire_counts_(watermark, out);
    return;
  }
  if (pending_.empty() || !due_(pending_.begin()->first, watermark)) return;
  sweep_idle_();
  Firing firing;
  firing.columnar = columnar_out_.has_value() && columnar_enabled_;
  std::vector<Pending>& due = firing_scratch_;
  if (firing.columnar && typed_output_) {
    std::size_t rows = 0;
    for (auto at = pending_.begin(); at != pending_.end() && due_(at->first, watermark); ++at) rows += at->second.size();
    const columnar::Status room = columnar_out_->reserve_rows(static_cast<std::int64_t>(rows));
    if (!room.ok()) throw std::runtime_error("window_row: columnar output: " + room.ToString());
    plan_typed_columns_();
  }
  // Every due end's waiting windows, end after end, each end's put in the
  // order its windows fire.
  due.clear();
  due_ends_.clear();
  due_starts_.clear();
  while (!pending_.empty() && due_(pending_.begin()->first, watermark)) {
    const std::int64_t end = pending_.begin()->first;
    std::vector<Pending>& list = pending_.begin()->second;
    due_ends_.push_back(end);
    due_starts_.push_back(static_cast<std::uint32_t>(due.size()));
    due.insert(due.end(), list.begin(), list.end());
    if (auto& cached = pend_cache_[pend_place_(end)]; cached.second == pending_.begin()) {
      cached.second = pending_.end();
    }
    // The room of the list fired serves a later end: ends come and go with
    // windows of like counts.
    list.clear();
    if (spare_pending_.size() < kSparePendingLists) spare_pending_.push_back(std::move(list));
    pending_.erase(pending_.begin());
  }
  due_starts_.push_back(static_cast<std::uint32_t>(due.size()));
  const bool ranked = order_due_();
  const bool done = ranked && typed_one_int_ && firing.columnar && fire_ranked_panes_(firing);
  for (std::size_t e = 0; e < due_ends_.size() && !done; ++e) {
    const std::int64_t end = due_ends_[e];
    const std::size_t last = due_starts_[e + 1];
    // A firing goes from group to group across memory: some windows ahead,
    // a group's entry, then its list of windows, then its earliest
    // window's states are fetched in turn, each step reading what the step
    // before fetched.
    constexpr std::size_t kAhead = 4;
    for (std::size_t i = due_starts_[e]; i < last; ++i) {
      if (i + 3 * kAhead < due.size()) {
        const WindowGroup& ahead = groups_.value(due[i + 3 * kAhead].group);
        __builtin_prefetch(&ahead);
        // A typed firing reads the group's key.
        groups_.prefetch_key_of(ahead);
      }
      if (i + 2 * kAhead < due.size()) {
        const WindowGroup& ahead = groups_.value(due[i + 2 * kAhead].group);
        if (!ahead.windows.empty()) __builtin_prefetch(reinterpret_cast<const char*>(ahead.windows.data()) - 8);
      }
      if (i + kAhead < due.size()) {
        const WindowGroup& ahead = groups_.value(due[i + kAhead].group);
        if (ahead.slot < ahead.windows.size() && ahead.windows[ahead.slot].block() != nullptr) {
          __builtin_prefetch(ahead.windows[ahead.slot].states());
        }
      }
      const GroupId id = due[i].group;
      // A group stays while a waiting window points at it.
      WindowGroup& group = groups_.value(id);
      --group.pending;
      if (group.panes) {
        fire_panes_(firing, id, end);
        continue;
      }
      // Mostly the group's earliest window not fired yet.
      const std::size_t first = group.slot;
      const std::size_t at =
          first < group.windows.size() && group.windows[first].end == end ? first : window_place_(group, end);
      if (at < group.windows.size() && group.windows[at].end == end) {
        OpenWindow& window = group.windows[at];
        if (typed_output_ && firing.columnar && !firing.fallback && window.keys() == nullptr && group.keys == nullptr &&
            typed_key_(groups_.key_of(group))) {
          ++firing.windows;
          append_typed_(firing, window, end);
        } else {
          Row& keys = window.keys() != nullptr ? *window.keys() : const_cast<Row&>(group_keys_of_(group));
          fire_window_(firing, window.start, end, states_of_(window), keys, window.keys() != nullptr);
        }
        const std::int64_t start = window.start;
        close_window_(window);
        if (at == first && at + 1 < group.windows.size()) {
          // Erased with the group's other fired windows after the firing: a
          // group holding many windows (a firing of many ends, hopping
          // windows) would move the rest down once for each of them. Its
          // bounds stay, so that the windows keep their order. A group's
          // last window goes at once: nothing moves, and the group is not
          // visited again.
          window.end = end;
          window.start = start;
          if (group.slot++ == 0) fired_groups_.push_back(id);
          continue;
        }
        group.windows.erase(at);
      } else if (!group.windows.empty()) {
        continue;  // fired by its timer already
      }
      if (group.slot == 0) after_firing_(id);
    }
  }
  due.clear();
  for (const GroupId id : fired_groups_) {
    WindowGroup& group = groups_.value(id);
    // Fired windows were given back as they fired; panes leave here.
    if (group.panes) {
      for (std::size_t k = 0; k < group.slot; ++k) close_window_(group.windows[k]);
    }
    group.windows.erase_first(group.slot);
    group.slot = 0;
    after_firing_(id);
  }
  fired_groups_.clear();
  emit_firing_(firing, out);
}

bool WindowRowOp::sum_panes_(const WindowGroup& group, std::size_t from, std::int64_t end, OpenWindow& out) {
  const std::int64_t start = end - shape_.size;
  std::size_t at = from;
  while (at < group.windows.size() && group.windows[at].start < start) ++at;
  const std::size_t from_start = at;
  if (pane_words_.size() == 1) {
    // One count, summed in a register.
    std::int64_t sum = 0;
    for (; at < group.windows.size() && group.windows[at].start < end; ++at) sum += group.windows[at].words()[0];
    pane_words_[0] = sum;
  } else {
    std::fill(pane_words_.begin(), pane_words_.end(), 0);
    for (; at < group.windows.size() && group.windows[at].start < end; ++at) {
      const std::int64_t* words = group.windows[at].words();
      for (std::size_t k = 0; k < pane_words_.size(); ++k) pane_words_[k] += words[k];
    }
  }
  const bool any = at > from_start;
  out = OpenWindow{};
  out.start = start;
  out.end = end;
  out.set_words(pane_words_.data());
  return any;
}

template <typename Fn>
void WindowRowOp::each_pane_window_(const WindowGroup& group, Fn&& fn) {
  // The windows of a pane are those of any time in it. Those at or below
  // the threshold fired.
  const std::int64_t threshold = lateness_threshold_();
  pane_ends_.clear();
  // Not window_scratch_: a fold looping over a row's windows may call here.
  for (const OpenWindow& pane : group.windows) {
    windows_for(shape_, pane.start, pane_windows_);
    for (const WindowBounds& window : pane_windows_) {
      if (window.end > threshold) pane_ends_.push_back(window.end);
    }
  }
  std::sort(pane_ends_.begin(), pane_ends_.end());
  pane_ends_.erase(std::unique(pane_ends_.begin(), pane_ends_.end()), pane_ends_.end());
  OpenWindow window;
  for (const std::int64_t end : pane_ends_) {
    if (sum_panes_(group, 0, end, window)) fn(static_cast<const OpenWindow&>(window));
  }
}

void WindowRowOp::unpane_(GroupId id) {
  WindowGroup& group = groups_.value(id);
  if (!group.panes) return;
  group.panes = false;
  if (group.windows.empty()) return;
  // Already waiting, each window is made once from its panes' sums.
  std::vector<std::pair<WindowBounds, std::vector<std::int64_t>>> made;
  each_pane_window_(group, [&](const OpenWindow& window) {
    made.emplace_back(WindowBounds{window.start, window.end}, pane_words_);
  });
  for (OpenWindow& pane : group.windows) close_window_(pane);
  group.windows.truncate(0);
  for (const auto& [bounds, words] : made) {
    OpenWindow& window = open_window_(id, groups_.value(id).windows.size(), bounds.start, bounds.end, nullptr, false);
    std::copy(words.begin(), words.end(), window.words());
  }
}

void WindowRowOp::fire_panes_(Firing& firing, GroupId id, std::int64_t end) {
  WindowGroup& group = groups_.value(id);
  // The panes before `slot` left with the windows fired before.
  const std::size_t first = group.slot;
  OpenWindow window;
  if (sum_panes_(group, first, end, window)) {
    if (typed_output_ && firing.columnar && !firing.fallback && typed_key_(groups_.key_of(group))) {
      ++firing.windows;
      append_typed_(firing, window, end);
    } else {
      fire_window_(firing, window.start, end, states_of_(window), const_cast<Row&>(group_keys_of_(group)), false);
    }
  }
  after_panes_fired_(id, panes_fired_(group, first, end));
}

void WindowRowOp::after_panes_fired_(GroupId id, PanesFired fired) {
  switch (fired) {
    case PanesFired::first: fired_groups_.push_back(id); break;
    case PanesFired::none_yet: after_firing_(id); break;
    case PanesFired::more: break;
  }
}

WindowRowOp::PanesFired WindowRowOp::panes_fired_(WindowGroup& group, std::size_t first, std::int64_t end) {
  // Panes in no later window of the group leave after the firing.
  const std::int64_t kept = end - shape_.size + shape_.slide;
  std::size_t fired = first;
  while (fired < group.windows.size() && group.windows[fired].start < kept) ++fired;
  if (fired == first) return first == 0 ? PanesFired::none_yet : PanesFired::more;
  group.slot = static_cast<std::uint32_t>(fired);
  return first == 0 ? PanesFired::first : PanesFired::more;
}

bool WindowRowOp::fire_ranked_panes_(Firing& firing) {
  std::vector<Pending>& due = firing_scratch_;
  if (typed_columns_.size() > kMaxRankedColumns || compact_.width() + 3 > kMaxRankedValues) return false;
  // Every group of panes and of an integer key that reads back as itself.
  for (const Pending& pending : ranked_) {
    const WindowGroup& group = groups_.value(pending.group);
    std::int64_t v = 0;
    if (!group.panes || !sql_ops::PackedKey::one_int(groups_.key_of(group), v)) return false;
  }
  // Rows go at their places: the room of all of them first.
  const std::int64_t row0 = firing.written;
  typed_room_(firing);
  // What each window leaves its group to do once it fired, replayed in the
  // order the windows fire, so that the groups are marked changed, idle
  // and committed as a firing end after end marks them.
  constexpr std::uint8_t kNoRow = 4;
  // Each column's cell picked from the window's values without a branch:
  // the key, the start, the end, then its counts.
  std::int64_t* rooms[kMaxRankedColumns];
  std::uint32_t picks[kMaxRankedColumns];
  const std::size_t columns = typed_columns_.size();
  typed_picks_(rooms, picks);
  std::int64_t values[kMaxRankedValues];
  const bool one_word = compact_.width() == 1;
  place_steps_.assign(due.size(), 0);
  std::uint64_t holes = 0;
  GroupId last = Groups::kNone;
  std::int64_t key = 0;
  std::size_t rank = 0;
  constexpr std::size_t kAhead = 2;
  for (std::size_t k = 0; k < by_rank_.size(); ++k) {
    const std::uint32_t place = rank_places_[k];
    const std::int64_t end = due_ends_[ends_of_[by_rank_[k]]];
    const GroupId id = due[place].group;
    WindowGroup& group = groups_.value(id);
    if (id != last) {
      // A group's windows follow each other: its entry and panes are
      // fetched for the group some ranks ahead.
      if (last != Groups::kNone) ++rank;
      if (rank + kAhead < ranked_.size()) {
        const WindowGroup& ahead = groups_.value(ranked_[rank + kAhead].group);
        if (!ahead.windows.empty()) __builtin_prefetch(reinterpret_cast<const char*>(ahead.windows.data()) - 8);
      }
      if (rank + 2 * kAhead < ranked_.size()) {
        const WindowGroup& ahead = groups_.value(ranked_[rank + 2 * kAhead].group);
        __builtin_prefetch(&ahead);
        groups_.prefetch_key_of(ahead);
      }
      sql_ops::PackedKey::one_int(groups_.key_of(group), key);
      values[0] = key;
      last = id;
    }
    --group.pending;
    // The panes before `slot` left with the windows fired before.
    const std::size_t first = group.slot;
    OpenWindow window;
    if (sum_panes_(group, first, end, window)) {
      const std::int64_t row = row0 + place;
      values[1] = window.start;
      values[2] = end;
      if (one_word) {
        values[3] = pane_words_[0];
      } else {
        std::copy(pane_words_.begin(), pane_words_.end(), values + 3);
      }
      for (std::size_t c = 0; c < columns; ++c) rooms[c][row] = values[picks[c]];
      firing.times[row] = minus(end, 1);
    } else {
      place_steps_[place] = kNoRow;
      ++holes;
    }
    place_steps_[place] |= static_cast<std::uint8_t>(panes_fired_(group, first, end));
  }
  std::int64_t rows = static_cast<std::int64_t>(due.size());
  if (holes != 0) {
    // A window without a pane has no row: the rows after it move up.
    std::int64_t to = 0;
    for (std::int64_t from = 0; from < rows; ++from) {
      if ((place_steps_[static_cast<std::size_t>(from)] & kNoRow) != 0) continue;
      for (std::size_t c = 0; c < columns; ++c) rooms[c][row0 + to] = rooms[c][row0 + from];
      firing.times[row0 + to] = firing.times[row0 + from];
      ++to;
    }
    rows = to;
  }
  firing.written = row0 + rows;
  firing.windows += static_cast<std::uint64_t>(rows);
  for (std::size_t place = 0; place < due.size(); ++place) {
    after_panes_fired_(due[place].group, static_cast<PanesFired>(place_steps_[place] & ~kNoRow));
  }
  return true;
}

namespace {

// a / b rounded down, for b > 0.
__int128 floor_div128(__int128 a, __int128 b) noexcept { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

}  // namespace

std::int64_t WindowRowOp::end_after_(std::int64_t time) const {
  if (time == kMin) return kMin;
  // Ends are k * slide + size.
  const __int128 k = floor_div128(static_cast<__int128>(time) - shape_.size, counts_slide_) + 1;
  const __int128 end = k * counts_slide_ + shape_.size;
  if (end > kMax) return kMax;
  if (end < kMin) return kMin;
  return static_cast<std::int64_t>(end);
}

void WindowRowOp::fire_counts_(std::int64_t watermark, Output& out) {
  const std::size_t width = counts_.width();
  Firing firing;
  firing.columnar = columnar_out_.has_value() && columnar_enabled_;
  const bool texts = counts_.texts();
  const bool typed = firing.columnar && (texts ? typed_int_text_ : typed_one_int_) &&
                     output_plan_.size() <= kMaxRankedColumns && width + 3 <= kMaxRankedValues;
  // Typed rows go straight into the builders' room, made as the windows
  // need it. Each column's cell is picked from the row's values: the key,
  // the start, the end, then its counts.
  std::int64_t* rooms[kMaxRankedColumns];
  std::uint32_t picks[kMaxRankedColumns];
  std::int64_t values[kMaxRankedValues];
  std::size_t room = 0;
  std::uint64_t rows = 0;
  // The text column of a key of an integer and a text, taken out of the
  // columns written in their room.
  columnar::StringBuilder* text_column = nullptr;
  if (typed) {
    plan_typed_columns_();
    for (const TypedColumn& column : typed_columns_) {
      if (column.texts != nullptr) text_column = column.texts;
    }
  }
  std::vector<std::int64_t> words(width);
  std::int64_t next = counts_next_end_;
  // Typed keys of one integer: each due window's sums are staged, and go
  // into room made for all of them at once, column by column.
  const bool staged = typed && !texts;
  staged_keys_.clear();
  staged_words_.clear();
  staged_windows_.clear();
  while (!counts_.empty()) {
    // The first window of the first pane that has not fired; a pane in no
    // such window leaves.
    const std::int64_t first = counts_.pane(0).start;
    const std::int64_t end = std::max(next, end_after_(first));
    if (narrow_floor_div(first, counts_slide_) * counts_slide_ + shape_.size < end) {
      counts_.drop_first();
      continue;
    }
    if (!due_(end, watermark)) break;
    const std::int64_t start = end - shape_.size;
    if (staged) {
      const PaneCounts::Sums sums = counts_.sums(start, end);
      staged_keys_.insert(staged_keys_.end(), sums.keys, sums.keys + sums.size);
      staged_words_.insert(staged_words_.end(), sums.words, sums.words + sums.size * width);
      staged_windows_.push_back(StagedWindow{start, end, sums.size});
    } else if (typed) {
      if (const std::size_t most = counts_.entries(start, end);
          static_cast<std::size_t>(firing.written) + most > room) {
        take_typed_(firing);
        room = std::max<std::size_t>(most, kFreshTypedRoom);
        const columnar::Status st = columnar_out_->reserve_rows(static_cast<std::int64_t>(room));
        if (!st.ok()) throw std::runtime_error("window_row: columnar output: " + st.ToString());
        typed_room_(firing);
        typed_picks_(rooms, picks);
        if (text_column != nullptr) {
          // The text column's room is not written in place: it goes last.
          std::size_t kept = 0;
          for (std::size_t c = 0; c < typed_columns_.size(); ++c) {
            if (typed_columns_[c].texts != nullptr) continue;
            rooms[kept] = rooms[c];
            picks[kept++] = picks[c];
          }
        }
      }
      values[1] = start;
      values[2] = end;
      const std::int64_t time = minus(end, 1);
      const std::size_t columns = output_plan_.size() - (text_column != nullptr ? 1 : 0);
      // By key text, as a firing orders the windows of one end. In the
      // merge's loop: a call per row would cost as much as the row.
      const auto put = [&](std::int64_t key, std::string_view text,
                           const std::int64_t* sums) __attribute__((always_inline)) {
        values[0] = key;
        std::copy_n(sums, width, values + 3);
        const std::int64_t row = firing.written++;
        for (std::size_t c = 0; c < columns; ++c) rooms[c][row] = values[picks[c]];
        if (text_column != nullptr) {
          const columnar::Status st = text_column->Append(text);
          if (!st.ok()) throw std::runtime_error("window_row: columnar output: " + st.ToString());
        }
        firing.times[row] = time;
        ++rows;
      };
      counts_.each_sum(start, end, put);
    } else {
      counts_.each_sum(start, end, [&](std::int64_t key, std::string_view text, const std::int64_t* sums) {
        std::copy_n(sums, width, words.begin());
        OpenWindow window;
        window.start = start;
        window.end = end;
        window.set_words(words.data());
        Row keys;
        keys[group_key_outputs_[0]] = JsonValue(key);
        if (texts) keys[group_key_outputs_[1]] = JsonValue(std::string(text));
        fire_window_(firing, start, end, states_of_(window), keys, true);
      });
    }
    next = end + counts_slide_;
    // Panes before the next window's start are in no window to come.
    counts_.drop_before(next - shape_.size);
  }
  rows += staged_keys_.size();
  if (!staged_keys_.empty()) write_staged_(firing, rooms, picks);
  // Every window ending at or before the threshold fired: later rows are late for it.
  counts_next_end_ = std::max(next, end_after_(lateness_threshold_()));
  firing.windows += rows;
  if (firing.windows != 0) emit_firing_(firing, out);
}

void WindowRowOp::write_staged_(Firing& firing, std::int64_t** rooms, std::uint32_t* picks) {
  const std::size_t width = counts_.width();
  const columnar::Status st = columnar_out_->reserve_rows(static_cast<std::int64_t>(staged_keys_.size()));
  if (!st.ok()) throw std::runtime_error("window_row: columnar output: " + st.ToString());
  typed_room_(firing);
  typed_picks_(rooms, picks);
  for (std::size_t c = 0; c < output_plan_.size(); ++c) {
    std::int64_t* to = rooms[c] + firing.written;
    const std::uint32_t pick = picks[c];
    if (pick == 0) {
      std::copy(staged_keys_.begin(), staged_keys_.end(), to);
      continue;
    }
    if (pick >= 3 && width == 1) {
      std::copy(staged_words_.begin(), staged_words_.end(), to);
      continue;
    }
    const std::int64_t* words = staged_words_.data() + (pick >= 3 ? pick - 3 : 0);
    for (const StagedWindow& window : staged_windows_) {
      const auto n = static_cast<std::ptrdiff_t>(window.rows);
      if (pick == 1 || pick == 2) {
        std::fill_n(to, n, pick == 1 ? window.start : window.end);
      } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) to[i] = words[static_cast<std::size_t>(i) * width];
        words += window.rows * width;
      }
      to += n;
    }
  }
  std::int64_t* times = firing.times + firing.written;
  for (const StagedWindow& window : staged_windows_) {
    times = std::fill_n(times, static_cast<std::ptrdiff_t>(window.rows), minus(window.end, 1));
  }
  firing.written += static_cast<std::int64_t>(staged_keys_.size());
  // The stage of a firing much larger than most (the last, at the end of
  // the input) is not kept.
  if (staged_keys_.capacity() > kStagedRowsKept) {
    std::vector<std::int64_t>().swap(staged_keys_);
    std::vector<std::int64_t>().swap(staged_words_);
    std::vector<StagedWindow>().swap(staged_windows_);
  }
}

void WindowRowOp::uncount_() {
  if (!counts_on_) return;
  counts_on_ = false;
  const std::size_t width = counts_.width();
  const bool tumbling = kind_ == Kind::tumble;
  const bool texts = counts_.texts();
  char packed[16];
  std::string packed_text;
  // Pane after pane, each group's panes ascend; a pane's windows wait that
  // none of the group's earlier panes lies in, and that have not fired. A
  // tumbling window is its pane.
  for (std::size_t p = 0; p < counts_.pane_count(); ++p) {
    const PaneCounts::Table& pane = counts_.pane(p);
    if (tumbling) {
      pane_windows_.assign(1, WindowBounds{pane.start, pane.start + shape_.size});
    } else {
      windows_for(shape_, pane.start, pane_windows_);
    }
    for (std::size_t e = 0; e < pane.size(); ++e) {
      std::string_view key;
      if (texts) {
        sql_ops::PackedKey cells(packed_text);
        cells.add_int(pane.keys[e]);
        cells.add_string(pane.text_at(pane.spans[e]));
        key = packed_text;
      } else {
        key = std::string_view(packed, sql_ops::PackedKey::int_key(pane.keys[e], packed));
      }
      const GroupId id = group_of_(key, Groups::hash(key));
      WindowGroup& group = groups_.value(id);
      // Its key cells are those its packed key reads back as.
      group.keys_set = true;
      group.panes = !tumbling;
      const std::size_t at = group.windows.size();
      const bool before = at > 0;
      const std::int64_t prev = before ? group.windows[at - 1].start : 0;
      OpenWindow& window = open_window_(id, at, pane.start, pane.start + counts_pane_, nullptr, false);
      std::copy_n(pane.words + e * width, width, window.words());
      for (const WindowBounds& bounds : pane_windows_) {
        if (bounds.end < counts_next_end_ || (before && prev >= bounds.start)) continue;
        pend_(bounds.end, id);
      }
      mark_dirty_(id);
    }
  }
  counts_.clear();
}

void WindowRowOp::emit_firing_(Firing& firing, Output& out) {
  if (firing.columnar && !firing.fallback) {
    take_typed_(firing);
    // A typed firing makes the room of all its windows first: room kept
    // now would be copied when the next firing is larger.
    if (auto batch = columnar_out_->finish(!typed_output_)) {
      const auto rows = static_cast<std::uint64_t>(batch->num_rows());
      out.emit_data(Batch<Row>(std::move(batch), rows, row_materialize_fn()));
    }
  }
  if (!firing.rows.empty()) out.emit_data(Batch<Row>(std::move(firing.rows)));
  count_firing_(firing.windows);
}

void WindowRowOp::fire_window_(Firing& firing, std::int64_t start, std::int64_t end, std::span<AggState> states,
                               Row& keys, bool own) {
  ++firing.windows;
  if (firing.columnar && !firing.fallback) {
    take_typed_(firing);
    if (try_columnar_(start, end, states, keys)) return;
    // What went columnar so far goes out first, as rows, in its order.
    firing.fallback = true;
    if (auto batch = columnar_out_->finish()) {
      auto rows = rows_from_record_batch(*batch);
      if (!rows) throw std::logic_error("window_row: columnar output rows cannot be read back");
      for (auto& r : *rows) firing.rows.push_back(std::move(r));
    }
  }
  firing.rows.push_back(Record<Row>{finalize_window_(start, end, states, keys, own), minus(end, 1), std::nullopt});
}

bool WindowRowOp::try_columnar_(std::int64_t start, std::int64_t end, std::span<const AggState> states,
                                const Row& keys) {
  if (keys.size() != group_key_outputs_.size()) return false;
  for (std::size_t c = 0; c < output_plan_.size(); ++c) {
    const auto [source, index] = output_plan_[c];
    switch (source) {
      case 0: {
        const auto cell = keys.find(group_key_outputs_[index]);
        if (cell == keys.end() || cell->second.kind() == JsonValue::null_kind) return false;
        cell_ptrs_[c] = &cell->second;
        continue;
      }
      case 1: cell_scratch_[c] = finalize_agg(states[index], aggs_[index]); break;
      case 2: cell_scratch_[c] = JsonValue(start); break;
      default: cell_scratch_[c] = JsonValue(end); break;
    }
    cell_ptrs_[c] = &cell_scratch_[c];
  }
  return columnar_out_->try_append_row(cell_ptrs_, minus(end, 1));
}

bool WindowRowOp::typed_key_(std::string_view packed) {
  if (typed_one_int_) {
    typed_key_cells_.resize(1);
    typed_key_cells_[0].kind = sql_ops::PackedKey::KeyCell::integer;
    return sql_ops::PackedKey::one_int(packed, typed_key_cells_[0].value);
  }
  if (!sql_ops::PackedKey::read_views(packed, typed_key_cells_) || typed_key_cells_.size() != group_key_outputs_.size()) {
    return false;
  }
  // Each key column takes a cell of its own type; a null or an escaped text
  // goes the general way.
  for (std::size_t c = 0; c < output_plan_.size(); ++c) {
    if (output_plan_[c].first != 0) continue;
    const auto kind = typed_key_cells_[output_plan_[c].second].kind;
    const bool text = columnar_out_->type(c).id() == columnar::Type::STRING;
    if (kind != (text ? sql_ops::PackedKey::KeyCell::plain_text : sql_ops::PackedKey::KeyCell::integer)) return false;
  }
  return true;
}

void WindowRowOp::plan_typed_columns_() {
  typed_columns_.resize(output_plan_.size());
  for (std::size_t c = 0; c < output_plan_.size(); ++c) {
    TypedColumn& column = typed_columns_[c];
    column = TypedColumn{output_plan_[c].first, output_plan_[c].second};
    columnar::ArrayBuilder& builder = columnar_out_->builder(c);
    switch (columnar_out_->type(c).id()) {
      case columnar::Type::STRING: column.texts = &static_cast<columnar::StringBuilder&>(builder); break;
      case columnar::Type::INT64: column.ints = &static_cast<columnar::Int64Builder&>(builder); break;
      default: column.times = &static_cast<columnar::TimestampBuilder&>(builder); break;
    }
  }
}

void WindowRowOp::typed_room_(Firing& firing) {
  if (firing.times != nullptr) return;
  // The rooms move with every row that goes in otherwise.
  for (TypedColumn& column : typed_columns_) {
    if (column.ints != nullptr) column.room = column.ints->UnsafeRoom();
    if (column.times != nullptr) column.room = column.times->UnsafeRoom();
  }
  firing.times = columnar_out_->event_time_room();
}

void WindowRowOp::typed_picks_(std::int64_t** rooms, std::uint32_t* picks) const {
  for (std::size_t c = 0; c < typed_columns_.size(); ++c) {
    const TypedColumn& column = typed_columns_[c];
    rooms[c] = column.room;
    picks[c] = column.source == 0   ? 0
               : column.source == 2 ? 1
               : column.source == 3 ? 2
                                    : 3 + static_cast<std::uint32_t>(compact_.count_at(column.index));
  }
}

void WindowRowOp::append_typed_(Firing& firing, const OpenWindow& window, std::int64_t end) {
  typed_room_(firing);
  // Plain counts: a compact window's are its words.
  const std::int64_t* words = window.compact() ? window.words() : nullptr;
  const std::int64_t row = firing.written;
  // The firing made room for a row of each of its windows.
  for (const TypedColumn& column : typed_columns_) {
    if (column.texts != nullptr) {
      const columnar::Status st = column.texts->Append(typed_key_cells_[column.index].text);
      if (!st.ok()) throw std::runtime_error("window_row: columnar output: " + st.ToString());
      continue;
    }
    column.room[row] = column.source == 0   ? typed_key_cells_[column.index].value
                       : column.source == 1 ? (words != nullptr ? words[compact_.count_at(column.index)]
                                                                : window.states()[column.index].count)
                       : column.source == 2 ? window.start
                                            : end;
  }
  firing.times[row] = minus(end, 1);
  firing.written = row + 1;
}

void WindowRowOp::take_typed_(Firing& firing) {
  if (firing.written == 0) return;
  for (const TypedColumn& column : typed_columns_) {
    columnar::Status st;
    if (column.ints != nullptr) st = column.ints->AppendWritten(firing.written);
    if (column.times != nullptr) st = column.times->AppendWritten(firing.written);
    if (!st.ok()) throw std::runtime_error("window_row: columnar output: " + st.ToString());
  }
  columnar_out_->end_written_rows(firing.written);
  firing.written = 0;
  firing.times = nullptr;
}

Row WindowRowOp::finalize_window_(std::int64_t start, std::int64_t end, std::span<AggState> states, Row& keys,
                                  bool own) const {
  // Room for every cell at once, and one more: a key computation after the
  // window adds its routing key to the row.
  const std::size_t cells = group_key_outputs_.size() + aggs_.size() + 3;
  Row row;
  if (!own) {
    row.reserve(cells);
    for (const auto& [name, cell] : keys) row.emplace(name, cell);
  } else {
    row = std::move(keys);
    row.reserve(cells);
  }
  for (std::size_t i = 0; i < aggs_.size(); ++i) row[aggs_[i].name] = finalize_agg(states[i], aggs_[i]);
  if (window_start_output_) row[*window_start_output_] = JsonValue(start);
  if (window_end_output_) row[*window_end_output_] = JsonValue(end);
  return row;
}

void WindowRowOp::after_firing_(GroupId id) {
  mark_dirty_(id);
  WindowGroup& group = groups_.value(id);
  if (group.windows.empty() && !group.idle) {
    group.idle = true;
    idle_.push_back(id);
  }
  commit_(id);
}

void WindowRowOp::sweep_idle_() {
  if (idle_.empty()) return;
  std::vector<GroupId>& idle = sweeping_;
  idle.swap(idle_);
  // The table hands a group's entry and blocks to the groups that open
  // later: groups come and go with their keys' rows. The groups listed at
  // the firing before are cold by now: some ahead, a group's entry, then
  // the index line its key's hash is erased from are fetched in turn.
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i + 2 * kAhead < idle.size()) __builtin_prefetch(&groups_.value(idle[i + 2 * kAhead]));
    if (i + kAhead < idle.size()) groups_.prefetch_slot(groups_.value(idle[i + kAhead]).hash);
    const GroupId id = idle[i];
    WindowGroup& group = groups_.value(id);
    group.idle = false;
    if (!group.windows.empty() || group.pending != 0) continue;
    const std::uint64_t hash = group.hash;
    release_group_(group);
    groups_.erase(id, hash);
  }
  idle.clear();
  unpacked_ = false;
}

void WindowRowOp::count_firing_(std::uint64_t rows) {
  if (!columnar_out_ || rows == 0) return;
  if (columnar_enabled_) {
    if (rows >= kLargeFiring) {
      small_firings_ = 0;
    } else if (++small_firings_ >= kSmallFiringsBeforeRows) {
      columnar_enabled_ = false;
      row_firings_ = 0;
    }
    return;
  }
  if (++row_firings_ >= kRowFiringsBeforeColumnar) {
    columnar_enabled_ = true;
    small_firings_ = 0;
  }
}

void WindowRowOp::on_event_time_timer(std::int64_t time, const std::string& key, Output& out) {
  uncount_();
  const std::int64_t end = minus(time, allowed_lateness_ms_);
  if (!sql_ops::PackedKey::from_key_text(key, group_keys_.size(), packed_scratch_)) return;
  const GroupId id = groups_.find(packed_scratch_);
  if (id == Groups::kNone) return;
  // A window fired before its end passed takes no rows it had: panes would.
  unpane_(id);
  WindowGroup& group = groups_.value(id);
  const std::size_t at = window_place_(group, end);
  if (at == group.windows.size() || group.windows[at].end != end) return;
  OpenWindow& window = group.windows[at];
  Row& keys = window.keys() != nullptr ? *window.keys() : const_cast<Row&>(group_keys_of_(group));
  Batch<Row>::Rows rows;
  rows.push_back(
      Record<Row>{finalize_window_(window.start, end, states_of_(window), keys, window.keys() != nullptr), minus(end, 1),
                  std::nullopt});
  close_window_(window);
  group.windows.erase(at);
  after_firing_(id);
  out.emit_data(Batch<Row>(std::move(rows)));
}

std::optional<std::string> WindowRowOp::mismatched_(const std::string& key, const WindowMap& windows) const {
  for (const auto& [end, bucket] : windows) {
    // Stored for other aggregates: not state this operator can fold into.
    if (bucket.states.size() != aggs_.size()) return key;
  }
  return std::nullopt;
}

// --- The asynchronous mode ---------------------------------------------------

void WindowRowOp::open_async_(StateBackend& backend) {
  // The windows stay in the slot; each needs its timer, which a checkpoint
  // of another mode did not store.
  async_slot_.emplace(window_slot_(backend, ctx_->operator_id));
  async_backend_ = &backend;
  async_batches_.clear();
  async_fired_.clear();
  sql_ops::strict_scan(*async_slot_, [&](const std::string& key, const WindowMap& windows) {
    if (auto mismatched = mismatched_(key, windows)) {
      throw std::runtime_error(sql_ops::damaged_state_text(kWindowSlot, *mismatched));
    }
    for (const auto& [end, bucket] : windows) {
      ctx_->timers.register_event_time_timer(detail::saturating_add(end, allowed_lateness_ms_), key);
    }
  });
}

WindowRowOp::AsyncBatch& WindowRowOp::next_async_batch_() {
  while (!async_batches_.empty() && async_batches_.front()->unfinished == 0) {
    spare_async_batches_.push_back(std::move(async_batches_.front()));
    async_batches_.pop_front();
  }
  std::unique_ptr<AsyncBatch> batch;
  if (spare_async_batches_.empty()) {
    batch = std::make_unique<AsyncBatch>();
  } else {
    batch = std::move(spare_async_batches_.back());
    spare_async_batches_.pop_back();
  }
  // Its rows stay, to be assigned over in the room they hold.
  batch->groups.clear();
  batch->windows.clear();
  async_batches_.push_back(std::move(batch));
  return *async_batches_.back();
}

void WindowRowOp::process_async(const Input& element, Output&, AsyncExecutionController& controller) {
  if (element.kind() != Input::kData) return;
  AsyncBatch& batch = next_async_batch_();
  // Assigned over the rows an earlier batch left, in the room they hold.
  batch.records = element.batch().rows();
  submit_async_(batch, controller);
}

void WindowRowOp::process_async(Input&& element, Output&, AsyncExecutionController& controller) {
  if (element.kind() != Input::kData) return;
  AsyncBatch& batch = next_async_batch_();
  // The stage drops the element afterwards.
  batch.records = std::move(element.batch().rows());
  submit_async_(batch, controller);
}

void WindowRowOp::submit_async_(AsyncBatch& batch, AsyncExecutionController& controller) {
  const Batch<Row>::Rows& records = batch.records;
  // Lateness is judged by the watermarks seen when the batch came, also
  // those still held behind the records in flight.
  batch.threshold = lateness_threshold_();
  async_group_index_.clear();
  async_row_groups_.assign(records.size(), UINT32_MAX);
  async_rows_.resize(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Row& row = records[r].value;
    const std::optional<std::int64_t> t = event_time_(row);
    if (!t) {
      time_drops_.add(ctx_, 1);
      continue;
    }
    // The windows the row's task folds it into: those past the threshold.
    windows_for(shape_, *t, window_scratch_);
    const auto first = static_cast<std::uint32_t>(batch.windows.size());
    for (const WindowBounds& w : window_scratch_)
      if (w.end > batch.threshold) batch.windows.push_back(w);
    const auto count = static_cast<std::uint32_t>(batch.windows.size() - first);
    if (count == 0) {
      late_(row);
      continue;
    }
    group_keys_.joined_into(row, key_scratch_);
    const auto [at, fresh] =
        async_group_index_.try_emplace(key_scratch_, static_cast<std::uint32_t>(batch.groups.size()));
    if (fresh) batch.groups.push_back(AsyncGroup{&batch, key_scratch_, 0, 0});
    ++batch.groups[at->second].count;
    async_row_groups_[r] = at->second;
    async_rows_[r] = AsyncRow{static_cast<std::uint32_t>(r), first, count};
  }
  if (batch.groups.empty()) return;
  // The accepted rows listed group after group, each group's in arrival order.
  std::uint32_t next = 0;
  for (AsyncGroup& group : batch.groups) {
    group.first = next;
    next += group.count;
    group.count = 0;
  }
  if (batch.order.size() < next) batch.order.resize(next);
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (async_row_groups_[r] == UINT32_MAX) continue;
    AsyncGroup& group = batch.groups[async_row_groups_[r]];
    batch.order[group.first + group.count++] = async_rows_[r];
  }
  batch.unfinished = batch.groups.size();
  for (AsyncGroup& group : batch.groups) {
    // Lazy: its body runs when the controller starts it. Refused only when
    // the stage is cancelled meanwhile.
    if (!controller.submit_with_retry(group.key, fold_async_(group))) return;
  }
}

WindowMap& WindowRowOp::async_windows_of_(const StateBackend::ReadValue& stored, const std::string& key,
                                          std::vector<std::string_view>* key_texts) {
  if (!stored) {
    async_windows_.clear();
    if (key_texts != nullptr) key_texts->clear();
    return async_windows_;
  }
  const bool decoded = key_texts != nullptr ? decode_window_states_into(stored.bytes(), async_windows_, *key_texts)
                                            : decode_window_map_into(stored.bytes(), async_windows_);
  // Never read as no windows: the task would write its own over them.
  if (!decoded || mismatched_(key, async_windows_)) {
    throw std::runtime_error(sql_ops::damaged_state_text(kWindowSlot, key));
  }
  return async_windows_;
}

async::Task<void> WindowRowOp::fold_async_(AsyncGroup& group) {
  KeyedState<std::string, WindowMap>& slot = *async_slot_;
  // The slot keeps no time-to-live prefix: the bytes are the windows'.
  std::string stored_key;
  slot.encode_key_into(group.key, stored_key);
  const StateBackend::ReadValue stored = co_await async_backend_->get_async_lent(slot.operator_id(), stored_key);
  const AsyncBatch& batch = *group.batch;
  // The batch's readers resume mostly in the order of its groups, thousands
  // of records after the rows were grouped: the cells of the next group's
  // rows are fetched now, and the records of the group after it.
  const auto g = static_cast<std::size_t>(&group - batch.groups.data());
  if (g + 1 < batch.groups.size()) {
    const AsyncGroup& next = batch.groups[g + 1];
    for (std::uint32_t i = next.first; i < next.first + next.count; ++i) {
      const Row& row = batch.records[batch.order[i].record].value;
      if (!row.empty()) __builtin_prefetch(&*row.begin());
    }
  }
  if (g + 2 < batch.groups.size()) {
    const AsyncGroup& after = batch.groups[g + 2];
    for (std::uint32_t i = after.first; i < after.first + after.count; ++i)
      __builtin_prefetch(&batch.records[batch.order[i].record]);
  }
  // Nothing suspends from here on: no other task uses the windows meanwhile,
  // and the stored bytes the key texts view stay. The key cells of stored
  // windows are only written back.
  std::vector<std::string_view>& key_texts = async_key_texts_;
  WindowMap& windows = async_windows_of_(stored, group.key, &key_texts);
  std::vector<std::int64_t>& opened = async_opened_;
  opened.clear();
  for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
    const AsyncRow& entry = batch.order[i];
    const Row& row = batch.records[entry.record].value;
    for (std::uint32_t k = entry.window; k < entry.window + entry.windows; ++k) {
      const WindowBounds& window = batch.windows[k];
      bool made = false;
      WindowBucket& bucket = bucket_in_(windows, window.start, window.end, row, made);
      for (std::size_t a = 0; a < aggs_.size(); ++a) update_agg(bucket.states[a], aggs_[a], row);
      if (made) {
        opened.push_back(window.end);
        // A new window's key cells are written from its cells.
        if (key_texts.size() + 1 == windows.size()) {
          const auto at = std::find_if(windows.begin(), windows.end(),
                                       [&](const auto& w) { return w.first == window.end; }) -
                          windows.begin();
          key_texts.insert(key_texts.begin() + at, std::string_view());
        }
      }
    }
  }
  put_async_windows_(slot.operator_id(), stored_key, windows, key_texts);
  for (const std::int64_t end : opened) {
    ctx_->timers.register_event_time_timer(detail::saturating_add(end, allowed_lateness_ms_), group.key);
  }
  --group.batch->unfinished;
}

async::Task<void> WindowRowOp::on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                                          Output&) {
  KeyedState<std::string, WindowMap>& slot = *async_slot_;
  std::string stored_key;
  slot.encode_key_into(key, stored_key);
  const StateBackend::ReadValue stored = co_await async_backend_->get_async_lent(slot.operator_id(), stored_key);
  if (!stored) co_return;
  // Nothing suspends from here on: no other task uses the windows meanwhile.
  WindowMap& windows = async_windows_of_(stored, key);
  bool fired = false;
  for (const std::int64_t time : times) {
    const std::int64_t end = minus(time, allowed_lateness_ms_);
    const auto window = window_ending(windows, end);
    if (window == windows.end()) continue;  // fired already
    // Finalized with the rest of the watermark's windows, in its one batch.
    async_fired_.push_back(FiredWindow{end, key, std::move(window->second)});
    windows.erase(window);
    fired = true;
  }
  if (!fired) co_return;
  // A group with no window left leaves the slot. Under the key already
  // encoded, as the slot's erase and put would write it.
  if (windows.empty()) {
    async_backend_->erase(slot.operator_id(), stored_key);
  } else {
    put_async_windows_(slot.operator_id(), stored_key, windows, {});
  }
}

void WindowRowOp::put_async_windows_(OperatorId op, const std::string& stored_key, const WindowMap& windows,
                                     std::span<const std::string_view> key_texts) {
  async_value_.clear();
  encode_window_map_into(windows, key_texts, async_value_);
  async_backend_->put(op, stored_key,
                      std::string_view(reinterpret_cast<const char*>(async_value_.data()), async_value_.size()));
}

void WindowRowOp::emit_async_fired_(std::int64_t watermark, Output& out) {
  if (async_fired_.empty()) return;
  // In the order of the synchronous firing. Timer tasks of a later
  // watermark may have ended already: theirs wait for it.
  // The timer tasks end in the order of their timers, mostly this one.
  const auto before = [](const FiredWindow& a, const FiredWindow& b) {
    return a.end != b.end ? a.end < b.end : a.key < b.key;
  };
  if (!std::is_sorted(async_fired_.begin(), async_fired_.end(), before)) {
    std::sort(async_fired_.begin(), async_fired_.end(), before);
  }
  const auto last = std::partition_point(async_fired_.begin(), async_fired_.end(),
                                         [&](const FiredWindow& f) { return due_(f.end, watermark); });
  if (last == async_fired_.begin()) return;
  Firing firing;
  firing.columnar = columnar_out_.has_value() && columnar_enabled_;
  for (auto f = async_fired_.begin(); f != last; ++f) {
    fire_window_(firing, f->bucket.start, f->end, f->bucket.states, f->bucket.key_values, true);
  }
  async_fired_.erase(async_fired_.begin(), last);
  emit_firing_(firing, out);
}

void WindowRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  put_watermark_record(backend, op, kWatermarkSlot + suffix, watermark_, watermark_seen_);
  if (partitioned_) {
    entries_.snapshot();
    if (values_bound_) values_.snapshot();
    if (!keyed_) return;
    auto slot = window_slot_(backend, op);
    for (const std::string& key : migrated_) slot.erase(key);
    migrated_.clear();
    return;
  }
  if (!keyed_) return;
  // The slot holds groups of windows.
  uncount_();
  auto slot = window_slot_(backend, op);
  std::string stored_key;
  std::string text;
  Bytes value;
  groups_.take_changes(
      [&](std::string_view key, const WindowGroup* group) {
        text.assign(key);
        if (group == nullptr || group->windows.empty()) {
          slot.erase(text);
          return;
        }
        // As the slot's put writes it (no time-to-live prefix), with the
        // group's key cells for the windows that share them.
        slot.encode_key_into(text, stored_key);
        value.clear();
        if (group->panes) {
          // The windows the panes sum to, their count written once known.
          std::uint32_t count = 0;
          detail::append_u32_le(value, 0);
          each_pane_window_(*group, [&](const OpenWindow& window) {
            ++count;
            encode_window_into(window.end, window.start, group_keys_of_(*group), states_of_(window), value);
          });
          detail::write_u32_le(value.data(), count);
          backend.put(op, stored_key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
          return;
        }
        detail::append_u32_le(value, group->windows.size());
        for (const OpenWindow& window : group->windows) {
          encode_window_into(window.end, window.start, window.keys() != nullptr ? *window.keys() : group_keys_of_(*group),
                             states_of_(window), value);
        }
        backend.put(op, stored_key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      },
      [](std::string_view, std::span<const std::byte>) {});
}

void WindowRowOp::restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::restore_timers(backend, op, suffix);
  const auto mark = read_watermark_record(backend, op, kWatermarkSlot + suffix);
  if (!mark || mark->size() <= 8) return;
  watermark_ = detail::read_i64_le(mark->data());
  watermark_seen_ = (*mark)[8] != std::byte{0};
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

// The leading integer of the parameter's text; 0 when absent or unreadable.
std::int64_t int_param(const plugin::BuildContext& ctx, std::string_view name) {
  const auto text = param(ctx, name);
  return text ? parse_leading_int64(*text).value_or(0) : 0;
}

}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_window_row(const plugin::BuildContext& ctx, sql::WindowKind kind,
                                                              columnar::MemoryPool* pool) {
  using config::JsonValue;
  sql::WindowRowOp::Params p;
  p.shape.kind = kind;
  p.time_column = param(ctx, "time_column").value_or("");
  if (p.time_column.empty()) throw std::runtime_error("window_row: 'time_column' param is required");
  p.shape.size = int_param(ctx, "size_ms");
  if (p.shape.size < 1) throw std::runtime_error("window_row: 'size_ms' must be > 0");
  p.shape.slide = int_param(ctx, kind == sql::WindowKind::cumulate ? "step_ms" : "slide_ms");
  p.group_keys = sql::projection_from_csv(param(ctx, "group_keys").value_or(""));
  p.group_key_outputs = sql::projection_from_csv(param(ctx, "group_key_outputs").value_or(""));
  if (auto start = param(ctx, "window_start_output")) p.window_start_output = *start;
  if (auto end = param(ctx, "window_end_output")) p.window_end_output = *end;

  const auto aggregates = param(ctx, "aggregates");
  if (!aggregates || aggregates->empty()) throw std::runtime_error("window_row: 'aggregates' param is required");
  const JsonValue entries = config::parse(*aggregates);
  const auto* list = std::get_if<JsonValue::Array>(&entries.value);
  if (list == nullptr) throw std::runtime_error("window_row: 'aggregates' must be a JSON array");
  for (const JsonValue& entry : *list) {
    if (entry.kind() != JsonValue::object_kind) {
      throw std::runtime_error("window_row: aggregate entry must be an object");
    }
    p.aggs.push_back(sql::read_agg_entry(entry));
  }

  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.output_schema = sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  p.allowed_lateness_ms = std::max<std::int64_t>(0, int_param(ctx, "allowed_lateness_ms"));
  p.late_to_dlq = param(ctx, "late_records_to_dlq").value_or("") == "true";
  return std::make_shared<sql::WindowRowOp>(std::move(p), pool);
}

}  // namespace rivul::sql_ops
