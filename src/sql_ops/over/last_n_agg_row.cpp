/*
 * Keeps, per partition, rows in order of one column, folds each output's frame over the newest of
 * them after a change, and emits the result as a changelog: an insert first, then update_before
 * and update_after pairs, and a delete once the partition is empty. The last output sent is kept
 * as the partition's prior, so it can be taken back and an unchanged result sends nothing. open()
 * picks where state lives: two lists worked by handle_entry_, or a table of partitions worked by
 * handle_ and process_columnar. A table partition holds either packed rows or bare 8-byte slots,
 * and expand_ and compact_from_rows_ turn one into the other.
 */
#include "sql_ops/over/last_n_agg_row.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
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

// The slot stores a partition as one value, the two lists store it as one entry per row. These
// names address stored state: under another name open() would not find what an earlier run left.
constexpr char kSlot[] = "lastn";
constexpr char kEntriesList[] = "lastn.entries";
constexpr char kPriorList[] = "lastn.prior";
// What the lists' record path emits goes out in batches of this many rows.
constexpr std::size_t kEntriesBatch = 64;
// Without the changelog mark a partition keeps at most max_rows_ rows, so the row to take back, or
// the one that should move up into the frame after it, may be gone already.
constexpr char kUnmarkedRetraction[] =
    "last_n_agg_row: a retraction reached a last-N aggregate whose input is not marked as a changelog";

// The byte form is a 4-byte row count, the length-prefixed rows, one flag byte and, when the flag
// is 1, the length-prefixed prior. No rows and no prior make five zero bytes. encode_partition_
// writes the same form from held blocks and decode_part reads it, so the three change together.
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
  // `at` never passes the end of the input, so the subtraction cannot wrap, while adding a stored
  // length to `at` first might.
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
  // The count comes from stored bytes, so the reserve is capped by what the input could hold at
  // six bytes a row, four of them the length prefix. A huge count over 64 bytes reserves (64 - 4)
  // / 6 = 10 rows, and the loop then ends at the first row that is not there.
  state.rows.reserve(std::min<std::size_t>(count, (in.size() - 4) / 6));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto row = decode_row(in, at);
    if (!row) return std::nullopt;
    state.rows.push_back(std::move(*row));
  }
  // The flag byte is required: input that ends right after the rows is refused, not read as a
  // partition without a prior.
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

// A block as one length-prefixed row of the byte form.
void append_block_lp(sql_ops::PackedRow row, const sql_ops::RowShapes& shapes, Bytes& out) {
  // The length is known only after the JSON is written, so four bytes are set aside and filled in
  // last. The place is kept as an index because `out` may move its storage while the row is
  // appended.
  const std::size_t at = out.size();
  out.resize(at + 4);
  sql_ops::append_row_json(row, shapes, out);
  rivul::detail::write_u32_le(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
}

// The row's columns but its kind as one unambiguous text: rows are equal
// when their texts are (so 1 and 1.0 are equal, as compact JSON writes them).
void bare_text_into(const Row& row, std::string& out) {
  // Each cell is written as name length, colon, name, JSON text and a zero byte, so a row with a =
  // 1 gives "1:a1" and the zero byte. The row kind is skipped, which lets a delete match the
  // insert it takes back.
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
  // Index 0 is reserved for the order column, and the search for repeats starts after it. Order
  // column ts with inputs v, ts, v gives [ts, v, ts], so an output that reads ts gets a place of
  // its own.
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
      // Equal bits give equal text even for NaN. 0.0 and -0.0 compare equal with different bits,
      // so they are left to the texts, as are values that are not finite.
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
  // A differing cell does not end the loop. The answer counts only when the columns line up by
  // name to the end and each pair of cells could be decided; otherwise the caller compares the
  // full texts.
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
  // Sorted copies are compared, so the declared order is free. A name used twice is refused, such
  // as a partition column k beside an output named k, because a row has one cell for both.
  std::vector<std::string> names = partition_columns;
  for (const OverSpec& spec : specs) names.emplace_back(spec.name.view());
  names.emplace_back(kRowKindColumn);
  std::vector<std::string> given;
  for (const RowColumn& column : columns) given.push_back(column.name);
  std::sort(names.begin(), names.end());
  std::sort(given.begin(), given.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end() && names == given;
}

// Rows are kept without their kind, so the kept form of an insert and of its later delete hold the
// same cells.
Row without_kind(Row&& row) {
  row.erase(kRowKindColumn);
  return std::move(row);
}

}  // namespace

// open() and migrate_keyed_slot_ read the slot through this codec, while checkpoints of the table
// write it with encode_partition_. Both sides must agree on the byte form.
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

// Several initializers read members set by earlier ones: partition_keys_ needs partition_columns_,
// cell_names_ needs order_column_ and specs_, stride_ needs cell_names_. Members are initialized
// in the order the class declares them, so that order must keep these dependencies.
LastNAggRowOp::LastNAggRowOp(Params params)
    : partition_columns_(std::move(params.partition_columns)),
      order_column_(std::move(params.order_column)),
      specs_(std::move(params.specs)),
      changelog_input_(params.changelog_input),
      partition_keys_(partition_columns_),
      order_key_(std::vector<std::string>{order_column_}),
      cell_names_(folded_columns(order_column_, specs_)),
      stride_(cell_names_.size()),
      table_(partition_columns_.size()),
      order_cells_(std::vector<std::string>{order_column_}),
      fold_cells_(cell_names_),
      columnar_columns_(std::move(params.columnar_output)) {
  aggs_.reserve(specs_.size());
  for (const OverSpec& spec : specs_) {
    aggs_.push_back(make_agg_spec(spec.name.view(), spec.fn, spec.input_column));
    // A frame that starts frame_start rows back also holds the current row: 2 rows back needs 3
    // rows. The widest frame sets how many rows a partition keeps when its input has no
    // retractions.
    max_rows_ = std::max(max_rows_, spec.frame_start + 1);
    // A user-defined aggregate reads columns of its own: it folds the rows.
    folds_cells_ = folds_cells_ && !aggs_.back().is_udaf;
  }
  for (const OverSpec& spec : specs_) {
    // The search skips index 0 as folded_columns does, so an output that reads the order column
    // finds its own place and not the one reserved for ordering.
    const auto at = std::find(cell_names_.begin() + 1, cell_names_.end(), spec.input_column);
    spec_cells_.push_back(at == cell_names_.end() ? 0 : static_cast<std::size_t>(at - cell_names_.begin()));
  }
  cell_needed_.assign(stride_, false);
  cell_needed_[0] = true;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    // Counting rows needs no cell value, so a place read only by such outputs stays unmarked and
    // plan_compact_ accepts a batch that lacks the column. The order column at place 0 is needed
    // in any case.
    if (aggs_[i].fold != AggFold::count_rows) cell_needed_[spec_cells_[i]] = true;
  }
  for (const std::string& column : partition_columns_) partition_names_.push_back(config::InternedName::intern(column));
  // Declared columns that do not match the outputs exactly turn columnar output off: open() then
  // makes no builder and the results leave as rows.
  if (!holds_outputs(columnar_columns_, partition_columns_, specs_)) columnar_columns_.clear();
}

