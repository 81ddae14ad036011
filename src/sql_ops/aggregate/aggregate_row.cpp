/*
 * Keeps running aggregates per group key over a stream of rows and emits them as plain result rows
 * or as a changelog of insert, update_before, update_after and delete. make_aggregate_row builds
 * the settings; open picks where groups live (memory, entry lists or keyed state read per row) and
 * restores them. process_rows_ then folds rows and flushes their output. In memory a row goes from
 * its packed key to a bucket, through the fold, to emit_group_. Folding, expiry, snapshots and
 * registry lookups meet under mutex_. Checkpoints write back changed groups, and watermarks drop
 * expired ones.
 */
#include "sql_ops/aggregate/aggregate_row.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <stdexcept>
#include <utility>

#include "columnar/record_batch.h"
#include "expr/column_lookup.h"
#include "json/decimal.h"
#include "logging/logging.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/agg_codec.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/changelog_cells.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

using config::JsonValue;
namespace codec = agg_codec_detail;

namespace {

// These names are part of the stored format: state written under one name is not found under
// another. kSlot also names the queryable slot and appears in damaged-state errors.
constexpr char kSlot[] = "agg";
constexpr char kTtlSlot[] = "agg_ttl";
constexpr char kEntries[] = "agg.entries";
constexpr char kValues[] = "agg.values";

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string as_text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The text goes out behind its length as a little-endian u32, so that read_row knows where it
// ends. Kinds are preserved because a restored prior row or key row must compare and emit as it
// did before. The thread-local buffer keeps its capacity between rows.
void put_row(Bytes& out, const Row& row) {
  thread_local std::string text;
  text.clear();
  JsonValue(to_json_object(row)).serialize_kind_preserving_into(text);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(text.size()));
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// A row from its stored JSON text: anything but an object is an empty row.
std::optional<Row> read_row(codec::Reader& r) {
  const std::string text = r.text();
  // A failed read is caught here, before a cut-off text reaches the JSON parser.
  if (!r.ok) return std::nullopt;
  try {
    JsonValue parsed = config::parse(text);
    if (!parsed.is<JsonValue::Object>()) return Row();
    return row_columns_from_json(std::move(parsed.get<JsonValue::Object>()));
  } catch (const config::ParseError&) {
    return std::nullopt;
  }
}

// The key row, states and prior row are the bucket's own or, for a group in
// memory, read from its packed key, made from its words and made from its
// states.
void encode_bucket_into(std::int64_t live_rows, const Row& key_row, const std::vector<AggState>& states,
                        const std::optional<Row>& prior_row, Bytes& out) {
  // The order is the format, and decode_bucket reads it back step by step: key row, number of
  // states, states, a 0 or 1 for the prior row, the prior row if there is one, live rows. A group
  // of two states without a prior row is written as key row, 2, state, state, 0, live rows.
  put_row(out, key_row);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(states.size()));
  for (const AggState& s : states) codec::encode_agg_state(out, s);
  rivul::detail::append_u32_le(out, prior_row ? 1 : 0);
  if (prior_row) put_row(out, *prior_row);
  rivul::detail::append_le(out, static_cast<std::uint64_t>(live_rows));
}

// Every failure comes back as nullopt; decode_stored_ turns that into an error naming the key.
std::optional<AggBucket> decode_bucket(std::span<const std::byte> bytes) {
  codec::Reader r(bytes);
  AggBucket b;
  auto key_row = read_row(r);
  if (!key_row) return std::nullopt;
  b.held().key_row = std::move(*key_row);
  const std::uint32_t n = r.u32();
  // The count comes from stored bytes, so it is held against the reader before the loop starts
  // pushing states.
  if (!r.can_hold(n, 1)) return std::nullopt;
  for (std::uint32_t i = 0; i < n && r.ok; ++i) b.held().states.push_back(codec::decode_agg_state(r));
  const std::uint32_t flag = r.u32();
  // The flag is written as 0 or 1 and nothing else, so a larger value means the reader is out of
  // step with the bytes.
  if (!r.ok || flag > 1) return std::nullopt;
  if (flag == 1) {
    auto prior = read_row(r);
    if (!prior) return std::nullopt;
    b.held().prior_row = std::move(*prior);
  }
  b.held().live_rows = r.i64();
  // A group never counts below zero live rows, so a negative number is taken as damage too.
  if (!r.ok || b.live_rows() < 0) return std::nullopt;
  return b;
}

std::uint64_t row_bytes(const Row& row) { return ValueRetainedBytes<Row>::of(row); }

const JsonValue& kind_text(std::string_view kind) { return row_kind_cell(kind); }

}  // namespace

const AggBucket::Held AggBucket::kEmpty{};

Codec<AggBucket> agg_bucket_codec() {
  Codec<AggBucket> c;
  c.encode_into = [](const AggBucket& b, Bytes& out) { encode_bucket_into(b.live_rows(), b.key_row(), b.states(), b.prior_row(), out); };
  c.encode = [](const AggBucket& b) {
    Bytes out;
    encode_bucket_into(b.live_rows(), b.key_row(), b.states(), b.prior_row(), out);
    return out;
  };
  c.decode = decode_bucket;
  return c;
}

// The budget charge of one bucket: the bucket, its held part if it has one, rows, states and the
// shared distinct sets.
std::uint64_t aggregate_bucket_retained_bytes(const AggBucket& b) {
  std::uint64_t n = sizeof(AggBucket) + (b.holds() ? sizeof(AggBucket::Held) : 0) + row_bytes(b.key_row()) +
                    sizeof(AggState) * b.states().capacity();
  // The state's own size is already in the capacity term above, so only what it holds beyond that
  // is added. A state that retains 40 bytes over sizeof(AggState) adds 40, and the min keeps the
  // unsigned subtraction from wrapping when it reports less.
  for (const AggState& s : b.states()) n += agg_state_retained_bytes(s) - std::min<std::uint64_t>(agg_state_retained_bytes(s), sizeof(AggState));
  for (const SharedDistinct& values : b.shared()) n += values.retained_bytes();
  if (b.prior_row()) n += row_bytes(*b.prior_row());
  // A prior row made when needed is charged as if it were kept.
  if (b.prior_is_result()) n += row_bytes(b.key_row()) + 48 * b.states().size();
  return n;
}

// Stores one distinct value of one aggregate with its number of occurrences. Fields are written
// and read in the same order: aggregate index, key length and key, value, count.
Codec<AggregateRowOp::ValueCount> AggregateRowOp::value_count_codec_() {
  Codec<ValueCount> c;
  c.encode_into = [](const ValueCount& v, Bytes& out) {
    rivul::detail::append_le(out, v.agg_index);
    rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(v.key.size()));
    const auto* p = reinterpret_cast<const std::byte*>(v.key.data());
    out.insert(out.end(), p, p + v.key.size());
    codec::put_json(out, v.value);
    rivul::detail::append_le(out, static_cast<std::uint64_t>(v.count));
  };
  c.encode = [enc = c.encode_into](const ValueCount& v) {
    Bytes out;
    enc(v, out);
    return out;
  };
  c.decode = [](std::span<const std::byte> bytes) -> std::optional<ValueCount> {
    codec::Reader r(bytes);
    ValueCount v;
    v.agg_index = static_cast<std::uint64_t>(r.i64());
    v.key = r.text();
    v.value = r.json();
    v.count = r.i64();
    // A value is kept only while it occurs, so a count of zero or less is refused as damage.
    if (!r.ok || v.count <= 0) return std::nullopt;
    return v;
  };
  return c;
}

namespace {

std::uint64_t value_count_bytes(const AggregateRowOp::ValueCount& v) {
  // A key of up to 22 characters is charged 23 bytes, a longer one its capacity. With a key of 10
  // characters and a value retaining 50 bytes this gives 72 + 23 + 50 - 32 = 113.
  return 72 + (v.key.size() <= 22 ? 23 : v.key.capacity()) + v.value.retained_bytes() -
         std::min<std::uint64_t>(v.value.retained_bytes(), 32);
}

}  // namespace

