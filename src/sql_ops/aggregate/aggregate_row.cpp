#include "sql_ops/aggregate/aggregate_row.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>
#include <stdexcept>
#include <utility>

#include "columnar/bit_util.h"
#include "columnar/record_batch.h"
#include "expr/column_lookup.h"
#include "json/decimal.h"
#include "logging/logging.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/agg_codec.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/changelog_cells.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/int128.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/snapshot_stream.h"

namespace rivul::sql {

using config::JsonValue;
namespace codec = agg_codec_detail;

namespace {

constexpr char kSlot[] = "agg";
constexpr char kTtlSlot[] = "agg_ttl";
constexpr char kEntries[] = "agg.entries";
constexpr char kValues[] = "agg.values";
// The partitioned path emits in batches of at most this many rows.
constexpr std::size_t kPartitionedFlush = 64;


// Room for n elements, doubling: the tables of groups are reached at random,
// so large ones ask for huge pages before their pages are first written.
template <typename T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> next;
  next.reserve(std::max(n, 2 * v.capacity()));
  rivul::detail::advise_huge_pages(next.data(), next.capacity() * sizeof(T));
  next.insert(next.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(next);
}

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string as_text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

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
  if (!r.ok) return std::nullopt;
  try {
    JsonValue parsed = config::parse(text);
    if (!parsed.is<JsonValue::Object>()) return Row();
    return row_columns_from_json(std::move(parsed.get<JsonValue::Object>()));
  } catch (const config::ParseError&) {
    return std::nullopt;
  }
}

// The states are the bucket's own or, for a compact group, made from its words.
void encode_bucket_into(const AggBucket& b, const std::vector<AggState>& states, Bytes& out) {
  put_row(out, b.key_row);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(states.size()));
  for (const AggState& s : states) codec::encode_agg_state(out, s);
  rivul::detail::append_u32_le(out, b.prior_row ? 1 : 0);
  if (b.prior_row) put_row(out, *b.prior_row);
  rivul::detail::append_le(out, static_cast<std::uint64_t>(b.live_rows));
}

std::optional<AggBucket> decode_bucket(std::span<const std::byte> bytes) {
  codec::Reader r(bytes);
  AggBucket b;
  auto key_row = read_row(r);
  if (!key_row) return std::nullopt;
  b.key_row = std::move(*key_row);
  const std::uint32_t n = r.u32();
  if (!r.can_hold(n, 1)) return std::nullopt;
  for (std::uint32_t i = 0; i < n && r.ok; ++i) b.states.push_back(codec::decode_agg_state(r));
  const std::uint32_t flag = r.u32();
  if (!r.ok || flag > 1) return std::nullopt;
  if (flag == 1) {
    auto prior = read_row(r);
    if (!prior) return std::nullopt;
    b.prior_row = std::move(*prior);
  }
  b.live_rows = r.i64();
  if (!r.ok || b.live_rows < 0) return std::nullopt;
  return b;
}

std::uint64_t row_bytes(const Row& row) { return ValueRetainedBytes<Row>::of(row); }

const JsonValue& kind_text(std::string_view kind) { return row_kind_cell(kind); }

bool is_text_agg(const AggSpec& spec) { return spec.kind == AggFn::count || spec.kind == AggFn::string_agg; }

// What a value cell's value reads as for a percentile.
double percentile_number(const JsonValue& v) {
  if (const auto* d = std::get_if<double>(&v.value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return static_cast<double>(*i);
  throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
}

}  // namespace

Codec<AggBucket> agg_bucket_codec() {
  Codec<AggBucket> c;
  c.encode_into = [](const AggBucket& b, Bytes& out) { encode_bucket_into(b, b.states, out); };
  c.encode = [](const AggBucket& b) {
    Bytes out;
    encode_bucket_into(b, b.states, out);
    return out;
  };
  c.decode = decode_bucket;
  return c;
}

std::uint64_t aggregate_bucket_retained_bytes(const AggBucket& b) {
  std::uint64_t n = sizeof(AggBucket) + row_bytes(b.key_row) + sizeof(AggState) * b.states.capacity();
  for (const AggState& s : b.states) n += agg_state_retained_bytes(s) - std::min<std::uint64_t>(agg_state_retained_bytes(s), sizeof(AggState));
  if (b.prior_row) n += row_bytes(*b.prior_row);
  // A prior row made when needed is charged as if it were kept.
  if (b.prior_is_result) n += row_bytes(b.key_row) + 48 * b.states.size();
  return n;
}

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
    if (!r.ok || v.count <= 0) return std::nullopt;
    return v;
  };
  return c;
}

namespace {

std::uint64_t value_count_bytes(const AggregateRowOp::ValueCount& v) {
  return 72 + (v.key.size() <= 22 ? 23 : v.key.capacity()) + v.value.retained_bytes() -
         std::min<std::uint64_t>(v.value.retained_bytes(), 32);
}

}  // namespace

AggregateRowOp::AggregateRowOp(Settings s)
    : group_keys_(std::move(s.group_keys)),
      aggs_(std::move(s.aggs)),
      ttl_(s.ttl_ms, s.ttl_event_time),
      async_requested_(s.async_state),
      emit_changelog_(s.emit_changelog),
      insert_only_(s.insert_only),
      key_columns_(group_keys_) {
  columnar_columns_ = std::move(s.columnar_output);
  const std::vector<std::string>& outputs =
      s.group_key_outputs.size() == group_keys_.size() ? s.group_key_outputs : group_keys_;
  for (const std::string& name : outputs) group_key_outputs_.push_back(config::InternedName::intern(name));
  input_columns_ = group_keys_;
  for (std::string& column : agg_input_columns(aggs_)) input_columns_.push_back(std::move(column));
  input_columns_.emplace_back(kRowKindColumn);
  for (const AggSpec& spec : aggs_) splits_any_ = splits_any_ || splits_aggregate_values(spec);
  for (std::size_t i = 0; i < aggs_.size(); ++i) result_order_.push_back(i);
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

AggregateRowOp::~AggregateRowOp() { close(); }

// --- Keys, buckets and results ---------------------------------------------

std::string_view AggregateRowOp::group_key_scratch_(const Row& row) {
  key_columns_.joined_into(row, key_scratch_);
  return key_scratch_;
}

AggBucket AggregateRowOp::init_bucket_(const Row& row) const {
  AggBucket b;
  for (std::size_t i = 0; i < group_keys_.size(); ++i) {
    const auto it = row.find(std::string_view(group_keys_[i]));
    if (it != row.end()) b.key_row[group_key_outputs_[i]] = it->second;
  }
  b.states.resize(aggs_.size());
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
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return JsonValue(*i);
  return cell;
}

}  // namespace

// Built in one step at its final size, each final made from its state in
// the cell it fills, instead of through finals_.
Row AggregateRowOp::result_of_(const AggBucket& bucket) const {
  const std::vector<AggState>& states = states_of_(bucket);
  know_result_layout_(bucket.key_row);
  Row::container_type entries;
  // Room for the row kind, so that marking the row does not move it.
  entries.reserve(layout_.size() + 1);
  for (const int source : layout_) {
    if (source >= 0) {
      const std::size_t i = result_order_[static_cast<std::size_t>(source)];
      entries.emplace_back(aggs_[i].name, MadeCell{[&] { return finalize_agg(states[i], aggs_[i]); }});
    } else {
      const auto& cell = *(bucket.key_row.begin() + static_cast<std::ptrdiff_t>(-1 - source));
      entries.emplace_back(cell.first, MadeCell{[&] { return copy_cell(cell.second); }});
    }
  }
  return layout_ascending_ ? Row::from_ascending_entries(std::move(entries)) : Row::from_entries(std::move(entries));
}

// The key cells and the aggregate cells merged by name, an aggregate's cell
// standing for a key cell of its name: the places each cell comes from are
// learnt once for key rows of the same names.
void AggregateRowOp::learn_result_layout_(const Row& key_row) const {
  layout_keys_.clear();
  layout_.clear();
  for (const auto& cell : key_row) layout_keys_.push_back(cell.first);
  auto k = key_row.begin();
  const auto key_place = [&] { return -1 - static_cast<int>(k - key_row.begin()); };
  for (std::size_t t = 0; t < result_order_.size(); ++t) {
    const config::InternedName name = aggs_[result_order_[t]].name;
    for (; k != key_row.end() && k->first.view() < name.view(); ++k) layout_.push_back(key_place());
    if (k != key_row.end() && k->first == name) ++k;
    layout_.push_back(static_cast<int>(t));
  }
  for (; k != key_row.end(); ++k) layout_.push_back(key_place());
  const auto name_at = [&](int source) {
    return source >= 0 ? aggs_[result_order_[static_cast<std::size_t>(source)]].name.view()
                       : layout_keys_[static_cast<std::size_t>(-1 - source)].view();
  };
  layout_ascending_ = true;
  for (std::size_t c = 1; c < layout_.size(); ++c) {
    layout_ascending_ = layout_ascending_ && name_at(layout_[c - 1]) < name_at(layout_[c]);
  }
  layout_known_ = true;
}

void AggregateRowOp::know_result_layout_(const Row& key_row) const {
  bool known = layout_known_ && layout_keys_.size() == key_row.size();
  for (std::size_t i = 0; known && i < layout_keys_.size(); ++i) known = (key_row.begin() + static_cast<std::ptrdiff_t>(i))->first == layout_keys_[i];
  if (!known) learn_result_layout_(key_row);
}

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

bool AggregateRowOp::retracts_(const Row& row) const {
  if (!is_retraction(row)) return false;
  if (insert_only_) sql_ops::refuse_retraction(sql_ops::kind::aggregate_row, row);
  return true;
}

void AggregateRowOp::fold_step_(AggBucket& bucket, const Row& row, bool retract) const {
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    if (retract) {
      retract_agg(bucket.states[i], aggs_[i], row);
    } else {
      update_agg(bucket.states[i], aggs_[i], row);
    }
  }
  bucket.live_rows += retract ? -1 : (bucket.live_rows < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
}

void AggregateRowOp::fold_into_(AggBucket& bucket, const Row& row, bool retract, Batch<Row>& out) const {
  fold_step_(bucket, row, retract);
  const auto kind = row.find(kRowKindColumn);
  emit_group_(bucket, kind != row.end() && kind->second.is<std::string>(), out);
}

void AggregateRowOp::settle_prior_(AggBucket& bucket) const {
  if (!bucket.prior_is_result) return;
  bucket.prior_row = result_of_(bucket);
  bucket.prior_row->reserve(bucket.prior_row->size() + 1);
  bucket.prior_is_result = false;
}