std::string LastNAggRowOp::name() const { return sql_ops::kind::last_n_agg_row; }

KeyedState<std::string, LastNPartState> LastNAggRowOp::keyed_state_(StateBackend& backend, OperatorId op) const {
  return KeyedState<std::string, LastNPartState>(backend, op, kSlot, string_codec(), last_n_part_state_codec());
}

// The lists are bound first because the state mode depends on whether they could be. In list mode
// the method returns early and the table stays unused; otherwise the table gets its change
// tracking and spill callbacks before stored partitions are read into it, so that restored rows
// are already charged and spilled like new ones.
void LastNAggRowOp::open() {
  columnar_.reset();
  if (!columnar_columns_.empty()) {
    columnar_.emplace(columnar_columns_, columnar::default_memory_pool());
    columnar_cells_.emplace(columnar_columns_);
  }
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  sync_backend_ = backend != nullptr && !backend->supports_async_get();
  bool entries = false;
  if (ctx_ != nullptr) {
    entries_.keep_in_memory();
    entries = entries_.bind(ctx_, kEntriesList, row_json_codec(), row_bytes, std::string(), false);
    if (entries) {
      priors_.keep_in_memory();
      if (!priors_.bind(ctx_, kPriorList, row_json_codec(), row_bytes, std::string(), false)) {
        throw_spill_error("missing last-N prior state format");
      }
      // The two lists are written in the same snapshot, so a stored layout in one alone cannot be
      // trusted as a whole. Rows without their priors would send an insert for a result the
      // consumer already has.
      if (entries_.restored_layout() != priors_.restored_layout()) {
        throw_spill_error("inconsistent last-N state format");
      }
    } else if (backend != nullptr) {
      // The prior list's marker alone is no layout: its partitions would be lost.
      const std::string marker = std::string(kPriorList) + ".format";
      if (backend->get(ctx_->operator_id, StateBackend::prefix_operator_key_(marker)) ||
          backend->get(ctx_->operator_id, marker)) {
        throw_spill_error("inconsistent last-N state format");
      }
    }
  }
  mode_ = sql_ops::choose_state_mode(ctx_, entries, false);
  partitioned_ = mode_ == sql_ops::StateMode::entries;
  if (partitioned_) {
    // Partitions are moved out of the slot only when the lists restored nothing. Otherwise the
    // slot's rows would be appended behind the ones the lists already hold.
    if (!entries_.restored_layout() && sync_backend_) migrate_keyed_slot_();
    return;
  }
  budgeted_ = mode_ == sql_ops::StateMode::budgeted;
  table_.track_changes(backend != nullptr);
  if (budgeted_) {
    // Spilling uses the checkpoint's byte form. The callbacks hold `this`, so the operator must
    // stay where it is for as long as the table may call them.
    table_.bind(
        ctx_->memory_budget, spill_dir_setting(),
        [this](std::string_view key, const Partition& p, Bytes& out) { encode_partition_(key, p, out); },
        [this](std::span<const std::byte> in, Partition& p) { return decode_partition_(in, p); }, release_);
  }
  // A table that already holds partitions is left as it is: restoring on top would find the same
  // keys and push their stored rows a second time.
  if (backend == nullptr || !table_.empty()) return;
  table_.restore(keyed_state_(*backend, ctx_->operator_id), [&](std::string_view key, const PartState& state) {
    // An entry with neither rows nor a prior stands for nothing; handle_ erases a partition in
    // that state too.
    if (state.rows.empty() && !state.prior) return;
    bool added = false;
    const auto id = table_.find_or_add(key, added);
    Partition& part = table_.value(id);
    for (const Row& row : state.rows) {
      sql_ops::pack_row(row, shapes_, pack_scratch_);
      part.rows.push_back(table_.slab(), hold_(pack_scratch_));
    }
    if (state.prior) {
      sql_ops::pack_row(*state.prior, shapes_, pack_scratch_);
      part.prior = hold_(pack_scratch_);
    }
    // commit comes last, once rows and prior are in place: under a budget it may write the
    // partition out and drop it, after which `part` must not be used.
    table_.commit(id);
  });
}

// The held block outlives pack_scratch_, which the next row overwrites. It belongs to the
// partition until drop_ or release_ returns it to the slab, so overwriting a HeldRow without
// dropping it first would lose its block.
sql_ops::HeldRow LastNAggRowOp::hold_(const std::string& packed) {
  return sql_ops::HeldRow::hold(table_.slab(), packed);
}

void LastNAggRowOp::drop_(sql_ops::HeldRow held) {
  held.release(table_.slab());
}

// The blocks go before the vector that lists them, since releasing the vector first would lose the
// handles. The closing reset also clears the kept count and the ring's head.
void LastNAggRowOp::release_(Partition& part, sql_ops::StateSlab& slab) {
  for (const sql_ops::HeldRow& held : part.rows) held.release(slab);
  if (part.prior) part.prior.release(slab);
  part.rows.release(slab);
  part.slots.release(slab);
  part = Partition();
}

// A checkpoint looks the same whichever form the partition has: compact slots are first made into
// rows again, held rows are written from their blocks. The prior is a held block in both forms.
void LastNAggRowOp::encode_partition_(std::string_view key, const Partition& part, Bytes& out) const {
  if (part.compact()) {
    static const Codec<Row> row_codec = row_json_codec();
    std::int64_t k = 0;
    // A compact partition has a single int64 key, and its partition column may have no slot, so
    // the value is read back from the packed key.
    sql_ops::PackedKey::one_int(key, k);
    const std::vector<Row> rows = compact_rows_(part, k);
    rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(rows.size()));
    for (const Row& row : rows) encode_append_lp(row_codec, row, out);
  } else {
    rivul::detail::append_u32_le(out, part.rows.size());
    for (const sql_ops::HeldRow& held : part.rows) append_block_lp(held.row(), shapes_, out);
  }
  out.push_back(std::byte{part.prior ? std::uint8_t{1} : std::uint8_t{0}});
  if (part.prior) append_block_lp(part.prior.row(), shapes_, out);
}