// Works out once what each row would otherwise have to find again: output names, the columns read,
// which count DISTINCTs share a set and the order of result cells. key_columns_ is built from the
// member group_keys_, since the setting has been moved out by then.
AggregateRowOp::AggregateRowOp(Settings s)
    : group_keys_(std::move(s.group_keys)),
      aggs_(std::move(s.aggs)),
      case_inputs_(std::move(s.case_inputs)),
      ttl_(s.ttl_ms, s.ttl_event_time),
      async_requested_(s.async_state),
      emit_changelog_(s.emit_changelog),
      insert_only_(s.insert_only),
      key_columns_(group_keys_) {
  groups_ = std::make_unique<Groups>(group_keys_.size());
  columnar_columns_ = std::move(s.columnar_output);
  // Output names count only when there is one for each key. Two keys with a single output name
  // both keep their input names.
  const std::vector<std::string>& outputs =
      s.group_key_outputs.size() == group_keys_.size() ? s.group_key_outputs : group_keys_;
  for (const std::string& name : outputs) group_key_outputs_.push_back(config::InternedName::intern(name));
  input_columns_ = group_keys_;
  for (std::string& column : agg_input_columns(aggs_)) input_columns_.push_back(std::move(column));
  input_columns_.emplace_back(kRowKindColumn);
  for (const AggSpec& spec : aggs_) splits_any_ = splits_any_ || splits_aggregate_values(spec);
  // Count DISTINCTs keep their values in sets of their own, one per column
  // they come from, shared by the count DISTINCTs of that column.
  sharing_of_.assign(aggs_.size(), {-1, -1});
  // A vector rather than a map, so that sets are numbered in the order their columns first appear
  // among the aggregates. An aggregate left at {-1, -1} shares no set.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> by_column;
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const AggSpec& spec = aggs_[i];
    if (spec.kind != AggFn::count || !spec.distinct || spec.input_column.empty()) continue;
    // An aggregate with values_of is grouped under that column instead of its input column, so
    // counts with different inputs can share one set.
    const std::string& column = spec.values_of.empty() ? spec.input_column : spec.values_of;
    auto it = std::find_if(by_column.begin(), by_column.end(), [&](const auto& c) { return c.first == column; });
    if (it == by_column.end()) it = by_column.insert(by_column.end(), {column, {}});
    it->second.push_back(i);
  }
  // A set counts for a few aggregates in each value's slot: more of one
  // column take further sets.
  for (auto& [column, members] : by_column) {
    // If kMaxMembers were 4, six count DISTINCTs of one column would take a set of four and a set
    // of two, and the fifth would be member 0 of the second set.
    for (std::size_t first = 0; first < members.size(); first += SharedDistinct::kMaxMembers) {
      const std::size_t last = std::min(members.size(), first + SharedDistinct::kMaxMembers);
      for (std::size_t m = first; m < last; ++m) {
        // The pair is the set's index in sharings_ and the aggregate's place in that set.
        // sharings_.size() is the index of the set that the emplace_back after this loop adds.
        sharing_of_[members[m]] = {static_cast<int>(sharings_.size()), static_cast<int>(m - first)};
      }
      sharings_.emplace_back(members.begin() + static_cast<std::ptrdiff_t>(first),
                             members.begin() + static_cast<std::ptrdiff_t>(last));
    }
  }
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    result_order_.push_back(i);
    if (aggs_[i].kind == AggFn::sum || aggs_[i].kind == AggFn::avg) sum_aggs_.push_back(i);
  }
  // The sort has to be stable: aggregates of one name stay in their declared order, and the loop
  // below relies on that to keep the last one.
  std::stable_sort(result_order_.begin(), result_order_.end(),
                   [&](std::size_t a, std::size_t b) { return aggs_[a].name.view() < aggs_[b].name.view(); });
  // Of the aggregates of one name the last one's cell stands.
  std::vector<std::size_t> kept;
  for (std::size_t t = 0; t < result_order_.size(); ++t) {
    if (t + 1 < result_order_.size() && aggs_[result_order_[t + 1]].name == aggs_[result_order_[t]].name) continue;
    kept.push_back(result_order_[t]);
  }
  result_order_ = std::move(kept);
}

// The registry's callbacks hold this pointer, so they must be gone before the object is. close may
// already have run and does no harm a second time.
AggregateRowOp::~AggregateRowOp() { close(); }

// --- Keys, buckets and results ---------------------------------------------

std::string_view AggregateRowOp::group_key_scratch_(const Row& row) {
  // The view points into key_scratch_ and holds only until the next call; a caller that keeps the
  // key copies it, as process_rows_ does.
  key_columns_.joined_into(row, key_scratch_);
  return key_scratch_;
}

// Makes the key under which groups_ finds a group, as opposed to the key text used by keyed state,
// accounts and deadlines. The view dies when packed_scratch_ is written again, which
// account_or_spill_, drop_group_ and serve_lookup also do.
std::string_view AggregateRowOp::packed_key_(const Row& row) {
  key_columns_.packed_into(row, packed_scratch_);
  return packed_scratch_;
}

bool AggregateRowOp::unpack_key_row_(std::string_view packed, Row& out) const {
  thread_local std::vector<JsonValue> cells;
  out.clear();
  // A key that cannot be read, or has another number of cells than there are key columns, leaves
  // out empty and returns false.
  if (!sql_ops::PackedKey::read_cells(packed, cells) || cells.size() != group_key_outputs_.size()) return false;
  for (std::size_t i = 0; i < cells.size(); ++i) out[group_key_outputs_[i]] = std::move(cells[i]);
  return true;
}

// Stores the key row only when the packed key cannot give it back. unpack_key_row_ fills a cell
// for every key column, so a key row lacking a column, because the input row had none, differs and
// is kept in the bucket.
void AggregateRowOp::keep_key_row_(AggBucket& bucket, std::string_view packed, Row key_row) const {
  thread_local Row unpacked;
  // Most keys read back as their cells: one copy of them is enough.
  if (unpack_key_row_(packed, unpacked) && unpacked == key_row) {
    // holds is asked first so that clearing the row does not make a held part just to empty it.
    if (bucket.holds()) bucket.held().key_row = Row();
    bucket.set_key_packed(true);
    return;
  }
  bucket.held().key_row = std::move(key_row);
  bucket.set_key_packed(false);
}

// Returns the bucket's own key row or the one unpacked from its key. The reference may be to
// unpacked_row_, which the next call for another key overwrites, so it must not be kept across
// groups.
const Row& AggregateRowOp::key_row_of_(const AggBucket& bucket) const {
  if (!bucket.key_packed()) return bucket.key_row();
  // key_of finds the key by the bucket itself, so a bucket marked as key packed must be one that
  // lives in groups_.
  const std::string_view packed = groups_->key_of(bucket);
  // The last unpacked key is remembered: settling the prior row, emitting and comparing for one
  // input row unpack it once.
  if (!unpacked_ || unpacked_key_ != packed) {
    unpacked_key_.assign(packed);
    unpack_key_row_(packed, unpacked_row_);
    unpacked_ = true;
  }
  return unpacked_row_;
}

// Cells move from their input names to their output names. A column the row does not have gives no
// cell, not a null one.
Row AggregateRowOp::key_row_from_(const Row& row) const {
  Row key_row;
  for (std::size_t i = 0; i < group_keys_.size(); ++i) {
    const auto it = row.find(std::string_view(group_keys_[i]));
    if (it != row.end()) key_row[group_key_outputs_[i]] = it->second;
  }
  return key_row;
}

// Makes a bucket that stands outside groups_, for state read per row. It carries its own key row,
// since there is no packed key to read it from.
AggBucket AggregateRowOp::init_bucket_(const Row& row) const {
  AggBucket b;
  b.held().key_row = key_row_from_(row);
  b.held().states.resize(aggs_.size());
  return b;
}