// The bucket's prior row is made before a row folds in (settle_prior_).
// Only a prior row to compare with needs the finals before the result.
void AggregateRowOp::emit_group_(AggBucket& bucket, bool explicit_kind, Batch<Row>& out) const {
  if (!emit_changelog_ || !bucket.prior_row) {
    Row result = result_of_(bucket);
    if (emit_changelog_ && columnar_) {
      bucket.prior_row = std::move(result);
      if (append_columnar_(*bucket.prior_row, kind_text("insert"), out)) return;
      Row first = *bucket.prior_row;
      set_row_kind(first, "insert");
      out.emplace(std::move(first));
      return;
    }
    emit_result_(bucket.prior_row, std::move(result), explicit_kind, out, true);
    return;
  }
  finals_.clear();
  for (const std::size_t i : result_order_) finals_.push_back(finalize_agg(bucket.states[i], aggs_[i]));
  const Prior prior = compare_prior_(*bucket.prior_row, bucket.key_row, finals_);
  // An unchanged result costs no row.
  if (prior == Prior::equal) return;
  if (prior == Prior::other_cells && columnar_ && emit_columnar_change_(bucket, out)) return;
  if (columnar_) bail_columnar_(out);
  emit_result_(bucket.prior_row, result_from_(bucket.key_row, finals_), explicit_kind, out, true);
}

namespace {

// The result kept as the next change's before-row, with room for its kind.
void keep_prior(std::optional<Row>& prior, const Row& result) {
  prior.emplace();
  prior->reserve(result.capacity());
  *prior = result;
}

}  // namespace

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
  if (!unlike_prior && rows_equal_(*prior, result)) return;
  Row before = std::move(*prior);
  set_row_kind(before, "update_before");
  out.emplace(std::move(before));
  keep_prior(prior, result);
  set_row_kind(result, "update_after");
  out.emplace(std::move(result));
}

void AggregateRowOp::emit_delete_(std::optional<Row> prior, const Row& current, Batch<Row>& out) const {
  Row last = emit_changelog_ && prior ? std::move(*prior) : current;
  if (append_columnar_(last, kind_text("delete"), out)) return;
  set_row_kind(last, "delete");
  out.emplace(std::move(last));
}

namespace {

// Whether two cells are written alike in compact JSON (an integral double as
// the integer).
bool cells_equal(const JsonValue& p, const JsonValue& q) {
  if (p.kind() == q.kind() && (p.is<std::int64_t>() || p.is<std::string>() || p.is<bool>())) return p.value == q.value;
  if (p.kind() == JsonValue::null_kind && q.kind() == JsonValue::null_kind) return true;
  // Finite doubles are written in their shortest round-trip digits: alike
  // exactly when equal (0 and -0 both as 0).
  if (const double *x = std::get_if<double>(&p.value), *y = std::get_if<double>(&q.value);
      x != nullptr && y != nullptr && std::isfinite(*x) && std::isfinite(*y)) {
    return *x == *y;
  }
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
  auto p = prior.begin();
  bool other_cells = false;
  auto k = key_row.begin();
  const auto key_cells = [&](std::string_view below) {
    for (; k != key_row.end() && (below.empty() || k->first.view() < below); ++k, ++p) {
      if (p == prior.end() || p->first != k->first || !cells_equal(p->second, k->second)) return false;
    }
    return true;
  };
  for (std::size_t t = 0; t < result_order_.size(); ++t) {
    const config::InternedName name = aggs_[result_order_[t]].name;
    if (!key_cells(name.view())) return Prior::other_layout;
    if (k != key_row.end() && k->first == name) ++k;
    if (p == prior.end() || p->first != name) return Prior::other_layout;
    other_cells = other_cells || !cells_equal(p->second, finals[t]);
    ++p;
  }
  if (!key_cells({}) || p != prior.end()) return Prior::other_layout;
  return other_cells ? Prior::other_cells : Prior::equal;
}

bool AggregateRowOp::append_columnar_(const Row& row, const JsonValue& kind, Batch<Row>& out) const {
  if (!columnar_) return false;
  // A row of other columns, or a cell they hold inexactly, sends the rest as rows.
  if (columnar_cells_->gather(row, kind) && columnar_->try_append_row(columnar_cells_->cells(), std::nullopt)) {
    return true;
  }
  bail_columnar_(out);
  return false;
}

void AggregateRowOp::bail_columnar_(Batch<Row>& out) const {
  detail::columnar_output_bail_counter().fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish();
  columnar_.reset();
  if (batch == nullptr || batch->num_rows() == 0) return;
  auto rows = rows_from_record_batch(*batch);
  if (!rows) throw std::logic_error("aggregate_row: columnar output rows cannot be read back");
  for (auto& r : *rows) out.records.push_back(std::move(r));
}

// The before-row and the after-row are the prior row, its aggregate cells
// written over in between: no row is made.
bool AggregateRowOp::emit_columnar_change_(AggBucket& bucket, Batch<Row>& out) const {
  Row& prior = *bucket.prior_row;
  if (!append_columnar_(prior, kind_text("update_before"), out)) return false;
  for (std::size_t t = 0; t < result_order_.size(); ++t) prior[aggs_[result_order_[t]].name] = std::move(finals_[t]);
  if (append_columnar_(prior, kind_text("update_after"), out)) return true;
  Row after = prior;
  set_row_kind(after, "update_after");
  out.emplace(std::move(after));
  return true;
}

void AggregateRowOp::flush_(Batch<Row>& output, Output& out, bool keep_room) const {
  if (columnar_ && columnar_->pending_rows() > 0) {
    std::shared_ptr<columnar::RecordBatch> batch = columnar_->finish(keep_room);
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    out.emit_data(Batch<Row>(std::move(batch), rows, row_materialize_fn()));
  }
  if (!output.records.empty()) out.emit_data(std::move(output));
}

// --- The in-memory path --------------------------------------------------------

void AggregateRowOp::handle_record_inmem_(const Row& row, Batch<Row>& out) {
  if (mode_ == Mode::partitioned) {
    handle_entry_record_(row, out, true);
    return;
  }
  const bool retract = retracts_(row);
  const std::string_view key = group_key_scratch_(row);
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    // A retraction takes away nothing from a group that is not there.
    if (retract) return;
    it = groups_.emplace(std::string(key), init_bucket_(row)).first;
  }
  AggBucket& bucket = it.value();
  general_(bucket);
  settle_prior_(bucket);
  if (retract && bucket.live_rows <= 1) {
    const std::string owned = it->first;
    emit_delete_(std::move(bucket.prior_row), result_of_(bucket), out);
    drop_group_(owned, false);
    return;
  }
  fold_into_(bucket, row, retract, out);
  mark_dirty_(it->first, &bucket);
}

void AggregateRowOp::mark_dirty_(const std::string& key, AggBucket* bucket) {
  account_or_spill_(key, bucket);
  if (use_keyed_state_ && (bucket == nullptr || !bucket->dirty)) {
    dirty_.push_back(key);
    if (bucket != nullptr) bucket->dirty = true;
  }
  // The key's bytes lie apart from the bucket: read only for a deadline.
  if (ttl_.on()) ttl_.touch(key);
}

void AggregateRowOp::account_or_spill_(const std::string& key, AggBucket* bucket) {
  if (!account_.bound()) return;
  if (bucket == nullptr) {
    auto it = groups_.find(key);
    if (it == groups_.end()) {
      account_.erase(key);
      return;
    }
    bucket = &it.value();
  }
  const std::uint64_t key_heap = key.size() <= 22 ? 23 : key.capacity();
  const std::uint64_t bytes = aggregate_bucket_retained_bytes(*bucket) + key_heap + 72;
  // A group of fixed-size states mostly keeps its size.
  if (bucket->charged == bytes) return;
  account_.update(key, bytes);
  bucket->charged = bytes;
}

void AggregateRowOp::drop_group_(const std::string& key, bool expired) {
  if (mode_ == Mode::partitioned) {
    entries_.erase_group(key);
    if (values_active_) values_.erase_group(key);
  } else {
    if (auto it = groups_.find(key); it != groups_.end() && it->second.compact != 0) {
      compact_free_.push_back(it->second.compact - 1);
    }
    groups_.unordered_erase(key);
    int_places_.clear();
    key_places_.clear();
    account_.erase(key);
  }
  if (ctx_ != nullptr && ctx_->state_backend != nullptr) {
    keyed_state_().erase(key);
    if (ttl_.on()) deadline_state_().erase(key);
  }
  if (expired) {
    ttl_.forget(key);
  } else {
    ttl_.untrack(key);
  }
}

// --- The partitioned path ------------------------------------------------------

bool AggregateRowOp::ordered_values_(const AggSpec& spec) const {
  return spec.kind == AggFn::percentile || spec.kind == AggFn::string_agg;
}

bool AggregateRowOp::value_less_(const ValueCount& a, const ValueCount& b) const {
  if (a.agg_index != b.agg_index) return a.agg_index < b.agg_index;
  if (is_text_agg(aggs_.at(a.agg_index))) return a.key < b.key;
  return JsonValueLess{}(a.value, b.value);
}

void AggregateRowOp::handle_entry_record_(const Row& row, Batch<Row>& out, bool emit) {
  const std::string key(group_key_scratch_(row));
  const bool retract = retracts_(row);
  if (entries_.size(key) == 0) {
    if (retract) return;
    AggBucket header = init_bucket_(row);
    header.states.clear();
    entries_.append(key, header);
    for (std::size_t i = 0; i < aggs_.size(); ++i) {
      AggBucket element;
      element.states.resize(1);
      entries_.append(key, element);
    }
  }
  AggBucket header = entries_.at(key, 0).value;
  if (retract && header.live_rows <= 1) {
    std::optional<Row> current = entry_result_(key);
    emit_delete_(std::move(header.prior_row), current ? *current : Row(), out);
    drop_group_(key, false);
    return;
  }
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    if (values_active_ && splits_aggregate_values(aggs_[i])) {
      update_value_cells_(key, i, row, retract);
      continue;
    }
    AggBucket element = entries_.at(key, 1 + i).value;
    if (element.states.size() != 1) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
    if (retract) {
      retract_agg(element.states[0], aggs_[i], row);
    } else {
      update_agg(element.states[0], aggs_[i], row);
    }
    entries_.put(key, 1 + i, element);
  }
  header.live_rows += retract ? -1 : (header.live_rows < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
  ttl_.touch(key);
  if (emit) {
    std::optional<Row> result = entry_result_(key);
    const auto kind = row.find(kRowKindColumn);
    emit_result_(header.prior_row, std::move(*result), kind != row.end() && kind->second.is<std::string>(), out);
  }
  entries_.put(key, 0, header);
}