// The whole input is decoded before any row is held, so refused bytes leave both the partition and
// the slab as they were. The result is always in row form.
bool LastNAggRowOp::decode_partition_(std::span<const std::byte> in, Partition& part) {
  auto state = decode_part(in);
  if (!state) return false;
  for (const Row& row : state->rows) {
    sql_ops::pack_row(row, shapes_, pack_scratch_);
    part.rows.push_back(table_.slab(), hold_(pack_scratch_));
  }
  if (state->prior) {
    sql_ops::pack_row(*state->prior, shapes_, pack_scratch_);
    part.prior = hold_(pack_scratch_);
  }
  return true;
}

// For one int64 partition column these bytes must equal what PackedKey::int_key writes in
// process_columnar. If they differed, the record path and the columnar path would each keep a
// partition for the same key.
void LastNAggRowOp::pack_key_(const Row& row) {
  sql_ops::PackedKey key(key_scratch_);
  for (std::size_t i = 0; i < partition_keys_.size(); ++i) key.add(partition_keys_.cell(row, i));
}

// Copies each partition of the slot into the lists but only notes its key. The slot's entries are
// erased in the next snapshot, the one that also writes the lists, so until then the stored state
// still has its old form in full.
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
  // The element is const here and process_rows_ moves values out of the rows, so it works on a
  // copy. The overload below owns its element and uses the rows in place.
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
      // The size is checked between records, so an update's two rows stay in one batch: 63 rows
      // and then an update go out as 65. Rows reach `changes` only once columnar output has ended,
      // so this early send cannot overtake a pending columnar batch.
      if (changes.size() >= kEntriesBatch) out.emit_data(Batch<Row>(std::exchange(changes, {})));
    }
  } else {
    for (auto& record : rows) handle_(std::move(record.value), changes);
  }
  finish_batch_(changes, out);
}

void LastNAggRowOp::finish_batch_(Batch<Row>::Rows& changes, Output& out) {
  // Rows follow the batch only once it gave up: they came after it.
  if (columnar_ && columnar_->output().pending_rows() > 0) {
    std::shared_ptr<columnar::RecordBatch> batch = columnar_->output().finish();
    // Counted before the batch is moved away. row_materialize_fn lets a consumer that wants rows
    // make them from the columns.
    const auto count = static_cast<std::uint64_t>(batch->num_rows());
    out.emit_data(Batch<Row>(std::move(batch), count, row_materialize_fn()));
  }
  if (!changes.empty()) out.emit_data(Batch<Row>(std::move(changes)));
}

// True when the row went into the pending batch. One refusal ends columnar output until the next
// open(): with 10 rows pending and an 11th that does not fit, the 10 are put into `out` as rows,
// and the false return makes the caller add the 11th behind them, which keeps the changelog in
// order.
bool LastNAggRowOp::append_columnar_(const Row& row, const config::JsonValue& kind, Batch<Row>::Rows& out) {
  if (!columnar_) return false;
  if (columnar_cells_->gather(row, kind) &&
      columnar_->output().try_append_row(columnar_cells_->cells(), std::nullopt)) {
    return true;
  }
  // What went into the batch goes out first, as rows; the rest follow as rows.
  detail::columnar_output_bail_counter().fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<columnar::RecordBatch> batch = columnar_->output().finish();
  columnar_.reset();
  if (batch == nullptr || batch->num_rows() == 0) return false;
  auto rows = rows_from_record_batch(*batch);
  // These rows were already counted as sent and the priors moved on, so losing them would leave
  // the consumer with a changelog that does not add up.
  if (!rows) throw std::logic_error("last_n_agg_row: columnar output rows cannot be read back");
  for (auto& r : *rows) out.push_back(std::move(r));
  return false;
}

// The columnar output takes the kind beside the row; it is written into the row only when the row
// leaves as one.
void LastNAggRowOp::push_(Row&& row, const config::JsonValue& kind, Batch<Row>::Rows& out) {
  if (append_columnar_(row, kind, out)) return;
  set_row_kind(row, kind.get<std::string>());
  out.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
}

// The packed cells are tried first, without making a row. If they are refused, push_ tries the
// same row through gathered cells, and only a refusal there ends columnar output.
void LastNAggRowOp::push_held_(sql_ops::PackedRow row, const config::JsonValue& kind, Batch<Row>::Rows& out) {
  if (columnar_ && columnar_->append(row, shapes_, kind.get<std::string>())) return;
  push_(sql_ops::unpack_row(row, shapes_), kind, out);
}

// For a row that stays behind as the prior: it is copied only when it has to leave as a row, so
// the kept one never carries a kind.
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
    // A partition column the row lacks reads as null and is written as a null cell, so outputs of
    // one operator have the same columns.
    output[partition_names_[i]] = partition_keys_.cell(row, i);
  }
  return output;
}

// The record path over the table: load the partition, change its rows with apply_, fold the
// outputs, compare them with the prior and emit. load, unlike find_or_add, is used because the
// partition may have been spilled.
void LastNAggRowOp::handle_(Row&& row, Batch<Row>::Rows& out) {
  const bool retraction = is_retraction(row);
  if (retraction && !changelog_input_) throw std::runtime_error(kUnmarkedRetraction);
  pack_key_(row);
  bool added = false;
  const auto id = table_.load(key_scratch_, added);
  Partition& part = table_.value(id);
  // apply_ works on held rows only, so a partition the columnar path made is turned into rows
  // first.
  if (part.compact()) {
    std::int64_t key = 0;
    sql_ops::PackedKey::one_int(key_scratch_, key);
    expand_(part, key);
  }
  // The output carries the input's partition cells: taken before the row moves in.
  Row output = output_of_(row);
  // False means a retraction matched no kept row: nothing changed, so nothing is folded, emitted
  // or marked for the checkpoint.
  if (apply_(part, std::move(row), retraction)) {
    if (!part.rows.empty()) {
      if (folds_cells_) {
        fill_from_cells_(output, part);
      } else {
        // User-defined aggregates read whole rows. Each call overwrites frame_row_, so the
        // returned reference lasts only until the next one, which suits fill_outputs_ as it folds
        // a row before asking for another.
        fill_outputs_(output, part.rows.size(), [&](std::size_t j) -> const Row& {
          frame_row_ = sql_ops::unpack_row(part.rows[j].row(), shapes_);
          return frame_row_;
        }, nullptr);
      }
      emit_held_(part, std::move(output), out);
    } else if (part.prior) {
      // The last row is gone, so the last output is taken back. It is unpacked before its block is
      // dropped, and the prior is cleared so that the check below finds the partition empty and
      // erases it.
      Row gone = sql_ops::unpack_row(part.prior.row(), shapes_);
      drop_(part.prior);
      part.prior = sql_ops::HeldRow();
      push_(std::move(gone), kDelete, out);
    }
    table_.changed(id);
  }
  if (part.rows.empty() && !part.prior) {
    // An emptied partition leaves memory; its stored entry goes at the next checkpoint.
    release_(part, table_.slab());
    table_.erase(id);
    return;
  }
  // Charged after every change; once spilled, written back and dropped.
  table_.commit(id);
}