namespace {

// A cell made where its entry is placed: the entry's value is the one the
// function returns, constructed in place, without a move.
template <typename F>
struct MadeCell {
  F make;
  operator JsonValue() const { return make(); }
};
// Not every compiler deduces an aggregate's arguments on its own.
template <typename F>
MadeCell(F) -> MadeCell<F>;

// A key cell's copy; an integer without the copy's visit of every kind.
JsonValue copy_cell(const JsonValue& cell) {
  // Integers are common as keys, and this test spares them the general copy.
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return JsonValue(*i);
  return cell;
}

}  // namespace

// Built in one step at its final size, each final made from its state in
// the cell it fills, instead of through finals_.
Row AggregateRowOp::result_of_(const AggBucket& bucket) const {
  const std::vector<AggState>& states = states_of_(bucket);
  const Row& key_row = key_row_of_(bucket);
  know_result_layout_(key_row);
  Row::container_type entries;
  // Room for the row kind, so that marking the row does not move it.
  entries.reserve(layout_.size() + 1);
  // A source of zero or more is a place in result_order_; a negative one is key cell -1 - source,
  // so -1 is the first key cell and -3 the third.
  for (const int source : layout_) {
    if (source >= 0) {
      const std::size_t i = result_order_[static_cast<std::size_t>(source)];
      // The lambda captures by reference, which holds because the cell is made before emplace_back
      // returns.
      entries.emplace_back(aggs_[i].name, MadeCell{[&] { return final_(bucket, states, i); }});
    } else {
      const auto& cell = *(key_row.begin() + static_cast<std::ptrdiff_t>(-1 - source));
      entries.emplace_back(cell.first, MadeCell{[&] { return copy_cell(cell.second); }});
    }
  }
  return layout_ascending_ ? Row::from_ascending_entries(std::move(entries)) : Row::from_entries(std::move(entries));
}

// The key cells and the aggregate cells merged by name, an aggregate's cell
// standing for a key cell of its name: the places each cell comes from are
// learnt once for key rows of the same names.
void AggregateRowOp::learn_result_layout_(const Row& key_row) const {
  // Merges two lists sorted by name. Key cells a, m, z and aggregates cnt, m give the layout {-1,
  // 0, 1, -3}: key a, cnt, the aggregate m in place of the key m, then key z.
  layout_keys_.clear();
  layout_.clear();
  for (const auto& cell : key_row) layout_keys_.push_back(cell.first);
  auto k = key_row.begin();
  const auto key_place = [&] { return -1 - static_cast<int>(k - key_row.begin()); };
  for (std::size_t t = 0; t < result_order_.size(); ++t) {
    const config::InternedName name = aggs_[result_order_[t]].name;
    for (; k != key_row.end() && k->first.view() < name.view(); ++k) layout_.push_back(key_place());
    // The key cell of the same name is stepped over, so that the name does not appear twice in the
    // result.
    if (k != key_row.end() && k->first == name) ++k;
    layout_.push_back(static_cast<int>(t));
  }
  for (; k != key_row.end(); ++k) layout_.push_back(key_place());
  const auto name_at = [&](int source) {
    return source >= 0 ? aggs_[result_order_[static_cast<std::size_t>(source)]].name.view()
                       : layout_keys_[static_cast<std::size_t>(-1 - source)].view();
  };
  // The merge comes out in order only if the key row did. Where names do not strictly ascend, the
  // row is built through from_entries instead of from_ascending_entries.
  layout_ascending_ = true;
  for (std::size_t c = 1; c < layout_.size(); ++c) {
    layout_ascending_ = layout_ascending_ && name_at(layout_[c - 1]) < name_at(layout_[c]);
  }
  layout_known_ = true;
}

// Key rows of one operator can differ in their names, as a missing key column leaves no cell. The
// remembered layout therefore serves only a key row with the same names in the same places.
void AggregateRowOp::know_result_layout_(const Row& key_row) const {
  bool known = layout_known_ && layout_keys_.size() == key_row.size();
  for (std::size_t i = 0; known && i < layout_keys_.size(); ++i) known = (key_row.begin() + static_cast<std::ptrdiff_t>(i))->first == layout_keys_[i];
  if (!known) learn_result_layout_(key_row);
}

// Builds the same row as result_of_ from finals already computed. finals is in the order of
// result_order_, and its cells are moved out, so it is spent afterwards.
Row AggregateRowOp::result_from_(const Row& key_row, std::vector<JsonValue>& finals) const {
  know_result_layout_(key_row);
  Row::container_type entries;
  // Room for the row kind, so that marking the row does not move it.
  entries.reserve(layout_.size() + 1);
  for (const int source : layout_) {
    if (source >= 0) {
      entries.emplace_back(aggs_[result_order_[static_cast<std::size_t>(source)]].name,
                           std::move(finals[static_cast<std::size_t>(source)]));
    } else {
      const auto& cell = *(key_row.begin() + static_cast<std::ptrdiff_t>(-1 - source));
      entries.emplace_back(cell.first, cell.second);
    }
  }
  return layout_ascending_ ? Row::from_ascending_entries(std::move(entries)) : Row::from_entries(std::move(entries));
}

// Under insert_only a retraction is refused instead of folded: make_aggregate_row then marks the
// aggregates as not retractable, so their states could not take a row back.
bool AggregateRowOp::retracts_(const Row& row) const {
  if (!is_retraction(row)) return false;
  if (insert_only_) sql_ops::refuse_retraction(sql_ops::kind::aggregate_row, row);
  return true;
}

// Folds one row into the states and the live row count. Callers handle the retraction of a group's
// last row themselves, so the count goes from 2 to 1 here but not from 1 to 0.
void AggregateRowOp::fold_step_(AggBucket& bucket, const Row& row, bool retract) const {
  if (share_on_) fold_shared_(bucket, row, retract);
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    // These aggregates were folded by fold_shared_ above; folding them again here would count the
    // row twice.
    if (share_on_ && sharing_of_[i].first >= 0) continue;
    if (retract) {
      retract_agg(bucket.held().states[i], aggs_[i], row);
    } else {
      update_agg(bucket.held().states[i], aggs_[i], row);
    }
  }
  std::int64_t& live = bucket.held().live_rows;
  // An insert at the largest 64-bit count leaves it there instead of overflowing.
  live += retract ? -1 : (live < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
}

void AggregateRowOp::fold_into_(AggBucket& bucket, const Row& row, bool retract, Batch<Row>& out) const {
  fold_step_(bucket, row, retract);
  // An input row that carries a row kind asks for a kind on the output too, which matters only
  // without a changelog.
  const auto kind = row.find(kRowKindColumn);
  emit_group_(bucket, kind != row.end() && kind->second.is<std::string>(), out);
}

// While the flag is set, the prior row is not stored because it equals the result of the present
// states. It has to be made before those states change, or the before-row would already show the
// new values.
void AggregateRowOp::settle_prior_(AggBucket& bucket) const {
  if (!bucket.prior_is_result()) return;
  std::optional<Row>& prior = bucket.held().prior_row;
  prior = result_of_(bucket);
  // One place more than the cells, so that adding the row kind later does not reallocate.
  prior->reserve(prior->size() + 1);
  bucket.set_prior_is_result(false);
}

