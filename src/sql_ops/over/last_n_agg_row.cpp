#include "sql_ops/over/last_n_agg_row.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/aggregate/changelog_cells.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

constexpr char kSlot[] = "lastn";
constexpr char kEntriesList[] = "lastn.entries";
constexpr char kPriorList[] = "lastn.prior";
// What the lists' record path emits goes out in batches of this many rows.
constexpr std::size_t kEntriesBatch = 64;
constexpr char kUnmarkedRetraction[] =
    "last_n_agg_row: a retraction reached a last-N aggregate whose input is not marked as a changelog";

void encode_part(const LastNPartState& state, Bytes& out) {
  static const Codec<Row> row_codec = row_json_codec();
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(state.rows.size()));
  for (const Row& row : state.rows) encode_append_lp(row_codec, row, out);
  out.push_back(std::byte{state.prior ? std::uint8_t{1} : std::uint8_t{0}});
  if (state.prior) encode_append_lp(row_codec, *state.prior, out);
}

// One length-prefixed row at `at`, which moves past it.
std::optional<Row> decode_row(std::span<const std::byte> in, std::size_t& at) {
  static const Codec<Row> row_codec = row_json_codec();
  if (in.size() - at < 4) return std::nullopt;
  const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at);
  at += 4;
  if (in.size() - at < length) return std::nullopt;
  auto row = row_codec.decode(in.subspan(at, length));
  at += length;
  return row;
}

std::optional<LastNPartState> decode_part(std::span<const std::byte> in) {
  if (in.size() < 4) return std::nullopt;
  const std::uint32_t count = rivul::detail::read_u32_le(in.data());
  std::size_t at = 4;
  LastNPartState state;
  state.rows.reserve(std::min<std::size_t>(count, (in.size() - 4) / 6));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto row = decode_row(in, at);
    if (!row) return std::nullopt;
    state.rows.push_back(std::move(*row));
  }
  if (at >= in.size()) return std::nullopt;
  const bool has_prior = in[at] != std::byte{0};
  ++at;
  if (has_prior) {
    auto prior = decode_row(in, at);
    if (!prior) return std::nullopt;
    state.prior = std::move(*prior);
  }
  return state;
}

std::uint64_t row_bytes(const Row& row) { return ValueRetainedBytes<Row>::of(row); }

std::uint64_t part_bytes(const LastNPartState& state) {
  std::uint64_t n = sizeof(state) + state.rows.capacity() * sizeof(Row);
  for (const Row& row : state.rows) n += ValueRetainedBytes<Row>::of(row) - sizeof(Row);
  if (state.prior) n += ValueRetainedBytes<Row>::of(*state.prior) - sizeof(Row);
  return n;
}

// The row's columns but its kind as one unambiguous text: rows are equal
// when their texts are (so 1 and 1.0 are equal, as compact JSON writes them).
void bare_text_into(const Row& row, std::string& out) {
  out.clear();
  for (const auto& [name, cell] : row) {
    const std::string_view n = name.view();
    if (n == kRowKindColumn) continue;
    out += std::to_string(n.size());
    out += ':';
    out += n;
    cell.serialize_into(out);
    out += '\0';
  }
}

// The order column, then each distinct input column of the outputs.
std::vector<std::string> folded_columns(const std::string& order_column, const std::vector<OverSpec>& specs) {
  std::vector<std::string> out{order_column};
  for (const OverSpec& spec : specs) {
    if (std::find(out.begin() + 1, out.end(), spec.input_column) == out.end()) out.push_back(spec.input_column);
  }
  return out;
}

const config::JsonValue& kInsert = row_kind_cell("insert");
const config::JsonValue& kUpdateBefore = row_kind_cell("update_before");
const config::JsonValue& kUpdateAfter = row_kind_cell("update_after");
const config::JsonValue& kDelete = row_kind_cell("delete");

// Whether the two cells' texts are equal, when the cells alone tell: cells
// of one kind that are equal give equal texts, and integers, finite doubles
// or booleans that differ give different ones. Cells of two kinds (1 and
// 1.0), strings (decimals among them) that differ, and the rest leave it to
// the texts.
std::optional<bool> same_cell_text(const config::JsonValue& p, const config::JsonValue& q) {
  if (p.kind() != q.kind()) return std::nullopt;
  switch (p.kind()) {
    case config::JsonValue::null_kind: return true;
    case config::JsonValue::bool_kind: return p.get<bool>() == q.get<bool>();
    case config::JsonValue::int_kind: return p.get<std::int64_t>() == q.get<std::int64_t>();
    case config::JsonValue::double_kind: {
      const double u = p.get<double>();
      const double v = q.get<double>();
      if (std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v)) return true;
      if (!std::isfinite(u) || !std::isfinite(v) || u == v) return std::nullopt;
      return false;
    }
    case config::JsonValue::string_kind:
      if (p.get<std::string>() != q.get<std::string>()) return std::nullopt;
      return true;
    default: return std::nullopt;
  }
}