void AggregateRowOp::update_value_cells_(const std::string& key, std::size_t agg, const Row& row, bool retract) {
  const AggSpec& spec = aggs_[agg];
  const JsonValue& cell = *operators::row_cell(row, spec.input);
  if (cell.kind() == JsonValue::null_kind) return;
  if (spec.kind == AggFn::percentile && !cell.is<double>() && !cell.is<std::int64_t>()) return;
  const std::uint64_t n = values_.size(key);
  if (spec.kind == AggFn::array_agg) {
    if (!retract) {
      values_.append(key, ValueCount{agg, std::string(), cell, 1});
      return;
    }
    const std::string text = cell.serialize();
    for (std::uint64_t j = 0; j < n; ++j) {
      const auto e = values_.at(key, j);
      if (e.value.agg_index == agg && e.value.value.serialize() == text) {
        values_.erase(key, j);
        return;
      }
    }
    return;
  }
  ValueCount candidate{agg, std::string(), JsonValue(), 1};
  if (is_text_agg(spec)) {
    candidate.key = agg_value_key(cell, spec);
  } else {
    candidate.value = cell;
  }
  const bool ordered = ordered_values_(spec);
  std::uint64_t j = 0;
  for (; j < n; ++j) {
    auto e = values_.at(key, j);
    const bool before = value_less_(e.value, candidate);
    const bool after = value_less_(candidate, e.value);
    if (!before && !after) {
      ValueCount& found = e.value;
      if (retract) {
        if (found.count <= 1) {
          values_.erase(key, j);
          return;
        }
        --found.count;
      } else {
        if (found.count == std::numeric_limits<std::int64_t>::max()) throw_multiplicity_overflow();
        ++found.count;
      }
      values_.put(key, j, found);
      return;
    }
    if (ordered && e.value.agg_index == agg && after) break;
  }
  if (retract) return;
  if (ordered && j < n) {
    values_.insert(key, j, candidate);
  } else {
    values_.append(key, candidate);
  }
}

std::optional<Row> AggregateRowOp::entry_result_(std::string_view key) const {
  const std::uint64_t n = entries_.size(key);
  if (n == 0) return std::nullopt;
  const auto header = entries_.at(key, 0);
  Row row = header.value.key_row;
  // The value cells of every splitting aggregate, in list order, read once.
  struct Cells {
    JsonValue::Array array;
    std::set<std::string, std::less<>> seen;
    std::string text;
    bool any = false;
    std::int64_t distinct = 0;
    std::vector<std::pair<double, std::int64_t>> numbers;
    std::optional<JsonValue> extreme;
  };
  std::vector<Cells> cells(aggs_.size());
  if (values_active_ && splits_any_) {
    const std::uint64_t m = values_.size(key);
    for (std::uint64_t j = 0; j < m; ++j) {
      auto e = values_.at(key, j);
      ValueCount& v = e.value;
      if (v.agg_index >= aggs_.size()) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
      const AggSpec& spec = aggs_[v.agg_index];
      Cells& c = cells[v.agg_index];
      switch (spec.kind) {
        case AggFn::array_agg:
          if (!spec.distinct || c.seen.insert(v.value.serialize()).second) c.array.push_back(std::move(v.value));
          break;
        case AggFn::string_agg:
          for (std::int64_t k = 0; k < (spec.distinct ? 1 : v.count); ++k) {
            if (c.any) c.text += spec.separator;
            c.text += v.key;
            c.any = true;
          }
          break;
        case AggFn::percentile: c.numbers.emplace_back(percentile_number(v.value), v.count); break;
        case AggFn::count: ++c.distinct; break;
        default:
          if (!c.extreme) {
            c.extreme = std::move(v.value);
          } else if (spec.kind == AggFn::min ? JsonValueLess{}(v.value, *c.extreme)
                                             : JsonValueLess{}(*c.extreme, v.value)) {
            c.extreme = std::move(v.value);
          }
          break;
      }
    }
  }
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const AggSpec& spec = aggs_[i];
    if (!(values_active_ && splits_aggregate_values(spec))) {
      const auto element = entries_.at(key, 1 + i);
      if (element.value.states.size() != 1) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
      row[spec.name] = finalize_agg(element.value.states[0], spec);
      continue;
    }
    Cells& c = cells[i];
    JsonValue out;
    switch (spec.kind) {
      case AggFn::array_agg:
        if (!c.array.empty()) out = JsonValue(std::move(c.array));
        break;
      case AggFn::string_agg:
        if (c.any) out = JsonValue(std::move(c.text));
        break;
      case AggFn::count: out = JsonValue(c.distinct); break;
      case AggFn::percentile: {
        std::uint64_t total = 0;
        for (const auto& [value, count] : c.numbers) {
          if (__builtin_add_overflow(total, static_cast<std::uint64_t>(count), &total)) {
            throw_multiplicity_overflow();
          }
        }
        if (total == 0) break;
        const double p = spec.percentile * static_cast<double>(total - 1);
        const double lo = std::floor(p), hi = std::ceil(p);
        std::optional<double> lower, upper;
        std::uint64_t before = 0;
        for (const auto& [value, count] : c.numbers) {
          const double reach = static_cast<double>(before + static_cast<std::uint64_t>(count));
          if (!lower && reach > lo) lower = value;
          if (!upper && reach > hi) upper = value;
          before += static_cast<std::uint64_t>(count);
        }
        out = JsonValue(std::fma(*upper - *lower, p - lo, *lower));
        break;
      }
      default:
        if (c.extreme) out = std::move(*c.extreme);
        break;
    }
    row[spec.name] = std::move(out);
  }
  return row;
}

void AggregateRowOp::migrate_values_(const std::string& key, std::size_t agg, AggState& state) {
  if (!state.has_extras()) return;
  AggStateExtras& x = state.extras();
  const AggSpec& spec = aggs_[agg];
  switch (spec.kind) {
    case AggFn::count:
    case AggFn::string_agg:
      for (const auto& [text, count] : x.value_keys) values_.append(key, ValueCount{agg, text, JsonValue(), count});
      x.value_keys.clear();
      break;
    case AggFn::array_agg:
      for (JsonValue& v : x.array_values) values_.append(key, ValueCount{agg, std::string(), std::move(v), 1});
      x.array_values.clear();
      break;
    case AggFn::percentile: {
      std::vector<double> sorted = x.percentile_values;
      std::sort(sorted.begin(), sorted.end(),
                [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
      for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && (sorted[j] == sorted[i] || (std::isnan(sorted[j]) && std::isnan(sorted[i])))) ++j;
        values_.append(key, ValueCount{agg, std::string(), JsonValue(sorted[i]), static_cast<std::int64_t>(j - i)});
        i = j;
      }
      x.percentile_values.clear();
      break;
    }
    default:
      for (const auto& [value, count] : x.json_values) values_.append(key, ValueCount{agg, std::string(), value, count});
      x.json_values.clear();
      break;
  }
}

// --- State ---------------------------------------------------------------------

AggregateRowOp::Slot AggregateRowOp::keyed_state_() const {
  return ctx_->keyed_state<std::string, std::string>(kSlot, string_codec(), string_codec());
}

StateTtlTracker::DeadlineSlot AggregateRowOp::deadline_state_() const {
  return StateTtlTracker::deadline_slot(*ctx_, kTtlSlot);
}

std::optional<AggBucket> AggregateRowOp::decode_stored_(const std::string& key, std::string_view bytes) const {
  auto bucket = decode_bucket(as_bytes(bytes));
  if (!bucket || bucket->states.size() != aggs_.size()) {
    throw std::runtime_error(sql_ops::damaged_state_text(kSlot, key));
  }
  // A min or max stored with its values (by a run that took retractions)
  // restores as its extreme when this run takes none.
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const AggSpec& spec = aggs_[i];
    AggStateExtras* x = bucket->states[i].held_extras();
    if (spec.retractable || (spec.kind != AggFn::min && spec.kind != AggFn::max) || x == nullptr ||
        x->json_values.empty()) {
      continue;
    }
    AggState& state = bucket->states[i];
    (spec.kind == AggFn::min ? state.min : state.max) =
        spec.kind == AggFn::min ? x->json_values.begin()->first : x->json_values.rbegin()->first;
    state.has_minmax = true;
    x->json_values.clear();
  }
  return bucket;
}