// The bucket's prior row is made before a row folds in (settle_prior_).
// Only a prior row to compare with needs the finals before the result.
void AggregateRowOp::emit_group_(AggBucket& bucket, bool explicit_kind, Batch<Row>& out) const {
  if (!emit_changelog_ || !bucket.prior_row()) {
    Row result = result_of_(bucket);
    if (emit_changelog_ && columnar_) {
      std::optional<Row>& prior = bucket.held().prior_row;
      // The prior row is stored first and written to the columns from there. Should the columns
      // refuse it, a copy gets the kind, as the stored prior row must stay without one to compare
      // with later results.
      prior = std::move(result);
      if (append_columnar_(*prior, kind_text("insert"), out)) return;
      Row first = *prior;
      set_row_kind(first, "insert");
      out.emplace(std::move(first));
      return;
    }
    // Without a changelog no prior row is kept: a compact group holds none.
    std::optional<Row> none;
    emit_result_(emit_changelog_ ? bucket.held().prior_row : none, std::move(result), explicit_kind, out, true);
    return;
  }
  // The finals are compared before a row is built, so a fold that changes nothing visible ends
  // without making one.
  finals_.clear();
  for (const std::size_t i : result_order_) finals_.push_back(final_(bucket, bucket.states(), i));
  const Row& key_row = key_row_of_(bucket);
  const Prior prior = compare_prior_(*bucket.prior_row(), key_row, finals_);
  // An unchanged result costs no row.
  if (prior == Prior::equal) return;
  // Only a change of aggregate cells can be written over the prior row in place. A false return
  // leaves finals_ and the prior row untouched, so the row path below can still use them.
  if (prior == Prior::other_cells && columnar_ && emit_columnar_change_(bucket, out)) return;
  // Rows waiting in the columns came before this change and must be read back into out first, or
  // the changelog would be out of order.
  if (columnar_) bail_columnar_(out);
  emit_result_(bucket.held().prior_row, result_from_(key_row, finals_), explicit_kind, out, true);
}

namespace {

// The result kept as the next change's before-row, with room for its kind.
void keep_prior(std::optional<Row>& prior, const Row& result) {
  // The room is reserved before the copy, since a copied row need not bring its spare capacity
  // along. When this row later becomes the before-row, its kind fits without a move.
  prior.emplace();
  prior->reserve(result.capacity());
  *prior = result;
}

}  // namespace

// Emits a result as plain rows. With a changelog the first result is an insert, and a later one is
// the pair update_before and update_after, in that order.
void AggregateRowOp::emit_result_(std::optional<Row>& prior, Row result, bool explicit_kind, Batch<Row>& out,
                                  bool unlike_prior) const {
  if (!emit_changelog_) {
    if (explicit_kind) set_row_kind(result, "update_after");
    out.emplace(std::move(result));
    return;
  }
  if (!prior) {
    keep_prior(prior, result);
    set_row_kind(result, "insert");
    out.emplace(std::move(result));
    return;
  }
  // unlike_prior says that the caller has compared already, as emit_group_ does, and saves the
  // second comparison.
  if (!unlike_prior && rows_equal_(*prior, result)) return;
  // The old row is moved out as the before-row, and the new result is stored in its place before
  // the result gets its kind.
  Row before = std::move(*prior);
  set_row_kind(before, "update_before");
  out.emplace(std::move(before));
  keep_prior(prior, result);
  set_row_kind(result, "update_after");
  out.emplace(std::move(result));
}

// With a changelog the delete repeats the row last emitted, so that it takes back exactly what a
// reader holds. Otherwise it carries the result from before the last row is taken away.
void AggregateRowOp::emit_delete_(std::optional<Row> prior, const Row& current, Batch<Row>& out) const {
  Row last = emit_changelog_ && prior ? std::move(*prior) : current;
  if (append_columnar_(last, kind_text("delete"), out)) return;
  // If the columns refused the row, append_columnar_ has already put their earlier rows into out,
  // so this one follows them.
  set_row_kind(last, "delete");
  out.emplace(std::move(last));
}

namespace {

// Whether two cells are written alike in compact JSON (an integral double as
// the integer).
bool cells_equal(const JsonValue& p, const JsonValue& q) {
  // Cells of one simple kind are compared as values, which spares the text.
  if (p.kind() == q.kind() && (p.is<std::int64_t>() || p.is<std::string>() || p.is<bool>())) return p.value == q.value;
  if (p.kind() == JsonValue::null_kind && q.kind() == JsonValue::null_kind) return true;
  // Finite doubles are written in their shortest round-trip digits: alike
  // exactly when equal (0 and -0 both as 0).
  if (const double *x = std::get_if<double>(&p.value), *y = std::get_if<double>(&q.value);
      x != nullptr && y != nullptr && std::isfinite(*x) && std::isfinite(*y)) {
    return *x == *y;
  }
  // Reached by cells of different kinds and by nested values. The integer 3 and the double 3.0 are
  // both written as 3 and so count as equal.
  thread_local std::string x, y;
  x.clear();
  y.clear();
  p.serialize_into(x);
  q.serialize_into(y);
  return x == y;
}

}  // namespace

// Equal when their compact JSON texts are: names alike, and each pair of
// cells written alike.
bool AggregateRowOp::rows_equal_(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !cells_equal(i->second, j->second)) return false;
  }
  return true;
}

// The result's cells walked in the order result_from_ lays them out.
AggregateRowOp::Prior AggregateRowOp::compare_prior_(const Row& prior, const Row& key_row,
                                                     const std::vector<JsonValue>& finals) const {
  // p walks the prior row while k walks the key row. With prior {a: 1, cnt: 5}, key a = 1 and a
  // final of 6, a matches and cnt differs, which gives other_cells; a final of 5 gives equal.
  auto p = prior.begin();
  bool other_cells = false;
  auto k = key_row.begin();
  const auto key_cells = [&](std::string_view below) {
    // An empty bound takes all the key cells that are left.
    for (; k != key_row.end() && (below.empty() || k->first.view() < below); ++k, ++p) {
      // A key cell that differs counts as another layout, not as another cell, because
      // emit_columnar_change_ writes over aggregate cells only.
      if (p == prior.end() || p->first != k->first || !cells_equal(p->second, k->second)) return false;
    }
    return true;
  };
  for (std::size_t t = 0; t < result_order_.size(); ++t) {
    const config::InternedName name = aggs_[result_order_[t]].name;
    if (!key_cells(name.view())) return Prior::other_layout;
    // Skipped in the key row only: the prior row has a single cell of this name, the aggregate's.
    if (k != key_row.end() && k->first == name) ++k;
    if (p == prior.end() || p->first != name) return Prior::other_layout;
    other_cells = other_cells || !cells_equal(p->second, finals[t]);
    ++p;
  }
  if (!key_cells({}) || p != prior.end()) return Prior::other_layout;
  return other_cells ? Prior::other_cells : Prior::equal;
}

// Returns false both when there is no columnar output and when this row ended it. Either way
// columnar_ is empty afterwards and the caller adds the row to out itself.
bool AggregateRowOp::append_columnar_(const Row& row, const JsonValue& kind, Batch<Row>& out) const {
  if (!columnar_) return false;
  // A row of other columns, or a cell they hold inexactly, sends the rest as rows.
  if (columnar_cells_->gather(row, kind) && columnar_->try_append_row(columnar_cells_->cells(), std::nullopt)) {
    return true;
  }
  bail_columnar_(out);
  return false;
}

// Gives up columnar output until the next open. The pending rows are turned back into rows and
// appended to out, ahead of the row that caused it.
void AggregateRowOp::bail_columnar_(Batch<Row>& out) const {
  detail::columnar_output_bail_counter().fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish();
  columnar_.reset();
  if (batch == nullptr || batch->num_rows() == 0) return;
  auto rows = rows_from_record_batch(*batch);
  // Dropping the rows here would leave a changelog with missing changes, so the failure is raised.
  if (!rows) throw std::logic_error("aggregate_row: columnar output rows cannot be read back");
  for (auto& r : *rows) out.records.push_back(std::move(r));
}

// The before-row and the after-row are the prior row, its aggregate cells
// written over in between: no row is made.
bool AggregateRowOp::emit_columnar_change_(AggBucket& bucket, Batch<Row>& out) const {
  // Returning false means that the before-row was refused and nothing has been altered.
  Row& prior = *bucket.held().prior_row;
  if (!append_columnar_(prior, kind_text("update_before"), out)) return false;
  // From here the stored prior row is the new result, right for the next change whether or not the
  // columns take the after-row.
  for (std::size_t t = 0; t < result_order_.size(); ++t) prior[aggs_[result_order_[t]].name] = std::move(finals_[t]);
  if (append_columnar_(prior, kind_text("update_after"), out)) return true;
  // The before-row was read back into out by the bail, so the after-row follows it there as a row.
  // It is a copy because the prior row stays without a kind.
  Row after = prior;
  set_row_kind(after, "update_after");
  out.emplace(std::move(after));
  return true;
}