// Whether the two rows' bare texts are equal, when the cells alone tell.
std::optional<bool> same_text(const Row& a, const Row& b) {
  if (a.size() != b.size()) return std::nullopt;
  bool same = true;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first) return std::nullopt;
    const std::optional<bool> cell = same_cell_text(x->second, y->second);
    if (!cell) return std::nullopt;
    same = same && *cell;
  }
  return same;
}

// Whether the columns are the row kind and exactly the output's columns,
// each once.
bool holds_outputs(const std::vector<RowColumn>& columns, const std::vector<std::string>& partition_columns,
                   const std::vector<OverSpec>& specs) {
  std::vector<std::string> names = partition_columns;
  for (const OverSpec& spec : specs) names.emplace_back(spec.name.view());
  names.emplace_back(kRowKindColumn);
  std::vector<std::string> given;
  for (const RowColumn& column : columns) given.push_back(column.name);
  std::sort(names.begin(), names.end());
  std::sort(given.begin(), given.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end() && names == given;
}

Row without_kind(Row&& row) {
  row.erase(kRowKindColumn);
  return std::move(row);
}

}  // namespace

Codec<LastNPartState> last_n_part_state_codec() {
  Codec<LastNPartState> c;
  c.encode = [](const LastNPartState& state) {
    Bytes out;
    encode_part(state, out);
    return out;
  };
  c.decode = decode_part;
  c.encode_into = encode_part;
  return c;
}

LastNAggRowOp::LastNAggRowOp(Params params)
    : partition_columns_(std::move(params.partition_columns)),
      order_column_(std::move(params.order_column)),
      specs_(std::move(params.specs)),
      changelog_input_(params.changelog_input),
      partition_keys_(partition_columns_),
      order_key_(std::vector<std::string>{order_column_}),
      cell_names_(folded_columns(order_column_, specs_)),
      cell_keys_(cell_names_),
      stride_(cell_names_.size()),
      columnar_columns_(std::move(params.columnar_output)) {
  aggs_.reserve(specs_.size());
  for (const OverSpec& spec : specs_) {
    aggs_.push_back(make_agg_spec(spec.name.view(), spec.fn, spec.input_column));
    max_rows_ = std::max(max_rows_, spec.frame_start + 1);
    // A user-defined aggregate reads columns of its own: it folds the rows.
    folds_cells_ = folds_cells_ && !aggs_.back().is_udaf;
  }
  for (const OverSpec& spec : specs_) {
    const auto at = std::find(cell_names_.begin() + 1, cell_names_.end(), spec.input_column);
    spec_cells_.push_back(at == cell_names_.end() ? 0 : static_cast<std::size_t>(at - cell_names_.begin()));
  }
  cell_needed_.assign(stride_, false);
  cell_needed_[0] = true;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (aggs_[i].fold != AggFold::count_rows) cell_needed_[spec_cells_[i]] = true;
  }
  for (const std::string& column : partition_columns_) partition_names_.push_back(config::InternedName::intern(column));
  if (!holds_outputs(columnar_columns_, partition_columns_, specs_)) columnar_columns_.clear();
}

std::string LastNAggRowOp::name() const { return sql_ops::kind::last_n_agg_row; }

KeyedState<std::string, LastNPartState> LastNAggRowOp::keyed_state_(StateBackend& backend, OperatorId op) const {
  return KeyedState<std::string, LastNPartState>(backend, op, kSlot, string_codec(), last_n_part_state_codec());
}

void LastNAggRowOp::open() {
  columnar_.reset();
  if (!columnar_columns_.empty()) {
    columnar_.emplace(columnar_columns_);
    columnar_cells_.emplace(columnar_columns_);
  }
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  sync_backend_ = backend != nullptr && !backend->supports_async_get();
  if (ctx_ != nullptr) {
    entries_.keep_in_memory();
    if (entries_.bind(ctx_, kEntriesList, row_json_codec(), row_bytes, std::string(), false)) {
      priors_.keep_in_memory();
      if (!priors_.bind(ctx_, kPriorList, row_json_codec(), row_bytes, std::string(), false)) {
        throw_spill_error("missing last-N prior state format");
      }
      if (entries_.restored_layout() != priors_.restored_layout()) {
        throw_spill_error("inconsistent last-N state format");
      }
      partitioned_ = true;
      if (!entries_.restored_layout() && sync_backend_) migrate_keyed_slot_();
      return;
    }
    // The prior list's marker alone is no layout: its partitions would be lost.
    if (backend != nullptr) {
      const std::string marker = std::string(kPriorList) + ".format";
      if (backend->get(ctx_->operator_id, StateBackend::prefix_operator_key_(marker)) ||
          backend->get(ctx_->operator_id, marker)) {
        throw_spill_error("inconsistent last-N state format");
      }
    }
  }
  std::shared_ptr<MemoryBudget> budget = ctx_ != nullptr ? ctx_->memory_budget : nullptr;
  budgeted_ = budget != nullptr;
  // Under a budget a partition holds its rows alone, as they are charged.
  uses_cells_ = folds_cells_ && !budgeted_;
  Codec<Partition> codec;
  codec.encode = [](const Partition& p) {
    Bytes out;
    encode_part(p.state, out);
    return out;
  };
  codec.decode = [](std::span<const std::byte> in) -> std::optional<Partition> {
    auto state = decode_part(in);
    if (!state) return std::nullopt;
    Partition part;
    part.state = std::move(*state);
    return part;
  };
  working_set_.bind(std::move(budget), std::move(codec),
                    [](const Partition& p) { return part_bytes(p.state) + p.prior_text.capacity(); },
                    spill_dir_setting());
  if (backend == nullptr || !parts_.empty()) return;
  sql_ops::strict_scan(keyed_state_(*backend, ctx_->operator_id), [&](const std::string& key, const PartState& state) {
    if (state.rows.empty() && !state.prior) return;
    Partition part;
    part.state = state;
    working_set_.restore(key, std::move(part));
  });
}