namespace {

// The 8 bytes of slot r of a column of int64 or double values.
std::int64_t slot_value(const std::byte* values, std::int64_t r) {
  // memcpy reads the eight bytes whatever their type. A double travels through the slots as its
  // bit pattern and becomes a number again in slot_cell.
  std::int64_t v = 0;
  std::memcpy(&v, values + r * 8, 8);
  return v;
}

// The cells of a compact partition's i-th kept row, oldest first.
template <typename Slots>
auto ring_row(Slots& slots, std::size_t head, std::size_t cap, std::size_t stride, std::size_t i) {
  // With cap 3 and head 2, rows 0, 1 and 2 are at places 2, 0 and 1. One subtraction is enough
  // because head and i are both below cap. Over a changelog cap is the largest size and head stays
  // 0, so nothing wraps.
  std::size_t at = head + i;
  if (at >= cap) at -= cap;
  return slots.data() + at * stride;
}

config::JsonValue slot_cell(std::int64_t bits, bool is_double) {
  return is_double ? config::JsonValue(std::bit_cast<double>(bits)) : config::JsonValue(bits);
}

}  // namespace

bool LastNAggRowOp::supports_columnar() const {
  // process_columnar neither loads spilled partitions nor commits their size, so it needs the
  // plain in-memory table. It also takes its key from one int64 column, hence the single partition
  // column.
  return !partitioned_ && !budgeted_ && partition_columns_.size() == 1;
}

// Over a changelog a removal can bring an older row back into the frame. With a frame of 2 and
// order values 1, 2, 3, deleting 3 makes the frame 1, 2, so row 1 must still be there; the number
// of rows is therefore not capped.
std::size_t LastNAggRowOp::compact_cap_() const noexcept {
  return changelog_input_ ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(max_rows_);
}

// Maps a batch's columns to slots and points slot_values_, key_values_ and kinds_ into its
// buffers; the pointers hold for that batch until the next call. False means the batch cannot be
// kept as bare 8-byte values and must go the record path.
bool LastNAggRowOp::plan_compact_(std::span<const row_columnar_detail::ColumnReader> readers) {
  using row_columnar_detail::CellReader;
  CompactLayout layout;
  layout.is_double.assign(stride_, false);
  slot_values_.assign(stride_, nullptr);
  key_values_ = nullptr;
  kinds_ = nullptr;
  for (const auto& reader : readers) {
    // A slot has no room for a null mark, so a column with a null in it refuses the batch.
    if (reader.array == nullptr || reader.array->null_count() != 0) return false;
    if (changelog_input_ && reader.name == row_kind_name()) {
      // Each row's kind tells a retraction; the kept rows have none.
      if (reader.reader != CellReader::text || reader.array->type_id() != columnar::Type::STRING) return false;
      kinds_ = reader.array->data().get();
      continue;
    }
    // A millisecond timestamp's cell is its int64.
    const bool is_int = reader.reader == CellReader::int64 || reader.reader == CellReader::timestamp_ms;
    if (!is_int && reader.reader != CellReader::float64) return false;
    // int64 and double values alike: 8 bytes each, past the array's offset.
    const auto* values = reinterpret_cast<const std::byte*>(reader.array->data()->GetValues<std::int64_t>(1));
    if (values == nullptr) return false;
    // The partition column's value is remade from the key and takes no slot, unless it is also the
    // order column or an input of an output; then it gets that cell's slot.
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
  // The first accepted batch fixes the layout. Compact partitions are read back through it, so a
  // later batch must bring the same names in the same order with the same number types, or it is
  // refused.
  if (!layout_) {
    layout_ = std::move(layout);
    return true;
  }
  return layout_->names == layout.names && layout_->is_double == layout.is_double;
}

// Each refusal comes before the first row is applied, so after a false return the same element can
// still be given to process() without a row counting twice.
bool LastNAggRowOp::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData) return false;
  if (!supports_columnar() || !folds_cells_) return false;
  // The batch, or the parts gathered for it where they are: record batches
  // and the rows of each that are this batch's, all of them when none are named.
  struct Run {
    const columnar::RecordBatch* batch;
    std::span<const std::int32_t> rows;
    std::vector<row_columnar_detail::ColumnReader> readers;
  };
  std::vector<Run> runs;
  const Batch<Row>& batch = element.batch();
  if (batch.is_deferred()) {
    for (const auto& run : batch.deferred->cut_runs()) {
      if (!run.source->is_columnar()) return false;
      runs.push_back(Run{run.source->arrow.get(), run.rows, {}});
    }
  } else if (batch.is_columnar()) {
    runs.push_back(Run{batch.arrow.get(), {}, {}});
  }
  if (runs.empty()) return false;
  // Each one's columns in the layout before any row is taken.
  for (Run& run : runs) {
    auto readers = row_batch_readers(*run.batch);
    if (!readers || !plan_compact_(*readers)) return false;
    run.readers = std::move(*readers);
  }
  Batch<Row>::Rows changes;
  char packed[16];
  for (const Run& run : runs) {
    // Planned again for the pointers: after the checks above they still lead into the last run's
    // buffers. The result needs no look, as this run has passed already.
    plan_compact_(run.readers);
    const std::int64_t rows = run.rows.empty() ? run.batch->num_rows() : static_cast<std::int64_t>(run.rows.size());
    const auto row_of = [&](std::int64_t i) -> std::int64_t { return run.rows.empty() ? i : run.rows[static_cast<std::size_t>(i)]; };
    const std::int32_t* kind_offsets = kinds_ != nullptr ? kinds_->GetValues<std::int32_t>(1) : nullptr;
    // An Arrow string column has its offsets in buffer 1 and its text in buffer 2. GetValues
    // applies the array's offset to the offsets, and those count from the start of the text, so
    // the text pointer is taken as it is.
    const char* kind_text = kinds_ != nullptr && kinds_->buffers[2] ? kinds_->buffers[2]->data_as<char>() : "";
    for (std::int64_t i = 0; i < rows; ++i) {
      // Touches the table slot of the key eight rows ahead, so that it is likely in cache when its
      // turn comes. The bound keeps the lookahead inside the run.
      if (i + 8 < rows) table_.prefetch_slot(sql_ops::state_table_detail::hash_int(key_values_[row_of(i + 8)]));
      const std::int64_t r = row_of(i);
      const bool retraction =
          kind_offsets != nullptr &&
          is_retraction_kind(std::string_view(kind_text + kind_offsets[r],
                                              static_cast<std::size_t>(kind_offsets[r + 1] - kind_offsets[r])));
      const std::int64_t key = key_values_[r];
      const std::size_t n = sql_ops::PackedKey::int_key(key, packed);
      bool added = false;
      const auto id =
          table_.find_or_add(std::string_view(packed, n), sql_ops::state_table_detail::hash_int(key), added);
      Partition& part = table_.value(id);
      if (added) {
        // Over a changelog a partition holds its live rows, mostly fewer than
        // a frame: room for one to begin with.
        const std::size_t room = changelog_input_ ? 1 : std::min<std::size_t>(static_cast<std::size_t>(max_rows_), 16);
        part.slots.reserve(table_.slab(), room * layout_->is_double.size());
      }
      // A partition the record path made keeps its rows, unless the layout holds them.
      if (added || part.compact() || compact_from_rows_(part, key)) {
        if (handle_compact_(part, key, r, retraction, changes)) table_.changed(id);
        // Besides a partition whose last row was taken back, this catches a retraction for an
        // unknown key: find_or_add made an empty partition for it, which must not stay.
        if (part.kept == 0 && !part.prior) {
          release_(part, table_.slab());
          table_.erase(id);
        }
      } else {
        // This one partition goes the record path while the rest of the batch stays columnar. Both
        // paths append to the same `changes`, so the output keeps the input's order.
        handle_(row_columnar_detail::build_row(run.readers, r), changes);
      }
    }
  }
  finish_batch_(changes, out);
  return true;
}