void AggregateRowOp::open() {
  RuntimeContext* ctx = ctx_;
  std::shared_ptr<MemoryBudget> budget = ctx != nullptr ? ctx->memory_budget : nullptr;
  ttl_.bind(budget);
  if (!account_.bound() && budget) account_.bind(budget);
  StateBackend* backend = ctx != nullptr ? ctx->state_backend : nullptr;

  async_state_ = async_requested_ || (backend != nullptr && backend->supports_async_get());
  use_keyed_state_ = !async_state_ && backend != nullptr;
  mode_ = async_state_ ? Mode::async : Mode::in_memory;
  if (!async_state_ && ctx != nullptr) {
    // A job never chooses where spill stores go: the worker's setting does.
    if (entries_.bind(ctx, kEntries, agg_bucket_codec(), aggregate_bucket_retained_bytes, std::string(), false)) {
      mode_ = Mode::partitioned;
      if (splits_any_) {
        values_active_ = values_.bind(ctx, kValues, value_count_codec_(), value_count_bytes, std::string(), false);
        if (values_active_ && values_.restored_layout() && !entries_.restored_layout()) {
          throw std::runtime_error("SQL_SPILL_ERROR: aggregate value format has no entry metadata");
        }
      }
    }
  }

  if (use_keyed_state_ && groups_.empty() && !(mode_ == Mode::partitioned && entries_.restored_layout())) {
    sql_ops::strict_scan(keyed_state_(), [&](const std::string& key, const std::string& bytes) {
      AggBucket bucket = *decode_stored_(key, bytes);
      if (mode_ == Mode::partitioned) {
        AggBucket header;
        header.key_row = std::move(bucket.key_row);
        header.prior_row = std::move(bucket.prior_row);
        header.live_rows = bucket.live_rows;
        entries_.append(key, header);
        for (std::size_t i = 0; i < aggs_.size(); ++i) {
          AggBucket element;
          element.states.push_back(std::move(bucket.states[i]));
          if (values_active_ && splits_aggregate_values(aggs_[i])) migrate_values_(key, i, element.states[0]);
          entries_.append(key, element);
        }
      } else {
        groups_.insert_or_assign(key, std::move(bucket));
        account_or_spill_(key);
      }
    });
  }
  if (mode_ == Mode::partitioned && entries_.restored_layout() && values_active_ && !values_.restored_layout()) {
    std::vector<std::string> keys;
    entries_.groups([&](const std::string& group, std::uint64_t) { keys.push_back(group); });
    for (const std::string& key : keys) {
      for (std::size_t i = 0; i < aggs_.size(); ++i) {
        if (!splits_aggregate_values(aggs_[i])) continue;
        AggBucket element = entries_.at(key, 1 + i).value;
        if (element.states.size() != 1) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
        migrate_values_(key, i, element.states[0]);
        entries_.put(key, 1 + i, element);
      }
    }
  }
  if (ttl_.on() && backend != nullptr) {
    ttl_.restore(deadline_state_());
    // Groups restored without a deadline get one at the next watermark.
    if (mode_ == Mode::partitioned) {
      entries_.groups([&](const std::string& group, std::uint64_t) { ttl_.track_restored(group); });
    } else if (mode_ == Mode::in_memory) {
      for (const auto& [key, bucket] : groups_) ttl_.track_restored(key);
    } else {
      sql_ops::strict_scan(keyed_state_(), [&](const std::string& key, const std::string&) { ttl_.track_restored(key); });
    }
  }

  // Only a changelog kinds every row it emits, and only memory keeps each
  // group's prior row to write over.
  columnar_.reset();
  if (emit_changelog_ && mode_ == Mode::in_memory && !columnar_columns_.empty()) {
    columnar_cells_.emplace(columnar_columns_);
    if (columnar_cells_->kind_column() >= 0) columnar_.emplace(columnar_columns_);
  }

  typed_changelog_ = columnar_.has_value();
  for (const AggSpec& spec : aggs_) {
    const bool plain = spec.kind == AggFn::count || spec.kind == AggFn::sum || spec.kind == AggFn::avg ||
                       ((spec.kind == AggFn::min || spec.kind == AggFn::max) && !spec.retractable);
    if (spec.is_udaf || spec.distinct || !plain) typed_changelog_ = false;
  }
  compact_on_ = typed_changelog_ && mode_ == Mode::in_memory && !account_.bound();
  compact_offsets_.clear();
  compact_width_ = 0;
  for (const AggSpec& spec : aggs_) {
    compact_offsets_.push_back(static_cast<std::uint32_t>(compact_width_));
    compact_width_ += spec.kind == AggFn::count ? 1 : (spec.kind == AggFn::sum || spec.kind == AggFn::avg ? 3 : 2);
  }
  compact_on_ = compact_on_ && compact_width_ > 0;
  append_fast_path_ = !emit_changelog_;
  for (const AggSpec& spec : aggs_) {
    const bool simple = spec.kind == AggFn::count || spec.kind == AggFn::sum || spec.kind == AggFn::avg ||
                        is_variance_fn(spec.fn) || ((spec.kind == AggFn::min || spec.kind == AggFn::max) && !spec.retractable);
    if (spec.is_udaf || spec.distinct || !simple) append_fast_path_ = false;
  }
  register_endpoints_();
}

void AggregateRowOp::register_endpoints_() {
  if (async_state_ || ctx_ == nullptr || ctx_->queryable_state_prefix.empty() || !serving_name_.empty()) return;
  const std::string name = queryable_state::compose_subtask_slot(
      ctx_->queryable_state_prefix, static_cast<std::uint32_t>(ctx_->subtask_index), kSlot);
  auto& registry = queryable_state::Registry::global();
  try {
    registry.register_json_slot(name, [this](const std::string& key) { return serve_lookup(key); }, this);
  } catch (const std::runtime_error& e) {
    // Names are the job's own: only another GROUP BY of this job chained
    // into the same subtask composes this one. That one serves it; a valid
    // query must not fail for it.
    log::warn("sql.queryable_state", std::string(e.what()) + "; this GROUP BY of the job is not served");
    return;
  }
  try {
    registry.register_json_scan(name, [this](std::size_t limit) { return serve_scan(limit); }, this);
  } catch (...) {
    registry.unregister_json_slot(name, this);
    throw;
  }
  serving_name_ = name;
}

void AggregateRowOp::close() {
  if (!serving_name_.empty()) {
    auto& registry = queryable_state::Registry::global();
    registry.unregister_json_slot(serving_name_, this);
    registry.unregister_json_scan(serving_name_, this);
    serving_name_.clear();
  }
  // Freeing a million groups block by block takes longer than the rest of
  // the end: the groups go to be freed after the subtask's end is reported.
  if (context() == nullptr || groups_.empty()) return;
  struct Closed {
    Groups groups;
    KeyPlaces places;
    std::vector<std::string> dirty;
  };
  auto closed = std::make_shared<Closed>();
  {
    std::lock_guard lock(mutex_);
    closed->groups = std::move(groups_);
    closed->places = std::move(key_places_);
    closed->dirty = std::move(dirty_);
    groups_.clear();
    key_places_ = KeyPlaces{};
    dirty_.clear();
    int_places_.clear();
    touched_buckets_.clear();
  }
  context()->release_later(std::move(closed));
}

// --- Rows ----------------------------------------------------------------------

void AggregateRowOp::process(const Input& element, Output& out) {
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  process_rows_(element.batch(), out);
}

void AggregateRowOp::process_rows_(const Batch<Row>& batch, Output& out) {
  const auto& records = batch.rows();
  if (ttl_.on() && ttl_.event_time()) {
    for (const auto& record : records) {
      if (record.event_time) ttl_.observe_event_time(*record.event_time);
    }
  }
  Batch<Row> output;
  if (async_state_) {
    Slot slot = keyed_state_();
    for (const auto& record : records) {
      const std::string key(group_key_scratch_(record.value));
      fold_keyed_(slot, key, slot.get(key), record.value, output);
    }
  } else {
    std::lock_guard lock(mutex_);
    for (const auto& record : records) handle_record_inmem_(record.value, output);
  }
  flush_(output, out);
}

void AggregateRowOp::fold_keyed_(Slot& slot, const std::string& key, const std::optional<std::string>& stored,
                                 const Row& row, Batch<Row>& out) {
  const bool retract = retracts_(row);
  std::optional<AggBucket> bucket;
  if (stored) bucket = decode_stored_(key, *stored);
  if (!bucket) {
    if (retract) return;
    bucket = init_bucket_(row);
  }
  if (retract && bucket->live_rows <= 1) {
    emit_delete_(std::move(bucket->prior_row), result_of_(*bucket), out);
    drop_group_(key, false);
    return;
  }
  fold_into_(*bucket, row, retract, out);
  Bytes bytes;
  encode_bucket_into(*bucket, bucket->states, bytes);
  slot.put(key, as_text(bytes));
  ttl_.touch(key);
}

void AggregateRowOp::process_async(const Input& element, Output& out, AsyncExecutionController& controller) {
  if (element.kind() != Input::kData) return;
  controller_ = &controller;
  const auto& records = element.batch().rows();
  if (ttl_.on() && ttl_.event_time()) {
    for (const auto& record : records) {
      if (record.event_time) ttl_.observe_event_time(*record.event_time);
    }
  }
  const Slot slot = keyed_state_();
  for (const auto& record : records) {
    std::string key(group_key_scratch_(record.value));
    const bool accepted = controller.submit_with_retry(
        key, [this, slot, row = record.value, key, out = &out] { return fold_async_(slot, row, key, out); });
    if (!accepted) return;  // the stage is stopping
  }
}

async::Task<void> AggregateRowOp::fold_async_(Slot slot, Row row, std::string key, Output* out) {
  std::optional<std::string> stored = co_await slot.get_async(key);
  Batch<Row> output;
  fold_keyed_(slot, key, stored, row, output);
  if (!output.records.empty()) out->emit_data(std::move(output));
}

// --- Columnar input ------------------------------------------------------------

bool AggregateRowOp::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData || !element.batch().is_columnar()) return false;
  const columnar::RecordBatch& rb = *element.batch().arrow;
  if (ttl_.on() && ttl_.event_time()) {
    const int index = rb.schema()->GetFieldIndex("event_time");
    if (index >= 0 && rb.column(index)->type_id() == columnar::Type::INT64) {
      const columnar::Array& times = *rb.column(index);
      const std::int64_t* values = times.data()->GetValues<std::int64_t>(1);
      for (std::int64_t i = 0; i < rb.num_rows(); ++i) {
        if (!times.IsNull(i)) ttl_.observe_event_time(values[i]);
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::partitioned) return process_partitioned_columnar_(rb, out);
  if (append_fast_path_ && rb.schema()->GetFieldIndex(std::string(kRowKindColumn)) < 0 &&
      aggs_vectorisable(aggs_, rb)) {
    process_vectorised_(rb, out);
    return true;
  }
  if (typed_changelog_ && columnar_ && process_typed_changelog_(rb, out)) return true;
  return process_projected_(rb, out);
}

AggregateRowOp::RowsByGroup AggregateRowOp::rows_by_group_(const std::vector<Row>& rows) {
  RowsByGroup by_group;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string_view key = group_key_scratch_(rows[r]);
    auto it = by_group.find(key);
    if (it == by_group.end()) it = by_group.emplace(std::string(key), std::vector<std::size_t>()).first;
    it.value().push_back(r);
  }
  return by_group;
}

bool AggregateRowOp::process_partitioned_columnar_(const columnar::RecordBatch& rb, Output& out) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(rb.num_rows()));
  bool any_retraction = false;
  for (std::int64_t i = 0; i < rb.num_rows(); ++i) {
    rows.push_back(read_spill_input_row(rb, i, input_columns_));
    any_retraction = any_retraction || is_retraction(rows.back());
  }
  Batch<Row> output;
  if (!append_fast_path_ || any_retraction) {
    for (const Row& row : rows) {
      handle_entry_record_(row, output, true);
      if (output.records.size() >= kPartitionedFlush) {
        out.emit_data(std::move(output));
        output = Batch<Row>();
      }
    }
  } else {
    // Each group folds all its rows of the batch, then emits once.
    const auto by_group = rows_by_group_(rows);
    for (const auto& [key, members] : by_group) {
      for (std::size_t m = 0; m < members.size(); ++m) {
        handle_entry_record_(rows[members[m]], output, m + 1 == members.size());
      }
    }
  }
  if (!output.records.empty()) out.emit_data(std::move(output));
  return true;
}