void LastNAggRowOp::migrate_keyed_slot_() {
  sql_ops::strict_scan(keyed_state_(*ctx_->state_backend, ctx_->operator_id),
                       [&](const std::string& key, const PartState& state) {
                         for (const Row& row : state.rows) entries_.append(key, row);
                         if (state.prior) priors_.append(key, *state.prior);
                         migrated_.push_back(key);
                       });
}

void LastNAggRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  Batch<Row>::Rows rows = element.batch().rows();
  process_rows_(rows, out);
}

void LastNAggRowOp::process(Input&& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  process_rows_(element.batch().rows(), out);
}

template <typename Rows>
void LastNAggRowOp::process_rows_(Rows& rows, Output& out) {
  Batch<Row>::Rows changes;
  if (partitioned_) {
    for (auto& record : rows) {
      handle_entry_(std::move(record.value), changes);
      if (changes.size() >= kEntriesBatch) out.emit_data(Batch<Row>(std::exchange(changes, {})));
    }
  } else {
    for (auto& record : rows) handle_(std::move(record.value), changes);
  }
  finish_batch_(changes, out);
}

void LastNAggRowOp::finish_batch_(Batch<Row>::Rows& changes, Output& out) {
  // Rows follow the batch only once it gave up: they came after it.
  if (columnar_ && columnar_->pending_rows() > 0) {
    std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish();
    const auto count = static_cast<std::uint64_t>(batch->num_rows());
    out.emit_data(Batch<Row>(std::move(batch), count, row_materialize_fn()));
  }
  if (!changes.empty()) out.emit_data(Batch<Row>(std::move(changes)));
}

bool LastNAggRowOp::append_columnar_(const Row& row, const config::JsonValue& kind, Batch<Row>::Rows& out) {
  if (!columnar_) return false;
  if (columnar_cells_->gather(row, kind) && columnar_->try_append_row(columnar_cells_->cells(), std::nullopt)) {
    return true;
  }
  // What went into the batch goes out first, as rows; the rest follow as rows.
  detail::columnar_output_bail_counter().fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish();
  columnar_.reset();
  if (batch == nullptr || batch->num_rows() == 0) return false;
  auto rows = rows_from_record_batch(*batch);
  if (!rows) throw std::logic_error("last_n_agg_row: columnar output rows cannot be read back");
  for (auto& r : *rows) out.push_back(std::move(r));
  return false;
}

void LastNAggRowOp::push_(Row&& row, const config::JsonValue& kind, Batch<Row>::Rows& out) {
  if (append_columnar_(row, kind, out)) return;
  set_row_kind(row, kind.get<std::string>());
  out.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
}

void LastNAggRowOp::push_copy_(const Row& row, const config::JsonValue& kind, Batch<Row>::Rows& out) {
  if (append_columnar_(row, kind, out)) return;
  Row copy = row;
  set_row_kind(copy, kind.get<std::string>());
  out.push_back(Record<Row>{std::move(copy), std::nullopt, std::nullopt});
}

Row LastNAggRowOp::output_of_(const Row& row) const {
  Row output;
  // Room for the row kind that marks it when it leaves.
  output.reserve(partition_columns_.size() + specs_.size() + 1);
  for (std::size_t i = 0; i < partition_columns_.size(); ++i) {
    output[partition_names_[i]] = partition_keys_.cell(row, i);
  }
  return output;
}