void AggregateRowOp::flush_(Batch<Row>& output, Output& out, bool keep_room) const {
  // Pending columnar rows go out as one batch ahead of loose rows. After a bail there is no
  // builder and only the loose rows are sent.
  if (columnar_ && columnar_->pending_rows() > 0) {
    std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish(keep_room);
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    out.emit_data(Batch<Row>(std::move(batch), rows, row_materialize_fn()));
  }
  if (!output.records.empty()) out.emit_data(std::move(output));
}

// --- The in-memory path --------------------------------------------------------

void AggregateRowOp::handle_record_inmem_(const Row& row, Batch<Row>& out) {
  if (mode_ == sql_ops::StateMode::entries) {
    handle_entry_record_(row, out, true);
    return;
  }
  const bool retract = retracts_(row);
  const std::string_view key = packed_key_(row);
  GroupId id = groups_->find(key);
  if (id == Groups::kNone) {
    // A retraction takes away nothing from a group that is not there.
    if (retract) return;
    bool added = false;
    id = groups_->find_or_add(key, added);
    AggBucket& bucket = groups_->value(id);
    keep_key_row_(bucket, key, key_row_from_(row));
    // A group that gets no compact block needs one state for each aggregate before the first fold.
    if (!start_compact_(bucket)) bucket.held().states.resize(aggs_.size());
  }
  AggBucket& bucket = groups_->value(id);
  // A changelog's prior row is made from states.
  if (!retract && !emit_changelog_ && bucket.compact() != 0 && compact_fold_row_(bucket.compact(), row)) {
    // The compact block took the whole row, so only the live count is left to raise. A row it does
    // not take is folded in full below.
    add_live_rows_(bucket, 1);
    const auto kind = row.find(kRowKindColumn);
    emit_group_(bucket, kind != row.end() && kind->second.is<std::string>(), out);
    mark_dirty_(id);
    return;
  }
  // Order matters from here: the group first becomes full states, then the prior row is made from
  // them, and only then does the row fold in.
  general_(bucket);
  settle_prior_(bucket);
  // With two live rows a retraction folds and leaves one. With one left the group ends: its delete
  // is emitted from the untouched states, and the group is dropped.
  if (retract && bucket.live_rows() <= 1) {
    // An own copy of the key text, because dropping the group erases its key while other stores
    // are still to be told of it.
    std::string owned;
    groups_->key_text(id, owned);
    std::optional<Row> prior = bucket.holds() ? std::move(bucket.held().prior_row) : std::nullopt;
    emit_delete_(std::move(prior), result_of_(bucket), out);
    drop_group_(owned, false, id);
    return;
  }
  fold_into_(bucket, row, retract, out);
  mark_dirty_(id);
}

void AggregateRowOp::mark_dirty_(GroupId id) {
  // Puts the group among those the next snapshot writes. A fold that skipped this would be lost on
  // restore.
  groups_->changed(id);
  // The key text is made only for an account or a deadline.
  if (!account_.bound() && !ttl_.on()) return;
  groups_->key_text(id, key_text_scratch_);
  account_or_spill_(key_text_scratch_, &groups_->value(id));
  if (ttl_.on()) ttl_.touch(key_text_scratch_);
}

void AggregateRowOp::account_or_spill_(const std::string& key, AggBucket* bucket) {
  if (!account_.bound()) return;
  if (bucket == nullptr) {
    // Without a bucket the group is looked up by its key text. If it is gone, or the text is no
    // key of these columns, its charge is released.
    const GroupId id = sql_ops::PackedKey::from_key_text(key, group_keys_.size(), packed_scratch_)
                           ? groups_->find(packed_scratch_)
                           : Groups::kNone;
    if (id == Groups::kNone) {
      account_.erase(key);
      return;
    }
    bucket = &groups_->value(id);
  }
  const std::uint64_t key_heap = key.size() <= 22 ? 23 : key.capacity();
  const std::uint64_t bytes = aggregate_bucket_retained_bytes(*bucket) + key_heap + 72;
  // A group of fixed-size states mostly keeps its size.
  if (bucket->charged() == bytes) return;
  account_.update(key, bytes);
  // The charge is kept in the bucket so that the next fold can see whether the size changed
  // without asking the account.
  bucket->held().charged = bytes;
}

// Removes a group from everywhere it is held: lists or memory, account, keyed state and deadlines.
// It emits nothing; a delete row is up to the caller.
void AggregateRowOp::drop_group_(const std::string& key, bool expired, GroupId id) {
  if (mode_ == sql_ops::StateMode::entries) {
    entries_.erase_group(key);
    if (values_active_) values_.erase_group(key);
  } else {
    if (id == Groups::kNone && sql_ops::PackedKey::from_key_text(key, group_keys_.size(), packed_scratch_)) {
      id = groups_->find(packed_scratch_);
    }
    if (id != Groups::kNone) {
      // Block numbers are stored one higher, so that 0 can mean no block: a compact value of 5
      // frees block 4. This must come before the erase, after which the number is gone.
      if (groups_->value(id).compact() != 0) compact_free_.push_back(groups_->value(id).compact() - 1);
      groups_->erase(id);
    }
    account_.erase(key);
  }
  if (ctx_ != nullptr && ctx_->state_backend != nullptr) {
    // The stored copy goes at once instead of at the next snapshot, which therefore has nothing to
    // write for a group that left.
    keyed_state_().erase(key);
    if (ttl_.on()) deadline_state_().erase(key);
  }
  if (expired) {
    ttl_.forget(key);
  } else {
    ttl_.untrack(key);
  }
}

// --- State ---------------------------------------------------------------------

AggregateRowOp::Slot AggregateRowOp::keyed_state_() const {
  return ctx_->keyed_state<std::string, std::string>(kSlot, string_codec(), string_codec());
}

StateTtlTracker::DeadlineSlot AggregateRowOp::deadline_state_() const {
  return StateTtlTracker::deadline_slot(*ctx_, kTtlSlot);
}

// Returns a bucket or throws, so callers may dereference the result without a check.
std::optional<AggBucket> AggregateRowOp::decode_stored_(const std::string& key, std::string_view bytes) const {
  auto bucket = decode_bucket(as_bytes(bytes));
  // States are matched to aggregates by position, so a bucket with another number of states cannot
  // be used.
  if (!bucket || bucket->states().size() != aggs_.size()) {
    throw std::runtime_error(sql_ops::damaged_state_text(kSlot, key));
  }
  // A min or max stored with its values (by a run that took retractions)
  // restores as its extreme when this run takes none.
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const AggSpec& spec = aggs_[i];
    AggStateExtras* x = bucket->held().states[i].held_extras();
    if (spec.retractable || (spec.kind != AggFn::min && spec.kind != AggFn::max) || x == nullptr ||
        x->json_values.empty()) {
      continue;
    }
    // The values are ordered: from 3, 5 and 9 a min restores as 3 and a max as 9.
    AggState& state = bucket->held().states[i];
    (spec.kind == AggFn::min ? state.min : state.max) =
        spec.kind == AggFn::min ? x->json_values.begin()->first : x->json_values.rbegin()->first;
    state.has_minmax = true;
    // Cleared because the values are no longer kept up. Stored again, they would replace the
    // extreme reached since at the next restore.
    x->json_values.clear();
  }
  return bucket;
}