// Turns held rows into slots only if they can be made again exactly. All values are gathered in a
// local vector first, so a refusal at any row leaves the partition as it was.
bool LastNAggRowOp::compact_from_rows_(Partition& part, std::int64_t key) {
  const CompactLayout& layout = *layout_;
  if (part.rows.size() > compact_cap_()) return false;
  // The prior's partition cell must be the one a compact output carries.
  if (part.prior) {
    const Row prior = sql_ops::unpack_row(part.prior.row(), shapes_);
    const auto cell = prior.find(partition_names_[0]);
    if (cell == prior.end() || cell->second.kind() != config::JsonValue::int_kind ||
        cell->second.get<std::int64_t>() != key) {
      return false;
    }
  }
  // Each kept row must be one the layout makes again exactly.
  const std::size_t stride = layout.is_double.size();
  // Slots no column fills stay 0, the value handle_compact_ also writes for a missing column, so
  // same_compact_row_ later finds them equal.
  std::vector<std::int64_t> slots(part.rows.size() * stride, 0);
  for (std::size_t i = 0; i < part.rows.size(); ++i) {
    const Row row = sql_ops::unpack_row(part.rows[i].row(), shapes_);
    if (row.size() != layout.names.size()) return false;
    std::size_t k = 0;
    for (const auto& [name, cell] : row) {
      if (name != layout.names[k]) return false;
      const int source = layout.source[k++];
      if (source == kFromKey) {
        if (cell.kind() != config::JsonValue::int_kind || cell.get<std::int64_t>() != key) return false;
        continue;
      }
      const auto c = static_cast<std::size_t>(source);
      if (layout.is_double[c]) {
        // The kind must match, not just the value: an integer 1 in a double column would come back
        // as 1.0.
        if (cell.kind() != config::JsonValue::double_kind) return false;
        slots[i * stride + c] = std::bit_cast<std::int64_t>(cell.get<double>());
      } else {
        if (cell.kind() != config::JsonValue::int_kind) return false;
        slots[i * stride + c] = cell.get<std::int64_t>();
      }
    }
  }
  sql_ops::StateSlab& slab = table_.slab();
  // The count is taken while `rows` still has it. The blocks are dropped next, then their vector,
  // and the slots are filled last.
  part.kept = part.rows.size();
  part.head = 0;
  for (const sql_ops::HeldRow& held : part.rows) drop_(held);
  part.rows.release(slab);
  part.slots.reserve(slab, slots.size());
  for (const std::int64_t v : slots) part.slots.push_back(slab, v);
  return true;
}

// Decides as the bare texts would. Equal bits are equal, integers with other bits differ, and
// doubles the cells cannot settle, such as 0.0 and -0.0, are compared as JSON text.
bool LastNAggRowOp::same_compact_row_(const std::int64_t* a, const std::int64_t* b) {
  for (std::size_t c = 0; c < layout_->is_double.size(); ++c) {
    if (a[c] == b[c]) continue;
    if (!layout_->is_double[c]) return false;
    const config::JsonValue x = slot_cell(a[c], true);
    const config::JsonValue y = slot_cell(b[c], true);
    if (const std::optional<bool> same = same_cell_text(x, y)) {
      if (!*same) return false;
      continue;
    }
    text_scratch_.clear();
    other_scratch_.clear();
    x.serialize_into(text_scratch_);
    y.serialize_into(other_scratch_);
    if (text_scratch_ != other_scratch_) return false;
  }
  return true;
}