std::size_t AggregateRowOp::touch_(std::size_t group) {
  if (touches_.size() < groups_.size()) {
    reserve_huge(touches_, groups_.size());
    touches_.resize(groups_.size());
  }
  Touch& touch = touches_[group];
  if (touch.epoch != batch_epoch_) {
    touch.epoch = batch_epoch_;
    touch.slot = touched_.size();
    touched_.push_back(group);
  }
  return touch.slot;
}

// With thousands of groups a batch's groups are mostly out of cache: while
// the t-th is folded, the bucket eight ahead, the states of the one four
// ahead and their key cells and exact sums two ahead are loaded.
void AggregateRowOp::prefetch_touched_(std::size_t t) {
  if (t == 0) {
    touched_buckets_.clear();
    for (const std::size_t group : touched_) touched_buckets_.push_back(&groups_.values_container()[group].second);
  }
  const auto bucket_at = [this](std::size_t u) -> const AggBucket* {
    return u < touched_buckets_.size() ? touched_buckets_[u] : nullptr;
  };
  if (const AggBucket* b = bucket_at(t + 8)) {
    __builtin_prefetch(b);
    __builtin_prefetch(reinterpret_cast<const char*>(b) + sizeof(AggBucket) - 1);
  }
  if (const AggBucket* b = bucket_at(t + 4)) {
    // Every line the states reach, the first one partly.
    const auto begin = reinterpret_cast<std::uintptr_t>(
        b->compact != 0 ? static_cast<const void*>(compact_words_.data() + std::size_t(b->compact - 1) * compact_width_)
                        : static_cast<const void*>(b->states.data()));
    const std::uintptr_t end =
        begin + (b->compact != 0 ? compact_width_ * sizeof(std::int64_t) : b->states.size() * sizeof(AggState));
    for (std::uintptr_t line = begin & ~std::uintptr_t{63}; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  if (const AggBucket* b = bucket_at(t + 2)) {
    if (!b->key_row.empty()) __builtin_prefetch(&*b->key_row.begin());
    for (const AggState& state : b->states) {
      if (!state.has_extras()) continue;
      // The exact sum may straddle two lines.
      const char* sum = reinterpret_cast<const char*>(&state.extras_read().dec_sum);
      __builtin_prefetch(sum);
      __builtin_prefetch(sum + sizeof(config::Decimal) - 1);
    }
  }
}

// Turns each row's group in row_slot_ into its place among the touched
// groups, the entries of groups a few rows ahead fetched first.
void AggregateRowOp::touch_rows_(std::int64_t n) {
  if (touches_.size() < groups_.size()) {
    reserve_huge(touches_, groups_.size());
    touches_.resize(groups_.size());
  }
  for (std::int64_t r = 0; r < n; ++r) {
    const auto u = static_cast<std::size_t>(r);
    if (r + 8 < n) __builtin_prefetch(&touches_[row_slot_[u + 8]]);
    row_slot_[u] = static_cast<std::uint32_t>(touch_(row_slot_[u]));
  }
}

void AggregateRowOp::process_vectorised_(const columnar::RecordBatch& rb, Output& out) {
  const std::vector<VecKeyColumn> keys = resolve_key_columns(rb, group_keys_);
  ++batch_epoch_;
  touched_.clear();
  // One int64 key column: a group already met is found by the value alone.
  const columnar::Array* int_keys = nullptr;
  if (keys.size() == 1 && keys[0].index >= 0 && keys[0].type->id() == columnar::Type::INT64 &&
      rb.column(keys[0].index)->type_id() == columnar::Type::INT64 && groups_.size() < 0xFFFFFFF0U) {
    int_keys = rb.column(keys[0].index).get();
  }
  // Each row's group by its place in groups_.
  const std::int64_t n = rb.num_rows();
  row_slot_.resize(static_cast<std::size_t>(n));
  const std::int64_t* int_values = int_keys != nullptr ? int_keys->data()->GetValues<std::int64_t>(1) : nullptr;
  const bool int_nulls = int_keys != nullptr && int_keys->null_count() > 0;
  for (std::int64_t r = 0; r < n; ++r) {
    std::uint32_t* place = nullptr;
    if (int_values != nullptr && (!int_nulls || !int_keys->IsNull(r))) {
      // With many groups the index is mostly out of cache: ask for a later row's slot.
      if (r + 16 < n) int_places_.prefetch(int_values[r + 16]);
      bool added = false;
      place = &int_places_.find_or_add(int_values[r], added);
      if (!added) {
        row_slot_[static_cast<std::size_t>(r)] = *place - 1;
        continue;
      }
    }
    const std::string_view key = columnar_group_key_into(rb, keys, r, key_scratch_);
    auto it = groups_.find(key);
    if (place != nullptr) *place = static_cast<std::uint32_t>(it == groups_.end() ? groups_.size() : it - groups_.begin()) + 1;
    if (it == groups_.end()) {
      AggBucket bucket;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].index < 0) continue;
        bucket.key_row[group_key_outputs_[k]] =
            row_columnar_detail::read_cell(*keys[k].type, *rb.column(keys[k].index), r);
      }
      bucket.states.resize(aggs_.size());
      it = groups_.emplace(std::string(key), std::move(bucket)).first;
    }
    row_slot_[static_cast<std::size_t>(r)] = static_cast<std::uint32_t>(it - groups_.begin());
  }
  // Groups in the order of their first row.
  touch_rows_(n);
  // The rows of each group in batch order, side by side (a counting sort).
  member_start_.assign(touched_.size() + 1, 0);
  for (std::int64_t r = 0; r < n; ++r) ++member_start_[row_slot_[static_cast<std::size_t>(r)] + 1];
  for (std::size_t t = 0; t < touched_.size(); ++t) member_start_[t + 1] += member_start_[t];
  member_rows_.resize(static_cast<std::size_t>(n));
  member_fill_.assign(member_start_.begin(), member_start_.end() - 1);
  for (std::int64_t r = 0; r < n; ++r) member_rows_[member_fill_[row_slot_[static_cast<std::size_t>(r)]]++] = r;
  const std::vector<VecAggCol> columns = resolve_vec_agg_cols(aggs_, rb);
  Batch<Row> output;
  output.records.reserve(touched_.size());
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    prefetch_touched_(t);
    auto it = groups_.nth(touched_[t]);
    AggBucket& bucket = it.value();
    general_(bucket);
    settle_prior_(bucket);
    const std::span<const std::int64_t> rows(member_rows_.data() + member_start_[t], member_start_[t + 1] - member_start_[t]);
    vectorised_fold_slice(aggs_, columns, rows, bucket.states);
    bucket.live_rows += static_cast<std::int64_t>(rows.size());
    emit_group_(bucket, false, output);
    mark_dirty_(it->first, &bucket);
  }
  flush_(output, out);
}

// --- The typed changelog ------------------------------------------------------

namespace {

std::uint64_t typed_key_hash(std::string_view key) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, key.data() + i, key.size() - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

std::int64_t integer_at(const VecAggCol& c, std::int64_t r) {
  return c.int64_values != nullptr ? c.int64_values[r] : std::int64_t{c.int32_values[r]};
}

}  // namespace

// Appends the key bytes of a typed changelog row: per key column a tag and
// the integer, or the text's length and bytes.
void AggregateRowOp::typed_key_into_(std::string& out, const TypedPlan& plan, std::int64_t r) {
  for (std::size_t k = 0; k < plan.arrays.size(); ++k) {
    if (plan.nulls[k] && plan.arrays[k]->IsNull(r)) {
      out += '\0';
      continue;
    }
    if (const columnar::BinaryArray* text = plan.texts[k]) {
      const std::string_view v = text->GetView(r);
      const auto n = static_cast<std::uint32_t>(v.size());
      out += '\2';
      out.append(reinterpret_cast<const char*>(&n), sizeof n);
      out.append(v);
      continue;
    }
    const std::int64_t v = plan.integers[k][r];
    out += '\1';
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
}

std::uint32_t* AggregateRowOp::KeyPlaces::find_or_add(std::uint64_t hash, std::string_view key, bool& added) {
  if (2 * (used + 1) > slots.size()) {
    std::vector<Slot> old = std::move(slots);
    const std::size_t size = std::max<std::size_t>(64, 2 * old.size());
    slots = {};
    reserve_huge(slots, size);
    slots.resize(size);
    for (const Slot& slot : old) {
      if (slot.place == 0) continue;
      std::size_t j = slot.hash & (size - 1);
      while (slots[j].place != 0) j = (j + 1) & (size - 1);
      slots[j] = slot;
    }
  }
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (slot.place == 0) {
      slot.hash = hash;
      slot.key_begin = bytes.size();
      slot.key_size = static_cast<std::uint32_t>(key.size());
      bytes.append(key);
      ++used;
      added = true;
      return &slot.place;
    }
    if (slot.hash == hash && std::string_view(bytes.data() + slot.key_begin, slot.key_size) == key) {
      added = false;
      return &slot.place;
    }
  }
}

void AggregateRowOp::KeyPlaces::prefetch(std::uint64_t hash) const {
  if (slots.empty()) return;
  const Slot* slot = &slots[hash & (slots.size() - 1)];
  __builtin_prefetch(slot);
  __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);
}

void AggregateRowOp::KeyPlaces::prefetch_key(std::uint64_t hash) const {
  if (slots.empty()) return;
  const Slot& slot = slots[hash & (slots.size() - 1)];
  if (slot.place == 0 || slot.hash != hash) return;
  const char* key = bytes.data() + slot.key_begin;
  __builtin_prefetch(key);
  __builtin_prefetch(key + slot.key_size - 1);
}

void AggregateRowOp::KeyPlaces::clear() {
  slots.clear();
  bytes.clear();
  used = 0;
}