// Chooses the state mode, restores groups and deadlines, and settles which fast paths hold. Later
// steps read the mode and flags set by earlier ones, so their order must stay.
void AggregateRowOp::open() {
  RuntimeContext* ctx = ctx_;
  std::shared_ptr<MemoryBudget> budget = ctx != nullptr ? ctx->memory_budget : nullptr;
  ttl_.bind(budget);
  if (!account_.bound() && budget) account_.bind(budget);
  StateBackend* backend = ctx != nullptr ? ctx->state_backend : nullptr;

  // The async mode comes before the lists, which are then never bound. A job
  // never chooses where spill stores go: the worker's setting does.
  mode_ = sql_ops::choose_state_mode(
      ctx,
      [&] { return entries_.bind(ctx, kEntries, agg_bucket_codec(), aggregate_bucket_retained_bytes, std::string(), false); },
      async_requested_ ? sql_ops::AsyncState::requested : sql_ops::AsyncState::before_entries);
  // In async mode each row reads and writes keyed state itself, so there is nothing to load here
  // or write at a snapshot.
  use_keyed_state_ = mode_ != sql_ops::StateMode::async && backend != nullptr;
  if (mode_ == sql_ops::StateMode::entries && splits_any_) {
    values_active_ = values_.bind(ctx, kValues, value_count_codec_(), value_count_bytes, std::string(), false);
    // Restored values belong to groups listed in the entries; without those they cannot be
    // attached to anything.
    if (values_active_ && values_.restored_layout() && !entries_.restored_layout()) {
      throw std::runtime_error("SQL_SPILL_ERROR: aggregate value format has no entry metadata");
    }
  }

  // Tracking is on only where snapshot_timers writes the changed groups to keyed state.
  groups_->track_changes(use_keyed_state_ && in_memory_());
  if (use_keyed_state_ && in_memory_() && groups_->empty()) {
    std::string key;
    groups_->restore(keyed_state_(), [&](std::string_view packed, const std::string& bytes) {
      sql_ops::PackedKey::key_text(packed, key);
      bool added = false;
      AggBucket& bucket = groups_->value(groups_->find_or_add(packed, added));
      bucket = *decode_stored_(key, bytes);
      // The key row is taken out of the decoded bucket so that keep_key_row_ can decide again
      // whether the packed key is enough.
      Row key_row = bucket.holds() ? std::move(bucket.held().key_row) : Row();
      keep_key_row_(bucket, packed, std::move(key_row));
      account_or_spill_(key, &bucket);
    });
  } else if (use_keyed_state_ && mode_ == sql_ops::StateMode::entries && !entries_.restored_layout()) {
    // Moves whole buckets from keyed state into the entry lists, for state stored before this run
    // used lists. The slot's copies are erased at the first snapshot.
    sql_ops::strict_scan(keyed_state_(), [&](const std::string& key, const std::string& bytes) {
      AggBucket bucket = *decode_stored_(key, bytes);
      {
        // The order of appending fixes the places: the header with key row, prior row and live
        // rows is entry 0, and aggregate i is entry 1 + i. With three aggregates the last is entry
        // 3.
        AggBucket header;
        header.held().key_row = std::move(bucket.held().key_row);
        header.held().prior_row = std::move(bucket.held().prior_row);
        header.held().live_rows = bucket.live_rows();
        entries_.append(key, header);
        for (std::size_t i = 0; i < aggs_.size(); ++i) {
          AggBucket element;
          element.held().states.push_back(std::move(bucket.held().states[i]));
          // Runs before the append, so that the element is stored as migrate_values_ leaves it.
          if (values_active_ && splits_aggregate_values(aggs_[i])) migrate_values_(key, i, element.held().states[0]);
          entries_.append(key, element);
        }
      }
    });
  }
  // Entries restored without a value list still carry their values inside, so these are moved out
  // now. The keys are collected first, and no entry is rewritten while the groups are being
  // walked.
  if (mode_ == sql_ops::StateMode::entries && entries_.restored_layout() && values_active_ && !values_.restored_layout()) {
    std::vector<std::string> keys;
    entries_.groups([&](const std::string& group, std::uint64_t) { keys.push_back(group); });
    for (const std::string& key : keys) {
      for (std::size_t i = 0; i < aggs_.size(); ++i) {
        if (!splits_aggregate_values(aggs_[i])) continue;
        AggBucket element = entries_.at(key, 1 + i).value;
        // Past the header an entry holds exactly one state; anything else means the list has
        // another layout.
        if (element.states().size() != 1) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
        migrate_values_(key, i, element.held().states[0]);
        entries_.put(key, 1 + i, element);
      }
    }
  }
  if (ttl_.on() && backend != nullptr) {
    ttl_.restore(deadline_state_());
    // Groups restored without a deadline get one at the next watermark.
    if (mode_ == sql_ops::StateMode::entries) {
      entries_.groups([&](const std::string& group, std::uint64_t) { ttl_.track_restored(group); });
    } else if (in_memory_()) {
      std::string key;
      groups_->each([&](GroupId id, const AggBucket&) {
        groups_->key_text(id, key);
        ttl_.track_restored(key);
      });
    } else {
      sql_ops::strict_scan(keyed_state_(), [&](const std::string& key, const std::string&) { ttl_.track_restored(key); });
    }
  }

  // Only a changelog kinds every row it emits, and only memory keeps each
  // group's prior row to write over.
  columnar_.reset();
  if (emit_changelog_ && in_memory_() && !columnar_columns_.empty()) {
    columnar_cells_.emplace(columnar_columns_);
    // Without a kind column a reader could not tell an insert from a delete, so the output stays
    // in rows.
    if (columnar_cells_->kind_column() >= 0) columnar_.emplace(columnar_columns_);
  }

  // Shared sets live with groups in memory; in the other modes each count DISTINCT keeps its own
  // values.
  share_on_ = in_memory_() && !sharings_.empty();
  bool typed_aggs = true;
  for (const AggSpec& spec : aggs_) {
    // Aggregates whose state is a few plain numbers or an extreme. A retractable min or max is
    // left out because it needs its values.
    const bool plain = spec.kind == AggFn::count || spec.kind == AggFn::sum || spec.kind == AggFn::avg ||
                       ((spec.kind == AggFn::min || spec.kind == AggFn::max) && !spec.retractable);
    if (spec.is_udaf || (spec.distinct && !share_on_) || !plain) typed_aggs = false;
  }
  typed_changelog_ = columnar_.has_value() && typed_aggs;
  // Compact blocks stand for whole states, shared values aside. A changelog
  // keeps them only where the typed changelog writes it, a min or max
  // written to a text column keeping its text beside the block; without one
  // every path folds integers into them, and shared values keep states.
  compact_on_ = (typed_changelog_ || (!emit_changelog_ && typed_aggs && !share_on_)) && in_memory_() &&
                !account_.bound();
  // Marks each min or max written to a STRING column, for which the plan keeps the text as well.
  std::vector<char> texts(aggs_.size(), 0);
  for (std::size_t j = 0; typed_changelog_ && j < aggs_.size(); ++j) {
    const AggSpec& spec = aggs_[j];
    if (spec.kind != AggFn::min && spec.kind != AggFn::max) continue;
    for (const RowColumn& column : columnar_columns_) {
      if (column.name == spec.name.str() && column.type->id() == columnar::Type::STRING) {
        texts[j] = 1;
        break;
      }
    }
  }
  compact_.plan(aggs_, texts);
  compact_width_ = compact_.width();
  // Tested before the live count may add a word below, so that a plan without any words does not
  // turn compact blocks on.
  compact_on_ = compact_on_ && compact_width_ > 0;
  const auto counts_rows = std::find_if(aggs_.begin(), aggs_.end(), [](const AggSpec& spec) { return spec.fold == AggFold::count_rows; });
  compact_live_shared_ = counts_rows != aggs_.end();
  // A count of all rows is already the live count, so its word serves for both. Otherwise one word
  // is added at the end: a width of 3 puts the count at 3 and makes the width 4.
  compact_live_at_ = compact_live_shared_ ? compact_.count_at(std::size_t(counts_rows - aggs_.begin())) : compact_width_++;
  // Holds only without a changelog and with every aggregate plain: a UDAF, a DISTINCT or a min or
  // max that can be retracted turns it off.
  append_fast_path_ = !emit_changelog_;
  for (const AggSpec& spec : aggs_) {
    const bool simple = spec.kind == AggFn::count || spec.kind == AggFn::sum || spec.kind == AggFn::avg ||
                        is_variance_fn(spec.fn) || ((spec.kind == AggFn::min || spec.kind == AggFn::max) && !spec.retractable);
    if (spec.is_udaf || spec.distinct || !simple) append_fast_path_ = false;
  }
  // Comes last, so that a lookup arriving at once finds the restored groups.
  register_endpoints_();
}