// Applies row r of the current run to a compact partition, then folds, compares with the prior and
// emits. False only when a retraction found no row to remove; true even if the outputs stayed the
// same, because the kept rows still have to reach the checkpoint.
bool LastNAggRowOp::handle_compact_(Partition& part, std::int64_t key, std::int64_t r, bool retraction,
                                    Batch<Row>::Rows& out) {
  sql_ops::SlabVector<std::int64_t>& slots = part.slots;
  const std::size_t cap = compact_cap_();
  const std::size_t stride = layout_->is_double.size();
  const std::size_t n = part.kept;
  const auto row_at = [&](std::size_t i) { return ring_row(slots, part.head, cap, stride, i); };
  const auto write_row = [&](std::int64_t* to) {
    for (std::size_t c = 0; c < stride; ++c) to[c] = slot_values_[c] != nullptr ? slot_value(slot_values_[c], r) : 0;
  };
  const std::int64_t value = slot_value(slot_values_[0], r);
  if (retraction) {
    // Only the rows of an equal order value can have the same text: the
    // first of them that has it goes. Over a changelog there is no ring.
    std::size_t at = 0;
    // Finds the first row whose order value is not below this one. For values 1, 3, 3, 5 and a
    // retraction of 3 it stops at row 1, and the walk further down looks at rows 1 and 2 at most.
    std::size_t hi = n;
    while (at < hi) {
      const std::size_t mid = at + (hi - at) / 2;
      if (row_at(mid)[0] < value) {
        at = mid + 1;
      } else {
        hi = mid;
      }
    }
    row_slots_.resize(stride);
    write_row(row_slots_.data());
    while (at < n && row_at(at)[0] == value && !same_compact_row_(row_at(at), row_slots_.data())) ++at;
    if (at == n || row_at(at)[0] != value) return false;
    // Closes the gap by moving the later rows down one row width. This relies on head being 0,
    // which holds because a changelog partition is never full and so never wraps.
    std::move(slots.begin() + (at + 1) * stride, slots.end(), slots.begin() + at * stride);
    slots.truncate(slots.size() - stride);
    --part.kept;
    if (part.kept == 0) {
      if (part.prior) {
        Row gone = sql_ops::unpack_row(part.prior.row(), shapes_);
        drop_(part.prior);
        part.prior = sql_ops::HeldRow();
        push_(std::move(gone), kDelete, out);
      }
      // Returns before the folds, which count on at least one row: the average below divides by
      // the number of rows in the frame.
      return true;
    }
  } else {
    // After every kept row it does not sort before, so equal values keep
    // their arrival order; rows mostly arrive in order.
    std::size_t at = n;
    // Only a value below the newest row's needs a search. The newest is known to sort after it, so
    // hi starts at n - 1: for 1, 3, 3, 5 a new 3 lands at place 3, behind its equals.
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
      // With cap 3 and rows 10, 20, 30 from head 0, a new 40 overwrites 10 and head becomes 1,
      // which reads as 20, 30, 40 without moving any row.
      part.head = part.head + 1 == cap ? 0 : part.head + 1;
    } else if (!full || at > 0) {
      // Below every kept row of a full partition it is placed and evicted at
      // once; elsewhere the ring is laid out oldest first again.
      if (part.head != 0) {
        // The moves below treat the slots as one run from the oldest row on, so a wrapped ring is
        // turned until its oldest row is at place 0.
        std::rotate(slots.begin(), slots.begin() + part.head * stride, slots.end());
        part.head = 0;
      }
      if (full) {
        // The oldest goes: the rows before the place move down one.
        std::move(slots.begin() + stride, slots.begin() + at * stride, slots.begin());
        // The place is one lower because the oldest row left: 25 into 10, 20, 30 has at = 2, row
        // 20 moves to place 0 and 25 is written at place 1, giving 20, 25, 30.
        write_row(slots.data() + (at - 1) * stride);
      } else {
        // Opens a gap one row wide, a zero at a time, and then fills it. data() is read only
        // afterwards, as the inserts may move the storage.
        for (std::size_t c = 0; c < stride; ++c) slots.insert(table_.slab(), at * stride, 0);
        write_row(slots.data() + at * stride);
        ++part.kept;
      }
    }
  }

  const std::size_t w = part.kept;
  fold_states_.resize(specs_.size());
  results_.resize(specs_.size());
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const std::int64_t f = std::max<std::int64_t>(0, specs_[i].frame_start);
    // The frame is the last f + 1 rows: with 5 rows and f = 2 it starts at row 2 and holds rows 2,
    // 3 and 4. Testing f + 1 against w first keeps the unsigned subtraction from wrapping when the
    // partition is shorter than the frame.
    const std::size_t first = static_cast<std::uint64_t>(f) + 1 >= w ? 0 : w - static_cast<std::size_t>(f) - 1;
    const std::size_t c = spec_cells_[i];
    const bool is_double = layout_->is_double[c];
    const AggSpec& spec = aggs_[i];
    // A distinct average has to leave out repeated values, so it takes the general fold.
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
    // The states are reused for each input row; without the reset the previous row's fold, often
    // of another partition, would run into this one.
    agg.reset();
    for (std::size_t j = first; j < w; ++j) update_agg_cell(agg, spec, slot_cell(row_at(j)[c], is_double));
    results_[i] = finalize_agg(agg, spec);
  }

  // The quick way for an update, open once learn_compact_shape_ has seen an output. The equal
  // shape means the packed cells come in the order compact_places_ describes, so they can be
  // compared with the results one by one without building a row.
  if (part.prior && compact_places_.size() > 0 && part.prior.row().shape() == compact_shape_) {
    // A prior of the outputs' shape: its cells alone tell, and the rows
    // that leave are made over the same two rows every time.
    sql_ops::CellCursor cursor(part.prior.row());
    bool same = true;
    bool known = true;
    std::size_t k = 0;
    for (auto& [name, cell] : compact_prior_) {
      cell = cursor.next().value();
      const int i = compact_places_[k++];
      // The partition cell needs no comparison, as the prior belongs to the same key.
      if (i < 0) continue;
      const std::optional<bool> equal = same_cell_text(cell, results_[static_cast<std::size_t>(i)]);
      // One undecided pair, such as 1 against 1.0, sends the whole comparison to emit_held_
      // further down, which compares texts.
      if (!equal) known = false;
      same = same && equal.value_or(false);
    }
    if (known) {
      if (same) return true;
      // The rows that leave are the held ones, the prior and then the output
      // written in its shape, which takes the prior's block when it fits.
      sql_ops::PackedRowWriter writer(pack_scratch_, compact_shape_);
      for (const int i : compact_places_) {
        if (i < 0) {
          writer.int64(key);
        } else {
          writer.cell(results_[static_cast<std::size_t>(i)]);
        }
      }
      writer.finish();
      // Sent before the block is touched: push_held_ reads the prior where it is, and the copy
      // below writes the new output over it.
      push_held_(part.prior.row(), kUpdateBefore, out);
      if (part.prior.row().size() == pack_scratch_.size()) {
        std::memcpy(const_cast<std::byte*>(part.prior.block()), pack_scratch_.data(), pack_scratch_.size());
      } else {
        drop_(part.prior);
        part.prior = hold_(pack_scratch_);
      }
      push_held_(part.prior.row(), kUpdateAfter, out);
      return true;
    }
  }
  Row output;
  output.reserve(specs_.size() + 2);
  output[partition_names_[0]] = config::JsonValue(key);
  // The results are moved out here, which is fine as they are folded anew for the next row.
  for (std::size_t i = 0; i < specs_.size(); ++i) output[specs_[i].name] = std::move(results_[i]);
  emit_held_(part, std::move(output), out);
  // The first output of all takes this slower way and teaches the shape; later updates of any
  // partition whose prior has that shape take the quick one.
  if (compact_places_.empty() && part.prior) learn_compact_shape_(part.prior.row().shape());
  return true;
}