std::optional<AggregateRowOp::TypedPlan> AggregateRowOp::typed_plan_for_(const columnar::RecordBatch& rb) const {
  const columnar::Schema& schema = *rb.schema();
  if (schema.GetFieldIndex(std::string(kRowKindColumn)) >= 0 || !aggs_vectorisable(aggs_, rb)) return std::nullopt;
  for (const AggSpec& spec : aggs_) {
    if (spec.kind == AggFn::count) continue;
    const columnar::Type::type t = schema.field(schema.GetFieldIndex(spec.input_column))->type()->id();
    if (t != columnar::Type::INT64 && t != columnar::Type::INT32) return std::nullopt;
  }
  TypedPlan plan;
  for (const std::string& key : group_keys_) {
    const int index = schema.GetFieldIndex(key);
    if (index < 0) return std::nullopt;
    const columnar::Type::type t = schema.field(index)->type()->id();
    const columnar::Array& array = *rb.column(index);
    if (array.type_id() != t) return std::nullopt;
    if (t == columnar::Type::STRING) {
      plan.texts.push_back(dynamic_cast<const columnar::BinaryArray*>(&array));
      if (plan.texts.back() == nullptr) return std::nullopt;
    } else if (t == columnar::Type::INT64) {
      plan.texts.push_back(nullptr);
    } else {
      return std::nullopt;
    }
    plan.key_index.push_back(index);
  }
  // Each result cell in exactly one column of its type, as append_columnar_
  // asks of a row.
  std::size_t cells = result_order_.size();
  std::vector<char> used_keys(group_keys_.size(), 0), used_aggs(result_order_.size(), 0);
  for (std::size_t k = 0; k < group_key_outputs_.size(); ++k) {
    bool shadowed = false;
    for (const std::size_t i : result_order_) shadowed = shadowed || aggs_[i].name == group_key_outputs_[k];
    for (std::size_t e = 0; e < k; ++e) shadowed = shadowed || group_key_outputs_[e] == group_key_outputs_[k];
    if (shadowed) {
      used_keys[k] = 1;
    } else {
      ++cells;
    }
  }
  std::size_t found = 0;
  for (std::size_t c = 0; c < columnar_columns_.size(); ++c) {
    if (static_cast<int>(c) == columnar_cells_->kind_column()) {
      if (columnar_->type(c).id() != columnar::Type::STRING) return std::nullopt;
      plan.sources.emplace_back(-1, -1);
      continue;
    }
    const columnar::Type::type type = columnar_->type(c).id();
    int source_key = -1, source_agg = -1;
    for (std::size_t t = 0; t < result_order_.size(); ++t) {
      if (aggs_[result_order_[t]].name == columnar_cells_->name(c)) source_agg = static_cast<int>(result_order_[t]);
      if (source_agg >= 0 && !used_aggs[t]) {
        used_aggs[t] = 1;
        break;
      }
      if (source_agg >= 0) return std::nullopt;
    }
    if (source_agg >= 0) {
      const bool real = aggs_[static_cast<std::size_t>(source_agg)].kind == AggFn::avg;
      if (type != (real ? columnar::Type::DOUBLE : columnar::Type::INT64)) return std::nullopt;
    } else {
      for (std::size_t k = 0; k < group_key_outputs_.size() && source_key < 0; ++k) {
        if (group_key_outputs_[k] == columnar_cells_->name(c) && !used_keys[k]) source_key = static_cast<int>(k);
      }
      if (source_key < 0) return std::nullopt;
      used_keys[static_cast<std::size_t>(source_key)] = 1;
      const columnar::Type::type input = rb.column(plan.key_index[static_cast<std::size_t>(source_key)])->type_id();
      if (type != input) return std::nullopt;
    }
    plan.sources.emplace_back(source_key, source_agg);
    ++found;
  }
  if (found != cells) return std::nullopt;
  for (const auto& [key, agg] : plan.sources) {
    if (key >= 0) {
      plan.outs.push_back(plan.texts[static_cast<std::size_t>(key)] != nullptr ? TypedPlan::Out::key_text
                                                                               : TypedPlan::Out::key_integer);
    } else if (agg >= 0) {
      plan.outs.push_back(aggs_[static_cast<std::size_t>(agg)].kind == AggFn::avg ? TypedPlan::Out::real
                                                                                  : TypedPlan::Out::integer);
    } else {
      plan.outs.push_back(TypedPlan::Out::kind);
    }
  }
  plan.keys = resolve_key_columns(rb, group_keys_);
  for (const AggSpec& spec : aggs_) {
    plan.agg_index.push_back(spec.input_column.empty() ? -1 : schema.GetFieldIndex(spec.input_column));
  }
  return plan;
}

// The fields the row kernels keep for these functions, read from a state;
// false for a state the typed fold does not continue exactly as they would
// (a sum or mean that holds a decimal, a double or more than 100 bits, an
// extreme that is no integer).
bool AggregateRowOp::typed_acc_of_(const AggState& s, const AggSpec& spec, TypedAcc& acc) {
  acc = TypedAcc{};
  acc.count = s.count;
  acc.sum = s.sum;
  switch (spec.kind) {
    case AggFn::count: return true;
    case AggFn::sum:
    case AggFn::avg: {
      if (spec.kind == AggFn::sum && s.count > 0 && !s.has_dec_sum) return false;
      if (!s.has_dec_sum) return true;
      const config::Decimal& d = s.extras_read().dec_sum;
      if (!s.dec_sum_exact || s.saw_decimal || d.scale != 0) return false;
      acc.exact = agg_detail::int128_of(d.value);
      constexpr __int128 kReach = __int128(1) << 100;
      return acc.exact < kReach && acc.exact > -kReach;
    }
    default: {
      if (!s.has_minmax) return true;
      const JsonValue& v = spec.kind == AggFn::min ? s.min : s.max;
      if (!v.is<std::int64_t>()) return false;
      acc.extreme = v.get<std::int64_t>();
      acc.has_extreme = true;
      return true;
    }
  }
}

// The state the row kernels leave after the rows the accumulator took.
void AggregateRowOp::typed_state_of_(const TypedAcc& acc, const AggSpec& spec, AggState& s) {
  switch (spec.kind) {
    case AggFn::count: s.count = acc.count; return;
    case AggFn::sum:
    case AggFn::avg:
      if (acc.count == s.count) return;  // no value among them
      s.count = acc.count;
      s.sum = acc.sum;
      s.extras().dec_sum = config::Decimal{agg_detail::decimal128_of(acc.exact), 0};
      s.has_dec_sum = true;
      return;
    default:
      if (!acc.has_extreme) return;
      (spec.kind == AggFn::min ? s.min : s.max) = JsonValue(acc.extreme);
      s.has_minmax = true;
      return;
  }
}

bool AggregateRowOp::typed_cell_of_(const TypedAcc& acc, const AggSpec& spec, TypedCell& cell) {
  cell = TypedCell{};
  switch (spec.kind) {
    case AggFn::count:
      cell.kind = 1;
      cell.integer = acc.count;
      return true;
    case AggFn::avg:
      if (acc.count == 0) return true;
      cell.kind = 2;
      cell.real = acc.sum / static_cast<double>(acc.count);
      return true;
    case AggFn::sum:
      if (acc.count == 0) return true;
      if (acc.exact > std::numeric_limits<std::int64_t>::max() || acc.exact < std::numeric_limits<std::int64_t>::min()) {
        return false;
      }
      cell.kind = 1;
      cell.integer = static_cast<std::int64_t>(acc.exact);
      return true;
    default:
      if (!acc.has_extreme) return true;
      cell.kind = 1;
      cell.integer = acc.extreme;
      return true;
  }
}

// --- Compact states ------------------------------------------------------------

void AggregateRowOp::compact_load_(std::uint32_t compact, TypedAcc* accs) const {
  const std::int64_t* block = compact_words_.data() + std::size_t(compact - 1) * compact_width_;
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const std::int64_t* w = block + compact_offsets_[j];
    TypedAcc& acc = accs[j];
    acc = TypedAcc{};
    switch (aggs_[j].kind) {
      case AggFn::count: acc.count = w[0]; break;
      case AggFn::sum:
      case AggFn::avg:
        acc.count = w[0];
        acc.exact = w[1];
        acc.sum = std::bit_cast<double>(w[2]);
        break;
      default:
        acc.extreme = w[0];
        acc.has_extreme = w[1] != 0;
        break;
    }
  }
}

bool AggregateRowOp::compact_store_(std::uint32_t compact, const TypedAcc* accs) {
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    if (accs[j].exact > std::numeric_limits<std::int64_t>::max() ||
        accs[j].exact < std::numeric_limits<std::int64_t>::min()) {
      return false;
    }
  }
  std::int64_t* block = compact_words_.data() + std::size_t(compact - 1) * compact_width_;
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    std::int64_t* w = block + compact_offsets_[j];
    const TypedAcc& acc = accs[j];
    switch (aggs_[j].kind) {
      case AggFn::count: w[0] = acc.count; break;
      case AggFn::sum:
      case AggFn::avg:
        w[0] = acc.count;
        w[1] = static_cast<std::int64_t>(acc.exact);
        w[2] = std::bit_cast<std::int64_t>(acc.sum);
        break;
      default:
        w[0] = acc.extreme;
        w[1] = acc.has_extreme ? 1 : 0;
        break;
    }
  }
  return true;
}

std::uint32_t AggregateRowOp::compact_add_() {
  if (!compact_free_.empty()) {
    const std::uint32_t block = compact_free_.back();
    compact_free_.pop_back();
    std::fill_n(compact_words_.begin() + static_cast<std::ptrdiff_t>(block * compact_width_), compact_width_, 0);
    return block + 1;
  }
  const std::size_t block = compact_words_.size() / compact_width_;
  reserve_huge(compact_words_, compact_words_.size() + compact_width_);
  compact_words_.resize(compact_words_.size() + compact_width_, 0);
  return static_cast<std::uint32_t>(block) + 1;
}

// A fresh state folded as the typed changelog folds is the state the row
// kernels leave after the same rows.
void AggregateRowOp::general_from_(AggBucket& bucket, const TypedAcc* accs) {
  bucket.states.clear();
  bucket.states.resize(aggs_.size());
  for (std::size_t j = 0; j < aggs_.size(); ++j) typed_state_of_(accs[j], aggs_[j], bucket.states[j]);
  compact_free_.push_back(bucket.compact - 1);
  bucket.compact = 0;
}

void AggregateRowOp::general_(AggBucket& bucket) {
  if (bucket.compact == 0) return;
  compact_accs_.resize(aggs_.size());
  compact_load_(bucket.compact, compact_accs_.data());
  general_from_(bucket, compact_accs_.data());
}

const std::vector<AggState>& AggregateRowOp::states_of_(const AggBucket& bucket) const {
  if (bucket.compact == 0) return bucket.states;
  compact_accs_.resize(aggs_.size());
  compact_load_(bucket.compact, compact_accs_.data());
  compact_scratch_.resize(aggs_.size());
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    // Reset states keep their extras, which read as a fresh state's.
    compact_scratch_[j].reset();
    typed_state_of_(compact_accs_[j], aggs_[j], compact_scratch_[j]);
  }
  return compact_scratch_;
}