void AggregateRowOp::register_endpoints_() {
  // Async mode has no groups in memory or lists to answer from. Names already held mean that the
  // operator is served, so opening again registers nothing twice.
  if (mode_ == sql_ops::StateMode::async || ctx_ == nullptr || ctx_->queryable_state_prefix.empty() || !serving_names_.empty()) return;
  const auto subtask = static_cast<std::uint32_t>(ctx_->subtask_index);
  // A GROUP BY of a job graph is served under its node's own slot, so that
  // several chained into one subtask are each served; the first to open is
  // also served under the plain slot, which readers name by default.
  std::vector<std::string> names;
  const bool own = !ctx_->operator_node.empty();
  if (own) {
    names.push_back(queryable_state::compose_subtask_slot(ctx_->queryable_state_prefix, subtask,
                                                          std::string(kSlot) + "." + ctx_->operator_node));
  }
  names.push_back(queryable_state::compose_subtask_slot(ctx_->queryable_state_prefix, subtask, kSlot));
  auto& registry = queryable_state::Registry::global();
  for (const std::string& name : names) {
    try {
      registry.register_json_slot(name, [this](const std::string& key) { return serve_lookup(key); }, this);
    } catch (const std::runtime_error& e) {
      // Names are the job's own: only another GROUP BY of this job in the
      // same subtask composes this one. That one serves it; a valid query
      // must not fail for it. The plain slot taken, this one is served
      // under its own.
      if (!own || &name == &names.front()) {
        log::warn("sql.queryable_state", std::string(e.what()) + "; this GROUP BY is not served under it");
      }
      continue;
    }
    try {
      registry.register_json_scan(name, [this](std::size_t limit) { return serve_scan(limit); }, this);
    } catch (...) {
      // A name without its scan is not left half served. This one is not yet in serving_names_, so
      // its slot is undone by itself, and the names before it lose both slot and scan.
      registry.unregister_json_slot(name, this);
      for (const std::string& held : serving_names_) {
        registry.unregister_json_scan(held, this);
        registry.unregister_json_slot(held, this);
      }
      serving_names_.clear();
      throw;
    }
    serving_names_.push_back(name);
  }
}

// May run more than once: the names are cleared and the groups replaced by an empty set, so a
// later call, such as the destructor's, finds nothing to do.
void AggregateRowOp::close() {
  auto& registry = queryable_state::Registry::global();
  // The scan goes first: a name's scan is held only while its slot is, so an
  // operator opening meanwhile under the same name (the next run of this
  // subtask) finds the slot taken and runs unserved instead of failing on
  // the scan.
  for (const std::string& name : serving_names_) {
    registry.unregister_json_scan(name, this);
    registry.unregister_json_slot(name, this);
  }
  serving_names_.clear();
  // Freeing a million groups block by block takes longer than the rest of
  // the end: the groups go to be freed after the subtask's end is reported.
  if (context() == nullptr || groups_->empty()) return;
  std::shared_ptr<Groups> closed;
  {
    std::lock_guard lock(mutex_);
    closed = std::move(groups_);
    // groups_ is never left null, because other methods use it without a check.
    groups_ = std::make_unique<Groups>(group_keys_.size());
  }
  context()->release_later(std::move(closed));
}

// --- Rows ----------------------------------------------------------------------

void AggregateRowOp::process(const Input& element, Output& out) {
  // Watermarks and other control elements are handed on to the operator's own handlers; only data
  // is folded.
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  process_rows_(element.batch(), out);
}

void AggregateRowOp::process_rows_(const Batch<Row>& batch, Output& out) {
  const auto& records = batch.rows();
  // Event times of the whole batch are observed before its first row folds, so a deadline touched
  // by an early row already reflects the latest time in the batch.
  if (ttl_.on() && ttl_.event_time()) {
    for (const auto& record : records) {
      if (record.event_time) ttl_.observe_event_time(*record.event_time);
    }
  }
  Batch<Row> output;
  Row computed;
  // Fills the CASE inputs in a copy, since the batch is const. The reference is to computed, which
  // the next row overwrites, so a row is folded before the next is asked for.
  const auto input_of = [&](const Row& row) -> const Row& {
    if (case_inputs_.empty()) return row;
    computed = row;
    case_inputs_.fill(computed);
    return computed;
  };
  if (mode_ == sql_ops::StateMode::async) {
    // Each row reads its group and writes it back, so a second row of the same key in the batch
    // sees what the first one stored.
    Slot slot = keyed_state_();
    for (const auto& record : records) {
      const Row& row = input_of(record.value);
      const std::string key(group_key_scratch_(row));
      fold_keyed_(slot, key, slot.get(key), row, output);
    }
  } else {
    // One lock for the whole batch: a lookup sees the groups before or after it, not in between.
    // The flush below runs without the lock.
    std::lock_guard lock(mutex_);
    for (const auto& record : records) handle_record_inmem_(input_of(record.value), output);
  }
  flush_(output, out);
}

// Folds one row into a group given as stored bytes, or nullopt for a new group, by the same rules
// as the in-memory path.
void AggregateRowOp::fold_keyed_(Slot& slot, const std::string& key, const std::optional<std::string>& stored,
                                 const Row& row, Batch<Row>& out) {
  const bool retract = retracts_(row);
  std::optional<AggBucket> bucket;
  if (stored) bucket = decode_stored_(key, *stored);
  if (!bucket) {
    // There is no such group, so nothing to take away and nothing to emit.
    if (retract) return;
    bucket = init_bucket_(row);
  }
  if (retract && bucket->live_rows() <= 1) {
    emit_delete_(std::move(bucket->held().prior_row), result_of_(*bucket), out);
    drop_group_(key, false);
    return;
  }
  // The fold also renews the bucket's prior row, which is why the bucket is encoded only after it.
  fold_into_(*bucket, row, retract, out);
  Bytes bytes;
  encode_bucket_into(bucket->live_rows(), bucket->key_row(), bucket->states(), bucket->prior_row(), bytes);
  slot.put(key, as_text(bytes));
  ttl_.touch(key);
}

// --- Watermarks and checkpoints ------------------------------------------------

// With rows running as tasks the stage hands the watermark here first: the
// rows before it finish, so that their changes count, and the groups due are
// gone before any row after it runs.
void AggregateRowOp::on_watermark_observed(Watermark watermark) {
  // Tells on_watermark that expiry is done here, ahead of the rows that follow, and must not run a
  // second time there.
  observed_watermarks_ = true;
  if (!ttl_.on()) return;
  if (controller_ != nullptr && !controller_->drain()) return;  // the stage is stopping
  expire_(watermark);
}