// Lists, for each cell of the shape, where its value comes from: -1 for the partition column,
// otherwise the output's index. Partition column k and outputs s, c in a shape (c, k, s) give 1,
// -1, 0. A name that is neither leaves the list empty, and updates keep going through emit_held_.
void LastNAggRowOp::learn_compact_shape_(sql_ops::RowShapes::Id shape) {
  const std::vector<config::InternedName>& names = shapes_.names(shape);
  if (names.size() != specs_.size() + 1) return;
  std::vector<int> places;
  for (const config::InternedName& name : names) {
    int place = name == partition_names_[0] ? -1 : -2;
    for (std::size_t i = 0; i < specs_.size() && place == -2; ++i) {
      if (specs_[i].name == name) place = static_cast<int>(i);
    }
    if (place == -2) return;
    places.push_back(place);
  }
  compact_prior_ = Row();
  // This row is walked side by side with the packed cells, so its names are put in from the
  // shape's own list.
  for (const config::InternedName& name : names) compact_prior_[name] = config::JsonValue();
  compact_shape_ = shape;
  compact_places_ = std::move(places);
}

// Makes the kept rows again, oldest first, with the columns in the layout's order. layout_ is set
// whenever a partition is compact, since plan_compact_ fixes it before any slot is written.
std::vector<Row> LastNAggRowOp::compact_rows_(const Partition& part, std::int64_t key) const {
  std::vector<Row> rows;
  rows.reserve(part.kept);
  const std::size_t cap = compact_cap_();
  for (std::size_t i = 0; i < part.kept; ++i) {
    const std::int64_t* cells = ring_row(part.slots, part.head, cap, layout_->is_double.size(), i);
    Row::container_type entries;
    entries.reserve(layout_->names.size());
    for (std::size_t k = 0; k < layout_->names.size(); ++k) {
      const int source = layout_->source[k];
      entries.emplace_back(layout_->names[k],
                           source == kFromKey
                               ? config::JsonValue(key)
                               : slot_cell(cells[source], layout_->is_double[static_cast<std::size_t>(source)]));
    }
    rows.push_back(Row::from_entries(std::move(entries)));
  }
  return rows;
}

void LastNAggRowOp::expand_(Partition& part, std::int64_t key) {
  // The rows are made before the slots they come from are released. The prior stays untouched,
  // being a held block in either form.
  const std::vector<Row> rows = compact_rows_(part, key);
  sql_ops::StateSlab& slab = table_.slab();
  part.slots.release(slab);
  part.kept = 0;
  part.head = 0;
  for (const Row& row : rows) {
    sql_ops::pack_row(row, shapes_, pack_scratch_);
    part.rows.push_back(slab, hold_(pack_scratch_));
  }
}

// One pass over the rows for all outputs: a row's cells are read once and given to each output
// whose frame reaches back that far. It starts at the earliest row any frame needs.
void LastNAggRowOp::fill_from_cells_(Row& output, const Partition& part) {
  const std::size_t w = part.rows.size();
  fold_states_.resize(specs_.size());
  // Each kept row's cells are read once, from the first row a frame holds.
  std::size_t from = w;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const std::int64_t f = std::max<std::int64_t>(0, specs_[i].frame_start);
    const std::size_t first = static_cast<std::uint64_t>(f) + 1 >= w ? 0 : w - static_cast<std::size_t>(f) - 1;
    from = std::min(from, first);
    fold_states_[i].reset();
  }
  for (std::size_t j = from; j < w; ++j) {
    fold_cells_.cells_of(part.rows[j].row(), shapes_, views_);
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      const std::int64_t f = std::max<std::int64_t>(0, specs_[i].frame_start);
      // Row j is w - j rows from the end, counting itself. With w = 5 and f = 2, row 1 is 4 back
      // and skipped, row 2 is 3 back and folded.
      if (static_cast<std::uint64_t>(f) + 1 < w - j) continue;
      update_agg_cell(fold_states_[i], aggs_[i], views_[spec_cells_[i]].value());
    }
  }
  for (std::size_t i = 0; i < specs_.size(); ++i) output[specs_[i].name] = finalize_agg(fold_states_[i], aggs_[i]);
}