void LastNAggRowOp::handle_(Row&& row, Batch<Row>::Rows& out) {
  const bool retraction = is_retraction(row);
  if (retraction && !changelog_input_) throw std::runtime_error(kUnmarkedRetraction);
  partition_keys_.joined_into(row, key_scratch_);
  if (budgeted_) working_set_.load(key_scratch_);
  auto it = parts_.find(key_scratch_);
  if (it == parts_.end()) it = parts_.try_emplace(key_scratch_).first;
  if (it->second.compact) expand_(it->second);
  PartState& state = it->second.state;
  // The output carries the input's partition cells: taken before the row moves in.
  Row output = output_of_(row);
  if (apply_(it->second, std::move(row), retraction)) {
    if (!state.rows.empty()) {
      if (uses_cells_) {
        fill_from_cells_(output, it->second);
      } else {
        fill_outputs_(output, state.rows.size(), [&](std::size_t j) -> const Row& { return state.rows[j]; }, nullptr);
      }
      emit_(state.prior, std::move(output), out, &it->second.prior_text);
    } else if (state.prior) {
      it->second.prior_text.clear();
      Row gone = std::move(*state.prior);
      state.prior.reset();
      push_(std::move(gone), kDelete, out);
    }
    mark_dirty_(it->second, it->first);
  }
  if (state.rows.empty() && !state.prior) {
    // An emptied partition leaves memory; its stored entry goes at the next checkpoint.
    if (budgeted_) {
      working_set_.erase(key_scratch_);
    } else {
      if (it->second.indexed) int_parts_.erase(it->second.int_key);
      parts_.erase(it);
    }
    return;
  }
  // Charged after every change; once spilled, written back and dropped.
  if (budgeted_) working_set_.commit(key_scratch_);
}

namespace {

// The 8 bytes of slot r of a column of int64 or double values.
std::int64_t slot_value(const std::byte* values, std::int64_t r) {
  std::int64_t v = 0;
  std::memcpy(&v, values + r * 8, 8);
  return v;
}

// The cells of a compact partition's i-th kept row, oldest first.
template <typename Slots>
auto ring_row(Slots& slots, std::size_t head, std::size_t cap, std::size_t stride, std::size_t i) {
  std::size_t at = head + i;
  if (at >= cap) at -= cap;
  return slots.data() + at * stride;
}

config::JsonValue slot_cell(std::int64_t bits, bool is_double) {
  return is_double ? config::JsonValue(std::bit_cast<double>(bits)) : config::JsonValue(bits);
}

}  // namespace

bool LastNAggRowOp::supports_columnar() const {
  return !partitioned_ && !budgeted_ && !changelog_input_ && partition_columns_.size() == 1;
}

bool LastNAggRowOp::plan_compact_(std::span<const row_columnar_detail::ColumnReader> readers) {
  using row_columnar_detail::CellReader;
  CompactLayout layout;
  layout.is_double.assign(stride_, false);
  slot_values_.assign(stride_, nullptr);
  key_values_ = nullptr;
  for (const auto& reader : readers) {
    if (reader.array == nullptr || reader.array->null_count() != 0) return false;
    const bool is_int = reader.reader == CellReader::int64;
    if (!is_int && reader.reader != CellReader::float64) return false;
    // int64 and double values alike: 8 bytes each, past the array's offset.
    const auto* values = reinterpret_cast<const std::byte*>(reader.array->data()->GetValues<std::int64_t>(1));
    if (values == nullptr) return false;
    int source = kFromKey;
    if (reader.name.view() == partition_columns_[0]) {
      if (!is_int) return false;
      key_values_ = reinterpret_cast<const std::int64_t*>(values);
    }
    const auto cell = std::find(cell_names_.begin(), cell_names_.end(), reader.name.view());
    if (cell != cell_names_.end()) {
      const auto c = static_cast<std::size_t>(cell - cell_names_.begin());
      // Order values compare as int64.
      if (c == 0 && !is_int) return false;
      layout.is_double[c] = !is_int;
      slot_values_[c] = values;
      source = static_cast<int>(c);
    } else if (reader.name.view() != partition_columns_[0]) {
      // Another column of the kept rows (the routing key among them): held
      // after the cells, only to make the rows again.
      source = static_cast<int>(layout.is_double.size());
      layout.is_double.push_back(!is_int);
      slot_values_.push_back(values);
    }
    layout.names.push_back(reader.name);
    layout.source.push_back(source);
  }
  if (key_values_ == nullptr) return false;
  // A cell only count(*) reads may be missing.
  for (std::size_t c = 0; c < stride_; ++c) {
    if (slot_values_[c] == nullptr && cell_needed_[c]) return false;
  }
  if (!layout_) {
    layout_ = std::move(layout);
    return true;
  }
  return layout_->names == layout.names && layout_->is_double == layout.is_double;
}