// The builders hold room for the batch's rows beforehand (reserve_typed_).
// Each column takes the change's one or two cells at once.
void AggregateRowOp::append_typed_(const TypedPlan& plan, std::int64_t row, const TypedCell* first,
                                   const TypedCell* second) const {
  const auto append_null = [](columnar::ArrayBuilder& builder) {
    const columnar::Status st = builder.AppendNull();
    if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
  };
  const int rows = second != nullptr ? 2 : 1;
  for (std::size_t c = 0; c < plan.outs.size(); ++c) {
    columnar::ArrayBuilder& builder = *plan.builders[c];
    const auto source = static_cast<std::size_t>(plan.sources[c].first >= 0 ? plan.sources[c].first
                                                                            : plan.sources[c].second);
    switch (plan.outs[c]) {
      case TypedPlan::Out::kind: {
        auto& text = static_cast<columnar::StringBuilder&>(builder);
        if (second == nullptr) {
          text.UnsafeAppend(std::string_view("insert"));
        } else {
          text.UnsafeAppend(std::string_view("update_before"));
          text.UnsafeAppend(std::string_view("update_after"));
        }
        break;
      }
      case TypedPlan::Out::key_text:
      case TypedPlan::Out::key_integer: {
        if (plan.nulls[source] && plan.arrays[source]->IsNull(row)) {
          for (int i = 0; i < rows; ++i) append_null(builder);
        } else if (plan.outs[c] == TypedPlan::Out::key_text) {
          const std::string_view v = plan.texts[source]->GetView(row);
          for (int i = 0; i < rows; ++i) static_cast<columnar::StringBuilder&>(builder).UnsafeAppend(v);
        } else {
          const std::int64_t v = plan.integers[source][row];
          for (int i = 0; i < rows; ++i) static_cast<columnar::Int64Builder&>(builder).UnsafeAppend(v);
        }
        break;
      }
      case TypedPlan::Out::integer:
      case TypedPlan::Out::real: {
        const bool real = plan.outs[c] == TypedPlan::Out::real;
        for (const TypedCell* cells : {first, second}) {
          if (cells == nullptr) break;
          const TypedCell& cell = cells[source];
          if (cell.kind == 0) {
            append_null(builder);
          } else if (real) {
            static_cast<columnar::DoubleBuilder&>(builder).UnsafeAppend(cell.real);
          } else {
            static_cast<columnar::Int64Builder&>(builder).UnsafeAppend(cell.integer);
          }
        }
        break;
      }
    }
  }
  columnar_->end_typed_rows(rows);
}

void AggregateRowOp::reserve_typed_(const TypedPlan& plan, const columnar::RecordBatch& rb) const {
  // At most a before-row and an after-row per batch row.
  const std::int64_t rows = 2 * rb.num_rows();
  columnar::Status st = columnar_->reserve_rows(rows);
  for (std::size_t c = 0; c < plan.sources.size() && st.ok(); ++c) {
    columnar::ArrayBuilder& builder = columnar_->builder(c);
    const auto [key, agg] = plan.sources[c];
    if (agg >= 0) continue;
    auto& text = static_cast<columnar::StringBuilder&>(builder);
    if (key < 0) {
      st = text.ReserveData(rows * static_cast<std::int64_t>(sizeof "update_before"));
    } else if (const columnar::BinaryArray* values = plan.texts[static_cast<std::size_t>(key)]) {
      st = text.ReserveData(2 * values->total_values_length());
    }
  }
  if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
}

bool AggregateRowOp::process_typed_changelog_(const columnar::RecordBatch& rb, Output& out) {
  if (typed_schema_ == nullptr || !rb.schema()->Equals(*typed_schema_)) {
    typed_schema_ = rb.schema();
    typed_plan_ = typed_plan_for_(rb);
  }
  if (!typed_plan_) return false;
  TypedPlan& plan = *typed_plan_;
  // The batch's own arrays (the plan holds the last batch's).
  plan.arrays.resize(plan.key_index.size());
  plan.integers.resize(plan.key_index.size());
  plan.nulls.resize(plan.key_index.size());
  for (std::size_t k = 0; k < plan.key_index.size(); ++k) {
    const columnar::Array* array = rb.column(plan.key_index[k]).get();
    plan.arrays[k] = array;
    plan.nulls[k] = array->null_count() > 0;
    if (plan.texts[k] != nullptr) {
      plan.texts[k] = static_cast<const columnar::BinaryArray*>(array);
      plan.integers[k] = nullptr;
    } else {
      plan.integers[k] = array->data()->GetValues<std::int64_t>(1);
    }
  }
  const std::int64_t n = rb.num_rows();
  if (groups_.size() >= 0xFFFFFFF0U) return false;
  // Each row's group, found by its key bytes or else by its key text.
  ++batch_epoch_;
  touched_.clear();
  row_slot_.resize(static_cast<std::size_t>(n));
  const std::vector<VecKeyColumn>& keys = plan.keys;
  // The key bytes and hashes of every row first, so that the places of rows
  // some way ahead are fetched while a row looks for its own.
  std::string& bytes = typed_key_bytes_;
  bytes.clear();
  typed_key_ends_.resize(static_cast<std::size_t>(n));
  typed_key_hashes_.resize(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) {
    const std::size_t begin = bytes.size();
    typed_key_into_(bytes, plan, r);
    typed_key_ends_[static_cast<std::size_t>(r)] = bytes.size();
    typed_key_hashes_[static_cast<std::size_t>(r)] =
        typed_key_hash(std::string_view(bytes.data() + begin, bytes.size() - begin));
  }
  for (std::int64_t r = 0; r < n; ++r) {
    const auto u = static_cast<std::size_t>(r);
    // The slot of the row eight ahead, then the key bytes of the row four
    // ahead, whose slot has come meanwhile.
    if (r + 8 < n) key_places_.prefetch(typed_key_hashes_[u + 8]);
    if (r + 4 < n) key_places_.prefetch_key(typed_key_hashes_[u + 4]);
    const std::size_t begin = r == 0 ? 0 : typed_key_ends_[u - 1];
    const std::string_view key_bytes(bytes.data() + begin, typed_key_ends_[u] - begin);
    bool added = false;
    std::uint32_t* place = key_places_.find_or_add(typed_key_hashes_[u], key_bytes, added);
    if (added) {
      const std::string_view key = columnar_group_key_into(rb, keys, r, key_scratch_);
      auto it = groups_.find(key);
      if (it == groups_.end()) {
        AggBucket bucket;
        for (std::size_t k = 0; k < keys.size(); ++k) {
          bucket.key_row[group_key_outputs_[k]] =
              row_columnar_detail::read_cell(*keys[k].type, *rb.column(keys[k].index), r);
        }
        if (compact_on_) {
          bucket.compact = compact_add_();
        } else {
          bucket.states.resize(aggs_.size());
        }
        it = groups_.emplace(std::string(key), std::move(bucket)).first;
      }
      *place = static_cast<std::uint32_t>(it - groups_.begin()) + 1;
    }
    row_slot_[u] = *place - 1;
  }
  touch_rows_(n);
  // The results the groups stand at.
  const std::size_t m = aggs_.size();
  typed_accs_.resize(touched_.size() * m);
  typed_cells_.resize(touched_.size() * m);
  typed_prior_.assign(touched_.size(), 0);
  typed_rows_.assign(touched_.size(), 0);
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    prefetch_touched_(t);
    const AggBucket& bucket = groups_.nth(touched_[t])->second;
    typed_prior_[t] = bucket.prior_row.has_value() || bucket.prior_is_result;
    if (bucket.compact != 0) compact_load_(bucket.compact, &typed_accs_[t * m]);
    for (std::size_t j = 0; j < m; ++j) {
      if ((bucket.compact == 0 && !typed_acc_of_(bucket.states[j], aggs_[j], typed_accs_[t * m + j])) ||
          !typed_cell_of_(typed_accs_[t * m + j], aggs_[j], typed_cells_[t * m + j])) {
        return false;
      }
    }
  }
  // Each row in order: its group's result before and after it.
  reserve_typed_(plan, rb);
  plan.builders.resize(plan.sources.size());
  for (std::size_t c = 0; c < plan.sources.size(); ++c) plan.builders[c] = &columnar_->builder(c);
  std::vector<VecAggCol>& columns = plan.columns;
  columns.assign(m, VecAggCol{});
  for (std::size_t j = 0; j < m; ++j) {
    if (plan.agg_index[j] >= 0) columns[j] = vec_agg_col(*rb.column(plan.agg_index[j]));
  }
  // Per aggregate, what a row does to it, and the sums to check before a row.
  struct Step {
    AggFn kind;
    bool every_row;                    // counts rows, not values
    const VecAggCol* column;           // null: no input column
    // When the column holds a null: its validity bits and their offset, or
    // without them every value is null (as Array::IsNull reads them).
    const std::uint8_t* valid;
    std::int64_t offset;
    bool all_null;
    bool present(std::int64_t r) const {
      return column != nullptr && !all_null && (valid == nullptr || columnar::bit_util::GetBit(valid, r + offset));
    }
  };
  std::vector<Step> steps(m);
  std::vector<std::size_t> sums;
  for (std::size_t j = 0; j < m; ++j) {
    const columnar::Array* array = columns[j].column;
    Step& step = steps[j];
    step = {aggs_[j].kind, aggs_[j].kind == AggFn::count && aggs_[j].input_column.empty(),
            array != nullptr ? &columns[j] : nullptr, nullptr, 0, false};
    if (array != nullptr && array->null_count() > 0) {
      step.valid = array->null_bitmap_data();
      step.offset = array->offset();
      step.all_null = step.valid == nullptr && array->null_count() == array->length();
    }
    if (aggs_[j].kind == AggFn::sum && array != nullptr) sums.push_back(j);
  }
  std::vector<TypedCell> after(m);
  std::int64_t end = n;
  for (std::int64_t r = 0; r < n; ++r) {
    const std::size_t t = row_slot_[static_cast<std::size_t>(r)];
    TypedAcc* acc = &typed_accs_[t * m];
    // A sum past 64 bits has no cell in its column: this row and the rest go as rows.
    bool fits = true;
    for (const std::size_t j : sums) {
      if (!steps[j].present(r)) continue;
      const __int128 next = acc[j].exact + integer_at(columns[j], r);
      fits = fits && next <= std::numeric_limits<std::int64_t>::max() && next >= std::numeric_limits<std::int64_t>::min();
    }
    if (!fits) {
      end = r;
      break;
    }
    // Each aggregate folds the row and gives its cell as typed_cell_of_ does.
    TypedCell* before = &typed_cells_[t * m];
    bool changed = false;
    for (std::size_t j = 0; j < m; ++j) {
      const Step& step = steps[j];
      TypedAcc& a = acc[j];
      const bool present = step.present(r);
      TypedCell cell;
      switch (step.kind) {
        case AggFn::count:
          if (step.every_row || present) ++a.count;
          cell.kind = 1;
          cell.integer = a.count;
          break;
        case AggFn::sum:
        case AggFn::avg:
          if (present) {
            const std::int64_t v = integer_at(*step.column, r);
            a.exact += v;
            a.sum += static_cast<double>(v);
            ++a.count;
          }
          if (a.count == 0) break;
          if (step.kind == AggFn::sum) {
            cell.kind = 1;
            cell.integer = static_cast<std::int64_t>(a.exact);
          } else {
            cell.kind = 2;
            cell.real = a.sum / static_cast<double>(a.count);
          }
          break;
        default:
          if (present) {
            const std::int64_t v = integer_at(*step.column, r);
            if (!a.has_extreme || (step.kind == AggFn::min ? v < a.extreme : v > a.extreme)) {
              a.extreme = v;
              a.has_extreme = true;
            }
          }
          if (!a.has_extreme) break;
          cell.kind = 1;
          cell.integer = a.extreme;
          break;
      }
      changed = changed || !(cell == before[j]);
      after[j] = cell;
    }
    ++typed_rows_[t];
    if (!typed_prior_[t]) {
      append_typed_(plan, r, after.data(), nullptr);
      typed_prior_[t] = 1;
    } else if (changed) {
      append_typed_(plan, r, before, after.data());
    }
    if (changed) std::copy(after.begin(), after.end(), before);
  }
  // The states take the rows the changes were written for.
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    if (typed_rows_[t] == 0) continue;
    auto it = groups_.nth(touched_[t]);
    AggBucket& bucket = it.value();
    const TypedAcc* accs = &typed_accs_[t * m];
    if (bucket.compact == 0) {
      for (std::size_t j = 0; j < m; ++j) typed_state_of_(accs[j], aggs_[j], bucket.states[j]);
    } else if (!compact_store_(bucket.compact, accs)) {
      general_from_(bucket, accs);
    }
    bucket.live_rows += typed_rows_[t];
    const bool settled = bucket.prior_is_result && bucket.charged != 0 && (!use_keyed_state_ || bucket.dirty);
    bucket.prior_row.reset();
    bucket.prior_is_result = true;
    // Fixed-size states keep the size they were charged for.
    if (settled) {
      ttl_.touch(it->first);
    } else {
      mark_dirty_(it->first, &bucket);
    }
  }
  Batch<Row> output;
  for (std::int64_t r = end; r < n; ++r) handle_record_inmem_(read_spill_input_row(rb, r, input_columns_), output);
  // The next batch reserves its own room.
  flush_(output, out, false);
  return true;
}