// Puts a row into a row-form partition or takes one out. False only when a retraction matches
// nothing; a row too old for a full partition still gives true, and the equal result is then held
// back by emit_held_.
bool LastNAggRowOp::apply_(Partition& part, Row&& row, bool retraction) {
  Row kept = without_kind(std::move(row));
  sql_ops::StateSlab& slab = table_.slab();
  sql_ops::SlabVector<sql_ops::HeldRow>& rows = part.rows;
  // Rows are kept in order of `less`, equal values in arrival order.
  const JsonValueLess json_less;
  // `value` refers into `kept`, so `kept` must stay whole until the last comparison.
  const config::JsonValue& value = order_key_.cell(kept, 0);
  const auto* int_value = std::get_if<std::int64_t>(&value.value);
  // How the order cell of kept row i compares with `value`: below, equal or above.
  const auto order_vs = [&](std::size_t i) {
    order_cells_.cells_of(rows[i].row(), shapes_, views_);
    const sql_ops::CellView& cell = views_[0];
    // Two integers are compared directly, without making a JSON value for each step of the search.
    // The comparison on the right yields 1 or 0, which is above or equal.
    if (int_value != nullptr && cell.tag == sql_ops::CellTag::int64) return cell.i < *int_value ? -1 : cell.i > *int_value;
    const config::JsonValue held = cell.value();
    return json_less(held, value) ? -1 : static_cast<int>(json_less(value, held));
  };
  const std::size_t n = rows.size();
  // The first kept row from `lo` on whose order cell is not below (above,
  // when `above`) the value, the rows being in order.
  const auto first_not = [&](std::size_t lo, bool above) {
    std::size_t hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (order_vs(mid) < (above ? 1 : 0)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  sql_ops::pack_row(kept, shapes_, pack_scratch_);
  if (retraction) {
    // A row of the same text has an order value equal to this one's: only
    // those rows are compared, so that a partition that keeps every live row
    // is not read whole per retraction.
    const std::size_t lo = first_not(0, false);
    // For order values 1, 3, 3, 5 and a retraction of 3 the two searches give 1 and 3, so only
    // rows 1 and 2 are compared.
    const std::size_t end = first_not(lo, true);
    if (lo == end) return false;
    const sql_ops::PackedRow packed(reinterpret_cast<const std::byte*>(pack_scratch_.data()));
    text_scratch_.clear();
    for (std::size_t r = lo; r < end; ++r) {
      // Equal bytes settle it cheaply. Other bytes can still be the same text, as with 1 and 1.0,
      // so only then are the texts made, the retraction's own just once.
      if (!rows[r].row().same_bytes(packed)) {
        if (text_scratch_.empty()) bare_text_into(kept, text_scratch_);
        bare_text_into(sql_ops::unpack_row(rows[r].row(), shapes_), other_scratch_);
        if (other_scratch_ != text_scratch_) continue;
      }
      drop_(rows[r]);
      // One retraction removes one row, the earliest match, so of two identical rows the other
      // stays. The block is dropped before its handle is erased.
      rows.erase(r);
      return true;
    }
    return false;
  }
  // Rows mostly arrive in order: the last kept row is looked at first.
  std::size_t at = n;
  if (n > 0 && order_vs(n - 1) > 0) at = first_not(0, true);
  const bool full = !changelog_input_ && n >= static_cast<std::size_t>(max_rows_);
  // Below every kept row of a full partition: placed and evicted at once.
  if (full && at == 0) return true;
  if (full) {
    // The oldest goes.
    drop_(rows[0]);
    rows.erase(0);
    // Erasing the oldest moved the rest down one: 25 into 10, 20, 30 had place 2 and now goes to
    // place 1, giving 20, 25, 30.
    --at;
  }
  rows.insert(slab, at, hold_(pack_scratch_));
  return true;
}

// Each output reads its own frame through at(j) from its first row on, so a row may be asked for
// once per output. When a charge is given, it follows the size of the growing aggregate state and
// returns to 0 between outputs, because that state is gone by then.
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

// The texts are built only when the cells cannot tell. Both scratch strings are overwritten, so a
// caller must not count on their contents afterwards.
bool LastNAggRowOp::differs_(const Row& a, const Row& b) {
  if (const std::optional<bool> same = same_text(a, b)) return !*same;
  bare_text_into(a, text_scratch_);
  bare_text_into(b, other_scratch_);
  return text_scratch_ != other_scratch_;
}

// The list path's emit. A first result is an insert; a sum going from 3 to 5 sends update_before 3
// and then update_after 5. `prior` is left holding the new output for the caller to store, and
// false means there is nothing to send or store.
bool LastNAggRowOp::emit_(std::optional<Row>& prior, Row&& row, Batch<Row>::Rows& out) {
  if (prior) {
    if (!differs_(row, *prior)) return false;
    push_(std::move(*prior), kUpdateBefore, out);
    prior = std::move(row);
    push_copy_(*prior, kUpdateAfter, out);
  } else {
    prior = std::move(row);
    push_copy_(*prior, kInsert, out);
  }
  return true;
}

// The table path's emit, with the prior kept as a packed block. Equal bytes end it at once;
// otherwise the prior is unpacked, compared by cells or text, and replaced only when it really
// differs.
bool LastNAggRowOp::emit_held_(Partition& part, Row&& row, Batch<Row>::Rows& out) {
  sql_ops::pack_row(row, shapes_, pack_scratch_);
  const config::JsonValue* kind = &kInsert;
  if (part.prior) {
    // The same bytes are the same cells.
    if (part.prior.row().same_bytes(sql_ops::PackedRow(reinterpret_cast<const std::byte*>(pack_scratch_.data())))) {
      return false;
    }
    Row prior = sql_ops::unpack_row(part.prior.row(), shapes_);
    if (!differs_(row, prior)) return false;
    drop_(part.prior);
    push_(std::move(prior), kUpdateBefore, out);
    kind = &kUpdateAfter;
  }
  part.prior = hold_(pack_scratch_);
  push_(std::move(row), *kind, out);
  return true;
}

// The list path's counterpart of handle_ and apply_: the same placing, matching and emitting
// rules, with rows read from the lists one at a time and no partition held in the table.
void LastNAggRowOp::handle_entry_(Row&& row, Batch<Row>::Rows& out) {
  const bool retraction = is_retraction(row);
  if (retraction && !changelog_input_) throw std::runtime_error(kUnmarkedRetraction);
  partition_keys_.joined_into(row, key_scratch_);
  // `key` is key_scratch_ itself, so nothing called from here on may write another key into it.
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
        // An order value above the retraction's ends the walk, as no later row can match. Setting
        // i to w makes this the same as running off the end: no row is removed and nothing is
        // sent.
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
      // Inserted first and trimmed after, so the place needs no correction: 25 into 10, 20, 30
      // gives 10, 20, 25, 30 and then 20, 25, 30.
      if (full) entries_.erase(key, 0);
    }
  }
  const std::uint64_t now = entries_.size(key);
  std::optional<Row> prior;
  // The prior list holds at most one entry per key, at index 0: it is appended once and from then
  // on replaced.
  const bool had_prior = priors_.size(key) != 0;
  if (had_prior) prior = priors_.peek(key, 0);
  if (now == 0) {
    // Both groups go together, so a key that comes back later starts with an insert. The prior was
    // read out above and can still be sent as a delete.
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
      // The previous row is let go before the next is fetched, so the fold holds one row at a time
      // however wide the frame is.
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

// In list mode the migrated slot entries are erased in the same snapshot that writes the lists, so
// a checkpoint has each partition in one place. In table mode only the partitions changed since
// the last snapshot are written, each in its checkpoint form.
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
  table_.write_changes(slot, [this](std::string_view key, const Partition& part, Bytes& out) {
    encode_partition_(key, part, out);
  });
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Builds the operator from its text parameters. Only the order column is required here; without
// partition columns all rows share one partition. A changelog mark other than "true" or "1" counts
// as off, and a retraction then raises an error.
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
    // The schema is only a wish at this point: the constructor drops it when its columns are not
    // exactly the row kind and the outputs.
    p.columnar_output = sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  return std::make_shared<Op>(std::move(p));
}

}  // namespace rivul::sql_ops