bool LastNAggRowOp::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData || !element.batch().is_columnar()) return false;
  if (!supports_columnar() || !uses_cells_) return false;
  const columnar::RecordBatch& batch = *element.batch().arrow;
  auto readers = row_batch_readers(batch);
  if (!readers || !plan_compact_(*readers)) return false;
  Batch<Row>::Rows changes;
  const std::int64_t rows = batch.num_rows();
  for (std::int64_t r = 0; r < rows; ++r) {
    if (r + 8 < rows) int_parts_.prefetch(key_values_[r + 8]);
    const std::int64_t key = key_values_[r];
    Parts::value_type* found = int_parts_.find(key);
    if (found == nullptr) {
      key_scratch_.clear();
      sql_ops::append_key_text(key_scratch_, config::JsonValue(key));
      auto it = parts_.find(key_scratch_);
      // A partition the record path made keeps its rows.
      if (it == parts_.end()) {
        it = parts_.try_emplace(key_scratch_).first;
        it->second.compact = true;
        it->second.slots.reserve(std::min<std::size_t>(static_cast<std::size_t>(max_rows_), 16) *
                                 layout_->is_double.size());
      }
      found = &*it;
      found->second.indexed = true;
      found->second.int_key = key;
      int_parts_.insert(key, found);
    }
    if (found->second.compact || compact_from_rows_(found->second)) {
      handle_compact_(*found, r, changes);
    } else {
      handle_(row_columnar_detail::build_row(*readers, r), changes);
    }
  }
  finish_batch_(changes, out);
  return true;
}

bool LastNAggRowOp::compact_from_rows_(Partition& part) {
  const std::vector<Row>& rows = part.state.rows;
  const CompactLayout& layout = *layout_;
  if (!part.indexed || rows.size() > static_cast<std::size_t>(max_rows_)) return false;
  // The prior's partition cell must be the one a compact output carries.
  if (part.state.prior) {
    const auto cell = part.state.prior->find(partition_names_[0]);
    if (cell == part.state.prior->end() || cell->second.kind() != config::JsonValue::int_kind ||
        cell->second.get<std::int64_t>() != part.int_key) {
      return false;
    }
  }
  // Each kept row must be one the layout makes again exactly.
  const std::size_t stride = layout.is_double.size();
  std::vector<std::int64_t> slots(rows.size() * stride, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.size() != layout.names.size()) return false;
    std::size_t k = 0;
    for (const auto& [name, cell] : row) {
      if (name != layout.names[k]) return false;
      const int source = layout.source[k++];
      if (source == kFromKey) {
        if (cell.kind() != config::JsonValue::int_kind || cell.get<std::int64_t>() != part.int_key) return false;
        continue;
      }
      const auto c = static_cast<std::size_t>(source);
      if (layout.is_double[c]) {
        if (cell.kind() != config::JsonValue::double_kind) return false;
        slots[i * stride + c] = std::bit_cast<std::int64_t>(cell.get<double>());
      } else {
        if (cell.kind() != config::JsonValue::int_kind) return false;
        slots[i * stride + c] = cell.get<std::int64_t>();
      }
    }
  }
  part.slots = std::move(slots);
  part.kept = static_cast<std::uint32_t>(rows.size());
  part.head = 0;
  part.compact = true;
  part.state.rows.clear();
  part.cells.clear();
  return true;
}

void LastNAggRowOp::handle_compact_(Parts::value_type& entry, std::int64_t r, Batch<Row>::Rows& out) {
  Partition& part = entry.second;
  std::vector<std::int64_t>& slots = part.slots;
  const auto cap = static_cast<std::size_t>(max_rows_);
  const std::size_t stride = layout_->is_double.size();
  const std::size_t n = part.kept;
  const auto row_at = [&](std::size_t i) { return ring_row(slots, part.head, cap, stride, i); };
  const auto write_row = [&](std::int64_t* to) {
    for (std::size_t c = 0; c < stride; ++c) to[c] = slot_values_[c] != nullptr ? slot_value(slot_values_[c], r) : 0;
  };
  // After every kept row it does not sort before, so equal values keep their
  // arrival order; rows mostly arrive in order.
  const std::int64_t value = slot_value(slot_values_[0], r);
  std::size_t at = n;
  if (n > 0 && value < row_at(n - 1)[0]) {
    std::size_t lo = 0;
    std::size_t hi = n - 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (value < row_at(mid)[0]) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    at = lo;
  }
  const bool full = n >= cap;
  if (full && at == n) {
    // The newest takes the oldest's place in the ring.
    write_row(row_at(0));
    part.head = part.head + 1 == cap ? 0 : part.head + 1;
  } else if (!full || at > 0) {
    // Below every kept row of a full partition it is placed and evicted at
    // once; elsewhere the ring is laid out oldest first again.
    if (part.head != 0) {
      std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(part.head * stride), slots.end());
      part.head = 0;
    }
    if (full) {
      // The oldest goes: the rows before the place move down one.
      std::move(slots.begin() + static_cast<std::ptrdiff_t>(stride),
                slots.begin() + static_cast<std::ptrdiff_t>(at * stride), slots.begin());
      write_row(slots.data() + (at - 1) * stride);
    } else {
      slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(at * stride), stride, 0);
      write_row(slots.data() + at * stride);
      ++part.kept;
    }
  }

  const std::size_t w = part.kept;
  fold_states_.resize(specs_.size());
  results_.resize(specs_.size());
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const std::int64_t f = std::max<std::int64_t>(0, specs_[i].frame_start);
    const std::size_t first = static_cast<std::uint64_t>(f) + 1 >= w ? 0 : w - static_cast<std::size_t>(f) - 1;
    const std::size_t c = spec_cells_[i];
    const bool is_double = layout_->is_double[c];
    const AggSpec& spec = aggs_[i];
    if (spec.kind == AggFn::avg && !spec.distinct) {
      // What the general fold makes of numbers: their sum as doubles, in
      // order, over their count.
      double sum = 0;
      for (std::size_t j = first; j < w; ++j) {
        const std::int64_t v = row_at(j)[c];
        sum += is_double ? std::bit_cast<double>(v) : static_cast<double>(v);
      }
      results_[i] = config::JsonValue(sum / static_cast<double>(w - first));
      continue;
    }
    AggState& agg = fold_states_[i];
    agg.reset();
    for (std::size_t j = first; j < w; ++j) update_agg_cell(agg, spec, slot_cell(row_at(j)[c], is_double));
    results_[i] = finalize_agg(agg, spec);
  }

  std::optional<Row>& prior = part.state.prior;
  mark_dirty_(part, entry.first);
  if (prior) {
    // The partition cell is the prior's: the outputs alone tell.
    bool same = true;
    bool known = true;
    for (std::size_t i = 0; i < specs_.size() && known; ++i) {
      const auto cell = prior->find(specs_[i].name);
      if (cell == prior->end()) {
        known = false;
        break;
      }
      const std::optional<bool> equal = same_cell_text(cell->second, results_[i]);
      if (!equal) known = false;
      same = same && equal.value_or(false);
    }
    if (known) {
      if (same) return;
      push_copy_(*prior, kUpdateBefore, out);
      for (std::size_t i = 0; i < specs_.size(); ++i) prior->find(specs_[i].name)->second = std::move(results_[i]);
      part.prior_text.clear();
      push_copy_(*prior, kUpdateAfter, out);
      return;
    }
  }
  Row output;
  output.reserve(specs_.size() + 2);
  output[partition_names_[0]] = config::JsonValue(part.int_key);
  for (std::size_t i = 0; i < specs_.size(); ++i) output[specs_[i].name] = std::move(results_[i]);
  emit_(prior, std::move(output), out, &part.prior_text);
}