void AggregateRowOp::on_watermark(Watermark watermark, Output& out) {
  if (!observed_watermarks_) expire_(watermark);
  if (ctx_ != nullptr) ttl_.report_metrics(ctx_->operator_id.value(), ctx_->metrics);
  // Timers fire before the watermark is passed on, so that rows they emit are not late behind it.
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

// Drops groups whose deadline has passed. No delete row is emitted for them, so readers keep the
// last result.
void AggregateRowOp::expire_(Watermark watermark) {
  if (!ttl_.advance_watermark(watermark.timestamp)) return;
  // A copy of the keys, since drop_group_ changes the tracker while they are walked.
  const std::vector<std::string> due = ttl_.expired();
  if (due.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::string& key : due) drop_group_(key, true);
}

void AggregateRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
  Operator::snapshot_timers(backend, op, name);
  if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  if (ttl_.on()) {
    // Deadlines are written in every mode, since the tracker holds them outside the groups.
    auto slot = deadline_state_();
    ttl_.flush(slot);
  }
  if (mode_ == sql_ops::StateMode::entries) {
    std::lock_guard lock(mutex_);
    if (values_active_) values_.snapshot();
    entries_.snapshot();
    // The lists now hold the groups, so copies left in the slot from before are erased and a
    // restore has one source.
    if (use_keyed_state_) {
      Slot slot = keyed_state_();
      entries_.groups([&](const std::string& group, std::uint64_t) { slot.erase(group); });
    }
    return;
  }
  // In async mode each group was written back as its row was folded.
  if (!in_memory_() || !use_keyed_state_) return;
  std::lock_guard lock(mutex_);
  Slot slot = keyed_state_();
  Bytes bytes;
  std::optional<Row> prior;
  // A group that left was erased from the slot as it left.
  groups_->take_changes(
      [&](std::string_view key, const AggBucket* bucket) {
        if (bucket == nullptr) return;
        // A prior row that is the group's result is written as one.
        if (bucket->prior_is_result()) prior = result_of_(*bucket);
        bytes.clear();
        // The helpers bring compact and packed groups into the common form, so the stored bytes do
        // not depend on how a group was held in memory and any mode can restore them.
        encode_bucket_into(live_rows_of_(*bucket), key_row_of_(*bucket), stored_states_(*bucket),
                           bucket->prior_is_result() ? prior : bucket->prior_row(), bytes);
        slot.put(std::string(key), as_text(bytes));
      },
      [](std::string_view, std::span<const std::byte>) {});
}

// --- Queryable state -----------------------------------------------------------

namespace {

std::string row_json(const Row& row) { return JsonValue(to_json_object(row)).serialize(0); }

}  // namespace

// Answers from the live groups, including changes not yet in a checkpoint. A key longer than the
// limit is treated like one that is not found.
std::optional<std::string> AggregateRowOp::serve_lookup(const std::string& key) {
  if (key.size() > kMaxLookupKeyBytes) return std::nullopt;
  std::lock_guard lock(mutex_);
  const bool bare = key.find(sql_ops::kKeyTextSeparator) == std::string::npos;
  if (mode_ == sql_ops::StateMode::entries) {
    auto row = entry_result_(key);
    // Key text holds strings in JSON quotes. A lookup of paris is tried as it stands and then as
    // "paris", so a reader need not quote a single string key.
    if (!row && bare && group_keys_.size() == 1) row = entry_result_(JsonValue(key).serialize(0));
    if (!row) return std::nullopt;
    return row_json(*row);
  }
  const auto find = [&](const std::string& text) {
    return sql_ops::PackedKey::from_key_text(text, group_keys_.size(), packed_scratch_) ? groups_->find(packed_scratch_)
                                                                                        : Groups::kNone;
  };
  GroupId id = find(key);
  if (id == Groups::kNone && bare && !key.starts_with('"')) id = find(JsonValue(key).serialize(0));
  if (id == Groups::kNone) return std::nullopt;
  return row_json(result_of_(groups_->value(id)));
}

// Lists up to limit groups, itself capped at kMaxScanEntries. truncated means that at least one
// more group exists: with a limit of 2, two groups give false and three give true.
queryable_state::JsonScanResult AggregateRowOp::serve_scan(std::size_t limit) {
  limit = std::min(limit, kMaxScanEntries);
  queryable_state::JsonScanResult result;
  std::lock_guard lock(mutex_);
  if (mode_ == sql_ops::StateMode::entries) {
    // Keys are collected first, so that results are read from the lists after the walk of the
    // groups has ended.
    std::vector<std::string> keys;
    entries_.groups([&](const std::string& group, std::uint64_t) { keys.push_back(group); });
    for (const std::string& key : keys) {
      if (result.entries.size() >= limit) {
        result.truncated = true;
        break;
      }
      if (auto row = entry_result_(key)) result.entries.emplace_back(key, row_json(*row));
    }
    return result;
  }
  std::string key;
  groups_->each([&](GroupId id, const AggBucket& bucket) {
    // The walk cannot be stopped from inside, so the groups after the cut are passed over.
    if (result.truncated) return;
    if (result.entries.size() >= limit) {
      result.truncated = true;
      return;
    }
    groups_->key_text(id, key);
    result.entries.emplace_back(key, row_json(result_of_(bucket)));
  });
  return result;
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

// Splits at commas and drops empty names: "a,,b" gives a and b. Missing text gives an empty list.
std::vector<std::string> split_names(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t begin = 0;
  while (begin <= text->size()) {
    // Without a further comma the end of the text stands in for one; begin then passes the size
    // and the loop ends.
    const std::size_t comma = std::min(text->find(',', begin), text->size());
    if (comma > begin) out.push_back(text->substr(begin, comma - begin));
    begin = comma + 1;
  }
  return out;
}

}  // namespace

// Reads the operator's parameters and refuses wrong ones here, before any row is processed.
// Without group_keys the key list is empty and all rows form one group.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_aggregate_row(const plugin::BuildContext& ctx) {
  sql::AggregateRowOp::Settings s;
  s.group_keys = split_names(param(ctx, "group_keys"));
  s.group_key_outputs = split_names(param(ctx, "group_key_outputs"));
  const std::optional<std::string> text = param(ctx, "aggregates");
  if (!text || text->empty()) throw std::runtime_error("aggregate_row: 'aggregates' param is required");
  const config::JsonValue list = config::parse(*text);
  if (!list.is<config::JsonValue::Array>()) throw std::runtime_error("aggregate_row: 'aggregates' must be a JSON array");
  for (const config::JsonValue& entry : list.get<config::JsonValue::Array>()) {
    if (!entry.is<config::JsonValue::Object>()) throw std::runtime_error("aggregate_row: aggregate entry must be an object");
    for (const char* key : {"name", "fn"}) {
      // Checks only the type of a field that is present; an entry lacking one is left to
      // read_agg_entry.
      if (entry.contains(key) && !entry.at(key).is<std::string>()) {
        throw std::runtime_error("aggregate_row: aggregate entry needs string 'name' and 'fn'");
      }
    }
    s.aggs.push_back(sql::read_agg_entry(entry));
    if (const auto it = entry.get<config::JsonValue::Object>().find("input_case");
        it != entry.get<config::JsonValue::Object>().end()) {
      const sql::AggSpec& spec = s.aggs.back();
      // A CASE computes one column, so an input naming several, separated by commas, cannot take
      // one.
      if (spec.kind != sql::AggFn::count || spec.input_column.empty() || spec.input_column.find(',') != std::string::npos) {
        throw std::invalid_argument("aggregate '" + std::string(spec.name.view()) +
                                    "': input_case is taken by a count of one column only");
      }
      // Counts of one column read it once; one column is one CASE.
      const auto same = std::find_if(s.case_inputs.begin(), s.case_inputs.end(),
                                     [&](const auto& input) { return input.column == spec.input_column; });
      if (same == s.case_inputs.end()) {
        // fill computes the column once per row for all counts that name it, which works only if
        // they agree on the expression.
        s.case_inputs.push_back({spec.input_column, it->second});
      } else if (same->expr != it->second) {
        throw std::invalid_argument("aggregate '" + std::string(spec.name.view()) + "': column '" +
                                    spec.input_column + "' is given another input_case");
      }
    }
  }
  s.insert_only = param(ctx, "insert_only") == "true";
  // Set after all entries are read. When retractions may come, a min or max must keep its values,
  // since taking away the extreme calls for the next one.
  for (sql::AggSpec& spec : s.aggs) spec.retractable = !s.insert_only;
  s.async_state = param(ctx, "async_state") == "true";
  s.emit_changelog = param(ctx, "emit_changelog") == "true";
  std::tie(s.ttl_ms, s.ttl_event_time) = sql::read_ttl_params(ctx);
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    s.columnar_output = sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  if (param(ctx, "spill_dir")) {
    throw std::runtime_error("aggregate_row: 'spill_dir' is not accepted; the spill base is the worker's RIVUL_SQL_SPILL_DIR");
  }
  return std::make_shared<sql::AggregateRowOp>(std::move(s));
}

}  // namespace rivul::sql_ops