bool AggregateRowOp::process_projected_(const columnar::RecordBatch& rb, Output& out) {
  const columnar::Schema& schema = *rb.schema();
  int user_columns = 0;
  for (const auto& field : schema.fields()) {
    const std::string& n = field->name();
    if (n.size() < 2 || (n != "event_time" && !n.starts_with("__"))) ++user_columns;
  }
  if (static_cast<std::size_t>(user_columns) <= input_columns_.size()) return false;
  // One row of exactly the columns needed, its cells written over for each
  // batch row.
  struct Column {
    int index;
    const columnar::DataType* type;
    std::size_t at;  // the cell's place in the row
  };
  Row row;
  for (const std::string& name : input_columns_) {
    if (schema.GetFieldIndex(name) >= 0) row[std::string_view(name)] = JsonValue();
  }
  std::vector<Column> columns;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const int index = schema.GetFieldIndex(it->first.str());
    columns.push_back({index, schema.field(index)->type().get(), static_cast<std::size_t>(it - row.begin())});
  }
  const auto read_row = [&](std::int64_t r) {
    for (const Column& c : columns) {
      (row.begin() + static_cast<std::ptrdiff_t>(c.at))->second =
          row_columnar_detail::read_cell(*c.type, *rb.column(c.index), r);
    }
  };
  bool any_retraction = false;
  if (const int kinds = schema.GetFieldIndex(std::string(kRowKindColumn)); kinds >= 0) {
    for (std::int64_t r = 0; r < rb.num_rows() && !any_retraction; ++r) {
      const JsonValue kind = row_columnar_detail::read_cell(*schema.field(kinds)->type(), *rb.column(kinds), r);
      const auto* text = std::get_if<std::string>(&kind.value);
      any_retraction = text != nullptr && (*text == "update_before" || *text == "delete");
    }
  }
  Batch<Row> output;
  if (!append_fast_path_ || any_retraction) {
    output.records.reserve(static_cast<std::size_t>(rb.num_rows()));
    for (std::int64_t r = 0; r < rb.num_rows(); ++r) {
      read_row(r);
      handle_record_inmem_(row, output);
    }
  } else {
    // Each group folds its rows of the batch in order, then emits once, in
    // the order of the groups' first rows.
    ++batch_epoch_;
    touched_.clear();
    kinded_.clear();
    for (std::int64_t r = 0; r < rb.num_rows(); ++r) {
      read_row(r);
      const std::string_view key = group_key_scratch_(row);
      auto it = groups_.find(key);
      if (it == groups_.end()) it = groups_.emplace(std::string(key), init_bucket_(row)).first;
      general_(it.value());
      settle_prior_(it.value());
      const std::size_t slot = touch_(static_cast<std::size_t>(it - groups_.begin()));
      if (kinded_.size() <= slot) kinded_.resize(slot + 1);
      const auto kind = row.find(kRowKindColumn);
      kinded_[slot] = kind != row.end() && kind->second.is<std::string>();
      fold_step_(it.value(), row, false);
    }
    for (std::size_t t = 0; t < touched_.size(); ++t) {
      auto it = groups_.nth(touched_[t]);
      emit_group_(it.value(), kinded_[t], output);
      mark_dirty_(it->first, &it.value());
    }
  }
  flush_(output, out);
  return true;
}

// --- Watermarks and checkpoints ------------------------------------------------

// With rows running as tasks the stage hands the watermark here first: the
// rows before it finish, so that their changes count, and the groups due are
// gone before any row after it runs.
void AggregateRowOp::on_watermark_observed(Watermark watermark) {
  observed_watermarks_ = true;
  if (!ttl_.on()) return;
  if (controller_ != nullptr && !controller_->drain()) return;  // the stage is stopping
  expire_(watermark);
}

void AggregateRowOp::on_watermark(Watermark watermark, Output& out) {
  if (!observed_watermarks_) expire_(watermark);
  if (ctx_ != nullptr) ttl_.report_metrics(ctx_->operator_id.value(), ctx_->metrics);
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

void AggregateRowOp::expire_(Watermark watermark) {
  if (!ttl_.advance_watermark(watermark.timestamp)) return;
  const std::vector<std::string> due = ttl_.expired();
  if (due.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::string& key : due) drop_group_(key, true);
}

void AggregateRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
  Operator::snapshot_timers(backend, op, name);
  if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  if (ttl_.on()) {
    auto slot = deadline_state_();
    ttl_.flush(slot);
  }
  if (mode_ == Mode::partitioned) {
    std::lock_guard lock(mutex_);
    if (values_active_) values_.snapshot();
    entries_.snapshot();
    if (use_keyed_state_) {
      Slot slot = keyed_state_();
      entries_.groups([&](const std::string& group, std::uint64_t) { slot.erase(group); });
    }
    return;
  }
  if (mode_ != Mode::in_memory || !use_keyed_state_ || dirty_.empty()) return;
  std::lock_guard lock(mutex_);
  Slot slot = keyed_state_();
  Bytes bytes;
  for (const std::string& key : dirty_) {
    auto it = groups_.find(key);
    if (it == groups_.end()) continue;
    settle_prior_(it.value());
    it.value().dirty = false;
    bytes.clear();
    encode_bucket_into(it->second, states_of_(it->second), bytes);
    slot.put(key, as_text(bytes));
  }
  dirty_.clear();
}

// --- Queryable state -----------------------------------------------------------

namespace {

std::string row_json(const Row& row) { return JsonValue(to_json_object(row)).serialize(0); }

}  // namespace

std::optional<std::string> AggregateRowOp::serve_lookup(const std::string& key) {
  if (key.size() > kMaxLookupKeyBytes) return std::nullopt;
  std::lock_guard lock(mutex_);
  const bool bare = key.find(sql_ops::kKeyTextSeparator) == std::string::npos;
  if (mode_ == Mode::partitioned) {
    auto row = entry_result_(key);
    if (!row && bare && group_keys_.size() == 1) row = entry_result_(JsonValue(key).serialize(0));
    if (!row) return std::nullopt;
    return row_json(*row);
  }
  auto it = groups_.find(key);
  if (it == groups_.end() && bare && !key.starts_with('"')) it = groups_.find(JsonValue(key).serialize(0));
  if (it == groups_.end()) return std::nullopt;
  return row_json(result_of_(it->second));
}

queryable_state::JsonScanResult AggregateRowOp::serve_scan(std::size_t limit) {
  limit = std::min(limit, kMaxScanEntries);
  queryable_state::JsonScanResult result;
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::partitioned) {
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
  for (const auto& [key, bucket] : groups_) {
    if (result.entries.size() >= limit) {
      result.truncated = true;
      break;
    }
    result.entries.emplace_back(key, row_json(result_of_(bucket)));
  }
  return result;
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

std::vector<std::string> split_names(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t begin = 0;
  while (begin <= text->size()) {
    const std::size_t comma = std::min(text->find(',', begin), text->size());
    if (comma > begin) out.push_back(text->substr(begin, comma - begin));
    begin = comma + 1;
  }
  return out;
}

}  // namespace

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
      if (entry.contains(key) && !entry.at(key).is<std::string>()) {
        throw std::runtime_error("aggregate_row: aggregate entry needs string 'name' and 'fn'");
      }
    }
    s.aggs.push_back(sql::read_agg_entry(entry));
  }
  s.insert_only = param(ctx, "insert_only") == "true";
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