std::vector<Row> LastNAggRowOp::compact_rows_(const Partition& part) const {
  std::vector<Row> rows;
  rows.reserve(part.kept);
  const auto cap = static_cast<std::size_t>(max_rows_);
  for (std::size_t i = 0; i < part.kept; ++i) {
    const std::int64_t* cells = ring_row(part.slots, part.head, cap, layout_->is_double.size(), i);
    Row::container_type entries;
    entries.reserve(layout_->names.size());
    for (std::size_t k = 0; k < layout_->names.size(); ++k) {
      const int source = layout_->source[k];
      entries.emplace_back(layout_->names[k],
                           source == kFromKey
                               ? config::JsonValue(part.int_key)
                               : slot_cell(cells[source], layout_->is_double[static_cast<std::size_t>(source)]));
    }
    rows.push_back(Row::from_entries(std::move(entries)));
  }
  return rows;
}

void LastNAggRowOp::expand_(Partition& part) {
  part.state.rows = compact_rows_(part);
  part.compact = false;
  part.kept = 0;
  part.head = 0;
  part.slots = {};
  part.cells.clear();
}

void LastNAggRowOp::fill_from_cells_(Row& output, const Partition& part) {
  const std::size_t w = part.state.rows.size();
  fold_states_.resize(specs_.size());
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const std::int64_t f = std::max<std::int64_t>(0, specs_[i].frame_start);
    const std::size_t first = static_cast<std::uint64_t>(f) + 1 >= w ? 0 : w - static_cast<std::size_t>(f) - 1;
    const std::size_t c = spec_cells_[i];
    AggState& agg = fold_states_[i];
    agg.reset();
    for (std::size_t j = first; j < w; ++j) {
      update_agg_cell(agg, aggs_[i], part.cells[((part.head + j) % w) * stride_ + c]);
    }
    output[specs_[i].name] = finalize_agg(agg, aggs_[i]);
  }
}

void LastNAggRowOp::ready_cells_(Partition& part) const {
  const std::vector<Row>& rows = part.state.rows;
  if (part.cells.size() == rows.size() * stride_) return;
  part.cells.clear();
  part.head = 0;
  part.cells.reserve(rows.size() * stride_);
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < stride_; ++c) part.cells.push_back(cell_keys_.cell(row, c));
  }
}

bool LastNAggRowOp::apply_(Partition& part, Row&& row, bool retraction) {
  Row kept = without_kind(std::move(row));
  std::vector<Row>& rows = part.state.rows;
  std::vector<config::JsonValue>& cells = part.cells;
  if (uses_cells_) ready_cells_(part);
  const auto cells_at = [&](std::size_t i) { return cells.begin() + static_cast<std::ptrdiff_t>(i * stride_); };
  // The ring laid out oldest first, for a change other than an eviction.
  const auto unwind = [&] {
    if (part.head == 0) return;
    std::rotate(cells.begin(), cells_at(part.head), cells.end());
    part.head = 0;
  };
  // Rows are kept in order of `less`, equal values in arrival order.
  const JsonValueLess json_less;
  const auto less = [&](const config::JsonValue& a, const config::JsonValue& b) {
    const auto* x = std::get_if<std::int64_t>(&a.value);
    const auto* y = std::get_if<std::int64_t>(&b.value);
    return x != nullptr && y != nullptr ? *x < *y : json_less(a, b);
  };
  const config::JsonValue& value = order_key_.cell(kept, 0);
  const std::size_t n = rows.size();
  if (retraction && uses_cells_) unwind();
  const auto order_at = [&](std::size_t i) -> const config::JsonValue& {
    return uses_cells_ ? cells[((part.head + i) % n) * stride_] : order_key_.cell(rows[i], 0);
  };
  // The first kept row from `lo` on that `before(row)` is false for, the rows
  // being in order.
  const auto first_not = [&](std::size_t lo, const auto& before) {
    std::size_t hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(order_at(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  // The first kept row that `value` sorts before, or n.
  const auto upper = [&](std::size_t lo) {
    return first_not(lo, [&](const config::JsonValue& v) { return !less(value, v); });
  };
  if (retraction) {
    // A row of the same text has an order value equal to this one's: only
    // those rows are compared, so that a partition that keeps every live row
    // is not read whole per retraction.
    const std::size_t lo = first_not(0, [&](const config::JsonValue& v) { return less(v, value); });
    const std::size_t end = upper(lo);
    if (lo == end) return false;
    bare_text_into(kept, text_scratch_);
    for (std::size_t r = lo; r < end; ++r) {
      bare_text_into(rows[r], other_scratch_);
      if (other_scratch_ == text_scratch_) {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(r));
        if (uses_cells_) cells.erase(cells_at(r), cells_at(r + 1));
        return true;
      }
    }
    return false;
  }
  // Rows mostly arrive in order: the last kept row is looked at first.
  std::size_t at = n;
  if (n > 0 && less(value, order_at(n - 1))) at = upper(0);
  const bool full = !changelog_input_ && n >= static_cast<std::size_t>(max_rows_);
  // Below every kept row of a full partition: placed and evicted at once.
  if (full && at == 0) return true;
  if (full && at == n) {
    // The oldest goes and the rest move down one place, without a second shift.
    std::move(rows.begin() + 1, rows.end(), rows.begin());
    if (uses_cells_) {
      // The newest cells take the oldest's place in the ring.
      for (std::size_t c = 0; c < stride_; ++c) cells[part.head * stride_ + c] = cell_keys_.cell(kept, c);
      part.head = (part.head + 1) % n;
    }
    rows.back() = std::move(kept);
    return true;
  }
  if (uses_cells_) {
    unwind();
    std::vector<config::JsonValue> placed;
    placed.reserve(stride_);
    for (std::size_t c = 0; c < stride_; ++c) placed.push_back(cell_keys_.cell(kept, c));
    cells.insert(cells_at(at), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
  }
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(kept));
  if (full) {
    rows.erase(rows.begin());
    if (uses_cells_) cells.erase(cells_at(0), cells_at(1));
  }
  return true;
}

template <typename At>
void LastNAggRowOp::fill_outputs_(Row& out, std::size_t w, const At& at, MemoryReservation* charge) const {
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const std::int64_t f = std::max<std::int64_t>(0, specs_[i].frame_start);
    const std::size_t first = static_cast<std::uint64_t>(f) + 1 >= w ? 0 : w - static_cast<std::size_t>(f) - 1;
    AggState agg;
    for (std::size_t j = first; j < w; ++j) {
      update_agg(agg, aggs_[i], at(j));
      if (charge != nullptr) charge->resize(agg_state_retained_bytes(agg));
    }
    out[specs_[i].name] = finalize_agg(agg, aggs_[i]);
    if (charge != nullptr) charge->resize(0);
  }
}

bool LastNAggRowOp::emit_(std::optional<Row>& prior, Row&& row, Batch<Row>::Rows& out, std::string* prior_text) {
  if (prior) {
    if (const std::optional<bool> same = same_text(row, *prior)) {
      if (*same) return false;
      // The prior changes: its text is made again when it is needed.
      if (prior_text != nullptr) prior_text->clear();
    } else {
      bare_text_into(row, text_scratch_);
      if (prior_text == nullptr || prior_text->empty()) {
        bare_text_into(*prior, other_scratch_);
      } else {
        other_scratch_.swap(*prior_text);
      }
      if (text_scratch_ == other_scratch_) {
        if (prior_text != nullptr) prior_text->swap(other_scratch_);
        return false;
      }
      if (prior_text != nullptr) prior_text->swap(text_scratch_);
    }
    push_(std::move(*prior), kUpdateBefore, out);
    prior = std::move(row);
    push_copy_(*prior, kUpdateAfter, out);
  } else {
    if (prior_text != nullptr) prior_text->clear();
    prior = std::move(row);
    push_copy_(*prior, kInsert, out);
  }
  return true;
}

void LastNAggRowOp::handle_entry_(Row&& row, Batch<Row>::Rows& out) {
  const bool retraction = is_retraction(row);
  if (retraction && !changelog_input_) throw std::runtime_error(kUnmarkedRetraction);
  partition_keys_.joined_into(row, key_scratch_);
  const std::string& key = key_scratch_;
  Row output = output_of_(row);
  Row kept = without_kind(std::move(row));
  const std::uint64_t w = entries_.size(key);
  const JsonValueLess less;
  const config::JsonValue& value = order_key_.cell(kept, 0);
  if (retraction) {
    // Only the rows of an equal order value can have the same text.
    std::uint64_t lo = 0;
    std::uint64_t hi = w;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (less(order_key_.cell(entries_.peek(key, mid), 0), value)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    bare_text_into(kept, text_scratch_);
    std::uint64_t i = lo;
    for (; i < w; ++i) {
      const Row& held = entries_.peek(key, i);
      if (less(value, order_key_.cell(held, 0))) {
        i = w;
        break;
      }
      bare_text_into(held, other_scratch_);
      if (other_scratch_ == text_scratch_) break;
    }
    if (i == w) return;
    entries_.erase(key, i);
  } else {
    // After every kept row it does not sort before, so equal values keep their arrival order.
    std::uint64_t lo = 0;
    std::uint64_t hi = w;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (less(value, order_key_.cell(entries_.peek(key, mid), 0))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const bool full = !changelog_input_ && w >= static_cast<std::uint64_t>(max_rows_);
    // Below every kept row of a full partition, it is placed and evicted at once.
    if (!full || lo > 0) {
      entries_.insert(key, lo, kept);
      if (full) entries_.erase(key, 0);
    }
  }
  const std::uint64_t now = entries_.size(key);
  std::optional<Row> prior;
  const bool had_prior = priors_.size(key) != 0;
  if (had_prior) prior = priors_.peek(key, 0);
  if (now == 0) {
    entries_.erase_group(key);
    priors_.erase_group(key);
    if (!prior) return;
    push_(std::move(*prior), kDelete, out);
    return;
  }
  {
    // The frame's rows, each held and charged while an output folds it.
    MemoryReservation charge(ctx_->memory_budget, MemoryCategory::State, 0);
    std::optional<PartitionedList<Row>::Entry> held;
    fill_outputs_(output, now, [&](std::size_t j) -> const Row& {
      held.reset();
      held = entries_.at(key, j);
      return held->value;
    }, &charge);
  }
  if (!emit_(prior, std::move(output), out)) return;
  if (had_prior) {
    priors_.put(key, 0, *prior);
  } else {
    priors_.append(key, *prior);
  }
}

void LastNAggRowOp::mark_dirty_(Partition& part, const std::string& key) {
  if (part.dirty) return;
  part.dirty = true;
  dirty_keys_.push_back(key);
}

void LastNAggRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  auto slot = keyed_state_(backend, op);
  if (partitioned_) {
    entries_.snapshot();
    priors_.snapshot();
    for (const std::string& key : migrated_) slot.erase(key);
    migrated_.clear();
    return;
  }
  // A spilled partition comes back undirtied from disk, and an emptied one
  // may come back and go again: each key is written once.
  std::unordered_set<std::string> written;
  std::string stored;
  for (const std::string& key : dirty_keys_) {
    if (!written.insert(key).second) continue;
    if (auto it = parts_.find(key); it != parts_.end()) {
      if (it->second.compact) {
        slot.put(key, PartState{compact_rows_(it->second), it->second.state.prior});
      } else {
        slot.put(key, it->second.state);
      }
      it->second.dirty = false;
      continue;
    }
    if (working_set_.spilled()) {
      if (auto bytes = working_set_.store()->get(key)) {
        slot.encode_key_into(key, stored);
        backend.put(op, stored, rivul::detail::as_chars(*bytes));
        continue;
      }
    }
    slot.erase(key);
  }
  dirty_keys_.clear();
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_last_n_agg_row(const plugin::BuildContext& ctx) {
  using Op = sql::LastNAggRowOp;
  Op::Params p;
  p.order_column = param(ctx, "order_column").value_or("");
  if (p.order_column.empty()) throw std::runtime_error("last_n_agg_row: 'order_column' param is required");
  p.partition_columns = sql::projection_from_csv(param(ctx, "partition_columns").value_or(""));
  p.specs = sql::read_over_outputs(ctx, kind::last_n_agg_row);
  const std::string changelog = param(ctx, "changelog_input").value_or("");
  p.changelog_input = changelog == "true" || changelog == "1";
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.columnar_output = sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  return std::make_shared<Op>(std::move(p));
}

}  // namespace rivul::sql_ops
