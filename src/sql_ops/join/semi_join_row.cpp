/*
 * Keeps left rows and right-row counts per join key and emits a left row as soon as its semi or
 * anti condition holds, or emits or retracts it later when the first right row of its key arrives.
 * Plain mode reads and writes backend state record by record, directly in process_ or through
 * left_task_ and right_task_. Null-aware mode works on tables that open restores and
 * snapshot_timers writes back, with keys containing NULL held apart as probes and null rights.
 * Both inputs change the same state, and the emitted flag stored with each left row is what stops
 * a second insert or delete.
 */
#include "sql_ops/join/semi_join_row.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/join/join_state.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;
using LeftEntry = SemiAntiJoinRowOp::LeftEntry;
using LeftEntries = SemiAntiJoinRowOp::LeftEntries;
using MaskedKey = SemiAntiJoinRowOp::MaskedKey;
using NaProbe = SemiAntiJoinRowOp::NaProbe;

constexpr char kKind[] = "semi_join_row";
constexpr char kSemiLeftSlot[] = "saL";
constexpr char kSemiRightSlot[] = "saR";
constexpr char kNullSlot[] = "saNull";
constexpr char kProbeSlot[] = "saNullProbes";
constexpr char kNullRightSlot[] = "saNullRights";
constexpr char kSemiDeadlineSlot[] = "sj_ttl";
constexpr char kExactList[] = "saExact.entries";
// While the left rows live on disk, output goes out at this many rows.
constexpr std::size_t kSemiFlushRows = 64;

// The parts of a key text: its array's elements as compact texts.
MaskedKey parts_of(const std::string& key_text) {
  MaskedKey parts;
  const JsonValue value = config::parse(key_text);
  // A value that is not an array gives an empty key. A NULL cell becomes an empty optional,
  // distinct from any text: [1,null,"a"] gives 1, no value, and "a" with its quotes.
  if (const auto* array = std::get_if<JsonValue::Array>(&value.value)) {
    parts.reserve(array->size());
    for (const JsonValue& cell : *array) {
      if (cell.kind() == JsonValue::null_kind) {
        parts.emplace_back();
      } else {
        parts.emplace_back(cell.serialize(0));
      }
    }
  }
  return parts;
}

// Cut at every comma, nothing trimmed; the empty piece after a final comma
// is dropped.
std::vector<std::string> split_columns(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    if (comma == std::string::npos) {
      if (from < text.size()) out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
}

// A stored id: decimal digits without a sign, within 64 bits.
std::optional<std::uint64_t> parse_id(const std::string& text) {
  std::uint64_t id = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Both tests are needed: from_chars stops quietly at the first non-digit, so "12x" would
  // otherwise read as 12, and it reports a number above 64 bits through the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

template <typename V>
std::optional<V> decoded(const std::string& slot, const std::string& key, const Codec<V>& codec,
                         const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  auto value = codec.decode(*raw);
  // Absent state is a normal answer, a value that does not decode is not: treating it as absent
  // would silently lose a key's rows or count, so it throws with the slot and key.
  if (!value) throw std::runtime_error(sql_ops::damaged_state_text(slot, key));
  return value;
}

template <typename V>
std::optional<V> read_strict(const KeyedState<std::string, V>& slot, StateBackend& backend, OperatorId op,
                             const Codec<V>& codec, const std::string& key) {
  std::string stored;
  slot.encode_key_into(key, stored);
  return decoded(slot.slot(), key, codec, backend.get(op, stored));
}

// The slot, codec and key are taken by value because the coroutine frame must own them across the
// suspension at get_async; only the backend is borrowed and has to outlive the task.
template <typename V>
async::Task<std::optional<V>> read_strict_async(KeyedState<std::string, V> slot, StateBackend& backend,
                                                OperatorId op, Codec<V> codec, std::string key) {
  std::string stored;
  slot.encode_key_into(key, stored);
  std::optional<Bytes> raw = co_await backend.get_async(op, stored);
  co_return decoded(slot.slot(), key, codec, raw);
}

}  // namespace

// The key columns are built from the name members, not from params, whose vectors have been moved
// out. Members initialize in declaration order, so the class must declare the names before
// left_keys_ and right_keys_.
SemiAntiJoinRowOp::SemiAntiJoinRowOp(Params params)
    : left_key_names_(std::move(params.left_keys)),
      right_key_names_(std::move(params.right_keys)),
      left_keys_(left_key_names_),
      right_keys_(right_key_names_),
      anti_(params.anti),
      null_aware_(params.null_aware),
      ttl_(params.ttl_ms, params.ttl_event_time),
      keyed_(left_key_names_.size()),
      null_rights_(right_key_names_.size()),
      list_codec_(left_entry_list_codec()) {}

SemiAntiJoinRowOp::~SemiAntiJoinRowOp() = default;

Codec<LeftEntries> SemiAntiJoinRowOp::left_entry_list_codec() {
  return join_detail::flagged_list_codec<LeftEntry>("e", &LeftEntry::emitted);
}

// Stores a key as a JSON array whose parts are strings holding each cell's own JSON text, or null.
// The key (1, NULL) is written as ["1",null]; decode refuses any part that is neither a string nor
// null.
Codec<MaskedKey> SemiAntiJoinRowOp::masked_codec() {
  Codec<MaskedKey> codec;
  codec.encode = [](const MaskedKey& key) {
    JsonValue::Array parts;
    parts.reserve(key.size());
    for (const auto& part : key) parts.push_back(part ? JsonValue(*part) : JsonValue());
    const std::string text = JsonValue(std::move(parts)).serialize(0);
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return Bytes(p, p + text.size());
  };
  codec.decode = [](std::span<const std::byte> in) -> std::optional<MaskedKey> {
    auto value = config::parse_lossless(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    if (!value) return std::nullopt;
    const auto* array = std::get_if<JsonValue::Array>(&value->value);
    if (array == nullptr) return std::nullopt;
    MaskedKey key;
    for (const JsonValue& part : *array) {
      if (part.kind() == JsonValue::null_kind) {
        key.emplace_back();
      } else if (const auto* text = std::get_if<std::string>(&part.value)) {
        key.emplace_back(*text);
      } else {
        return std::nullopt;
      }
    }
    return key;
  };
  return codec;
}

Codec<NaProbe> SemiAntiJoinRowOp::null_probe_codec() const {
  const Codec<LeftEntry> entry = join_detail::flagged_entry_codec<LeftEntry>("e", &LeftEntry::emitted);
  Codec<NaProbe> codec;
  codec.encode = [entry](const NaProbe& probe) { return entry.encode(LeftEntry{probe.row, probe.emitted}); };
  // Only the row and flag are stored; the masked key is worked out again from the row, before the
  // row is moved out. The lambda captures this, so the codec must not outlive the operator.
  codec.decode = [entry, this](std::span<const std::byte> in) -> std::optional<NaProbe> {
    auto one = entry.decode(in);
    if (!one) return std::nullopt;
    NaProbe probe;
    probe.masked_key = masked_key_of(one->row, true);
    probe.row = std::move(one->row);
    probe.emitted = one->emitted;
    return probe;
  };
  return codec;
}

MaskedKey SemiAntiJoinRowOp::masked_key_of(const Row& row, bool left) const {
  const sql_ops::KeyColumns& keys = left ? left_keys_ : right_keys_;
  MaskedKey key;
  key.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const JsonValue& cell = keys.cell(row, i);
    if (cell.kind() == JsonValue::null_kind) {
      key.emplace_back();
    } else {
      key.emplace_back(sql_ops::key_text(cell));
    }
  }
  return key;
}

// Fills key_buf_ with the key's array text, used for backend slots and deadlines, and packed_key_
// with the form keyed_ uses. Both are overwritten by the next complete row, and an incomplete key
// returns false with both still holding an earlier row's key.
bool SemiAntiJoinRowOp::key_of_(const Row& row, bool left) {
  const sql_ops::KeyColumns& keys = left ? left_keys_ : right_keys_;
  if (!keys.complete(row)) return false;
  keys.array_into(row, key_buf_);
  sql_ops::PackedKey key(packed_key_);
  for (std::size_t i = 0; i < keys.size(); ++i) key.add(keys.cell(row, i));
  return true;
}

LeftEntries SemiAntiJoinRowOp::entries_of_(const Keyed& keyed) const {
  LeftEntries entries;
  entries.reserve(keyed.lefts.size());
  for (const sql_ops::HeldRow& held : keyed.lefts) entries.push_back(LeftEntry{sql_ops::unpack_row(held.row(), shapes_), held.flag(0)});
  return entries;
}

// Packs into the shared scratch buffer and holds the result in keyed_'s slab, so the entry must
// later go through release_ with that same slab. Flag 0 is the emitted mark, for probes as well.
void SemiAntiJoinRowOp::hold_(Keyed& keyed, const Row& row, bool emitted) {
  sql_ops::pack_row(row, shapes_, pack_scratch_);
  sql_ops::HeldRow held = sql_ops::HeldRow::hold(keyed_.slab(), pack_scratch_);
  held.set_flag(0, emitted);
  keyed.lefts.push_back(keyed_.slab(), held);
}

void SemiAntiJoinRowOp::release_(Keyed& keyed, sql_ops::StateSlab& slab) {
  for (const sql_ops::HeldRow& held : keyed.lefts) held.release(slab);
  keyed.lefts.release(slab);
  keyed = Keyed();
}

void SemiAntiJoinRowOp::release_probe_(Probe& probe, sql_ops::StateSlab& slab) {
  if (probe.row) probe.row.release(slab);
  probe.masked.release(slab);
  probe = Probe();
}

// Joins the parts back into array text and packs that: "1" and a missing part become [1,null].
// False comes from from_array_text, and the callers report it as damaged state.
bool SemiAntiJoinRowOp::packed_of_(const MaskedKey& key, std::string& out) {
  std::string text = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) text += ',';
    text += key[i] ? *key[i] : "null";
  }
  text += ']';
  return sql_ops::PackedKey::from_array_text(text, out);
}

void SemiAntiJoinRowOp::masked_packed_(const Row& row, bool left, std::string& out) const {
  const sql_ops::KeyColumns& keys = left ? left_keys_ : right_keys_;
  sql_ops::PackedKey key(out);
  for (std::size_t i = 0; i < keys.size(); ++i) key.add(keys.cell(row, i));
}

// Spill layout: 8 bytes of little-endian count, 1 byte for counted, then the JSON list of left
// rows. A key with count 3 and no left rows takes 11 bytes: 03 and seven zero bytes, 01, then [].
// It appends, because out may already hold other bytes.
void SemiAntiJoinRowOp::encode_keyed_(const Keyed& keyed, Bytes& out) const {
  const std::size_t at = out.size();
  out.resize(at + 8);
  rivul::detail::write_i64_le(out.data() + at, keyed.count);
  out.push_back(std::byte{keyed.counted ? std::uint8_t{1} : std::uint8_t{0}});
  const Bytes list = list_codec_.encode(entries_of_(keyed));
  out.insert(out.end(), list.begin(), list.end());
}

// Reverses encode_keyed_. The list is decoded before anything is assigned, so a false return
// leaves keyed as it was. hold_ packs the rows into the slab again.
bool SemiAntiJoinRowOp::decode_keyed_(std::span<const std::byte> in, Keyed& keyed) {
  if (in.size() < 9) return false;
  auto entries = list_codec_.decode(in.subspan(9));
  if (!entries) return false;
  keyed.count = rivul::detail::read_i64_le(in.data());
  keyed.counted = in[8] != std::byte{0};
  for (const LeftEntry& entry : *entries) hold_(keyed, entry.row, entry.emitted);
  return true;
}

KeyedState<std::string, LeftEntries> SemiAntiJoinRowOp::left_slot_() const {
  return ctx_->keyed_state<std::string, LeftEntries>(kSemiLeftSlot, string_codec(), list_codec_);
}

KeyedState<std::string, std::int64_t> SemiAntiJoinRowOp::right_slot_() const {
  return ctx_->keyed_state<std::string, std::int64_t>(kSemiRightSlot, string_codec(), int64_codec());
}

StateTtlTracker::DeadlineSlot SemiAntiJoinRowOp::deadline_slot_() const {
  return StateTtlTracker::deadline_slot(*ctx_, kSemiDeadlineSlot);
}

// Rebuilds the operator's working state. The order matters: the tables are bound to the budget and
// spill functions before they are filled, rows are restored before deadlines, and stored keys are
// then checked against the restored deadlines.
void SemiAntiJoinRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  ttl_.bind(ctx_ != nullptr ? ctx_->memory_budget : nullptr);
  keyed_.clear();
  null_probes_.clear();
  null_rights_.clear();
  // Plain mode keeps no rows in memory: nothing to account.
  const std::shared_ptr<MemoryBudget> budget = null_aware_ && ctx_ != nullptr ? ctx_->memory_budget : nullptr;
  memory_accounted_ = budget != nullptr;
  const std::string spill_dir = spill_dir_setting();
  if (null_aware_) {
    exact_ = exact_entries_.bind(
        ctx_, kExactList, join_detail::flagged_entry_codec<LeftEntry>("e", &LeftEntry::emitted),
        [](const LeftEntry& e) { return sizeof(LeftEntries) + sizeof(LeftEntry) + join_detail::row_bytes(e.row); }, std::string(),
        false);
  }
  // Plain mode reads its state per key, asynchronously when it can.
  mode_ = sql_ops::choose_state_mode(ctx_, exact_, !null_aware_);
  async_reads_ = mode_ == sql_ops::StateMode::async;
  // Only with a budget do the tables get their spill functions: write, read and, for the two that
  // own slab memory, release. null_rights_ holds plain ids and passes no release.
  if (budget != nullptr) {
    keyed_.bind(
        budget, spill_dir, [this](std::string_view, const Keyed& k, Bytes& out) { encode_keyed_(k, out); },
        [this](std::span<const std::byte> in, Keyed& k) { return decode_keyed_(in, k); }, release_);
    // Spilled as their stored forms: a probe as its row, a null right as its id.
    const Codec<LeftEntry> entry = join_detail::flagged_entry_codec<LeftEntry>("e", &LeftEntry::emitted);
    null_probes_.bind(
        budget, spill_dir,
        [this, entry](std::string_view, const Probe& p, Bytes& out) {
          const Bytes bytes = entry.encode(LeftEntry{sql_ops::unpack_row(p.row.row(), shapes_), p.row.flag(0)});
          out.insert(out.end(), bytes.begin(), bytes.end());
        },
        [this, entry](std::span<const std::byte> in, Probe& p) {
          auto one = entry.decode(in);
          if (!one) return false;
          hold_probe_(p, one->row, one->emitted);
          return true;
        },
        release_probe_);
    null_rights_.bind(
        budget, spill_dir,
        [](std::string_view, const std::uint64_t& id, Bytes& out) {
          const std::size_t at = out.size();
          out.resize(at + 8);
          rivul::detail::write_i64_le(out.data() + at, static_cast<std::int64_t>(id));
        },
        [](std::span<const std::byte> in, std::uint64_t& id) {
          if (in.size() != 8) return false;
          id = static_cast<std::uint64_t>(rivul::detail::read_i64_le(in.data()));
          return true;
        });
  }
  link_working_sets(keyed_, null_probes_, null_rights_);
  if (backend == nullptr) return;
  if (null_aware_) restore_null_aware_();
  if (!ttl_.on()) return;
  ttl_.restore(deadline_slot_());
  // Stored state without a deadline gets one at the next watermark.
  const auto track = [&](const std::string& key, const auto&) { ttl_.track_restored(key); };
  if (null_aware_) {
    std::string text;
    keyed_.visit_all([&](std::string_view packed, Keyed&) {
      sql_ops::PackedKey::array_text(packed, text);
      ttl_.track_restored(text);
      return false;
    });
    // In exact mode the left rows are outside keyed_, so a key that has left rows but no right row
    // would be missed by the visit above.
    if (exact_) exact_entries_.visit_groups(track);
    return;
  }
  // A key may have only left rows or only a right count, so both slots are scanned.
  sql_ops::strict_scan(left_slot_(), track);
  sql_ops::strict_scan(right_slot_(), track);
}

void SemiAntiJoinRowOp::restore_null_aware_() {
  if (!exact_ || !exact_entries_.restored_layout()) {
    sql_ops::strict_scan(left_slot_(), [&](const std::string& key, const LeftEntries& entries) {
      if (exact_) {
        // Moved into the list; the next checkpoint clears the slot's key.
        for (const LeftEntry& entry : entries) exact_entries_.append(key, entry);
        return;
      }
      if (!sql_ops::PackedKey::from_array_text(key, packed_key_)) {
        throw std::runtime_error(sql_ops::damaged_state_text(kSemiLeftSlot, key));
      }
      bool added = false;
      const auto id = keyed_.load(packed_key_, added);
      for (const LeftEntry& entry : entries) hold_(keyed_.value(id), entry.row, entry.emitted);
      keyed_.commit(id);
    });
  }
  sql_ops::strict_scan(right_slot_(), [&](const std::string& key, const std::int64_t& count) {
    if (!sql_ops::PackedKey::from_array_text(key, packed_key_)) {
      throw std::runtime_error(sql_ops::damaged_state_text(kSemiRightSlot, key));
    }
    bool added = false;
    const auto id = keyed_.load(packed_key_, added);
    keyed_.value(id).count = count;
    // counted records that the key has a right count at all: process_ keeps an entry without left
    // rows only when it is set, and snapshot_timers writes a count only then.
    keyed_.value(id).counted = true;
    keyed_.commit(id);
  });

  // The probes and null rights stored by id come first; those of the older
  // single value are numbered after the highest id read, replacing none.
  const auto probes = ctx_->keyed_state<std::string, NaProbe>(kProbeSlot, string_codec(), null_probe_codec());
  sql_ops::strict_scan(probes, [&](const std::string& id, const NaProbe& probe) {
    const auto n = parse_id(id);
    // The largest id is refused because n + 1 would wrap to 0, leaving next_probe_id_ below an id
    // in use; probe_pass_, which counts up to next_probe_id_, would never reach that probe.
    if (!n || *n == std::numeric_limits<std::uint64_t>::max()) {
      throw std::runtime_error(sql_ops::damaged_state_text(kProbeSlot, id));
    }
    next_probe_id_ = std::max(next_probe_id_, *n + 1);
    append_probe_(*n, probe.row, probe.emitted);
  });
  const auto rights = ctx_->keyed_state<std::string, MaskedKey>(kNullRightSlot, string_codec(), masked_codec());
  sql_ops::strict_scan(rights, [&](const std::string& id, const MaskedKey& key) {
    const auto n = parse_id(id);
    if (!n || *n == std::numeric_limits<std::uint64_t>::max()) {
      throw std::runtime_error(sql_ops::damaged_state_text(kNullRightSlot, id));
    }
    next_right_id_ = std::max(next_right_id_, *n + 1);
    if (!packed_of_(key, masked_scratch_)) throw std::runtime_error(sql_ops::damaged_state_text(kNullRightSlot, id));
    append_null_right_(*n, masked_scratch_);
  });

  const auto single = ctx_->keyed_state<std::string, std::string>(kNullSlot, string_codec(), string_codec());
  const std::optional<std::string> text = single.get("");
  if (!text) return;
  const auto damaged = [] { return std::runtime_error(sql_ops::damaged_state_text(kNullSlot, "")); };
  auto value = config::parse_lossless(*text);
  auto* object = value ? std::get_if<JsonValue::Object>(&value->value) : nullptr;
  if (object == nullptr) throw damaged();
  const auto member = [&](const JsonValue::Object& o, const char* name) -> const JsonValue::Array& {
    auto it = o.find(name);
    if (it == o.end() || !it->second.is<JsonValue::Array>()) throw damaged();
    return it->second.get<JsonValue::Array>();
  };
  // Every part is read before anything is kept.
  std::vector<NaProbe> restored_probes;
  for (const JsonValue& element : member(*object, "probes")) {
    const auto* probe = std::get_if<JsonValue::Object>(&element.value);
    if (probe == nullptr) throw damaged();
    auto row = probe->find("row");
    auto emitted = probe->find("emitted");
    if (row == probe->end() || !row->second.is<JsonValue::Object>() || emitted == probe->end() ||
        !emitted->second.is<bool>()) {
      throw damaged();
    }
    NaProbe p;
    p.row = row_columns_from_json(row->second.get<JsonValue::Object>());
    p.masked_key = masked_key_of(p.row, true);
    p.emitted = emitted->second.get<bool>();
    restored_probes.push_back(std::move(p));
  }
  std::vector<std::string> restored_rights;
  for (const JsonValue& element : member(*object, "rights")) {
    const auto* parts = std::get_if<JsonValue::Array>(&element.value);
    if (parts == nullptr) throw damaged();
    MaskedKey key;
    for (const JsonValue& part : *parts) {
      if (part.kind() == JsonValue::null_kind) {
        key.emplace_back();
      } else if (const auto* s = std::get_if<std::string>(&part.value)) {
        key.emplace_back(*s);
      } else {
        throw damaged();
      }
    }
    std::string packed;
    if (!packed_of_(key, packed)) throw damaged();
    restored_rights.push_back(std::move(packed));
  }
  for (NaProbe& p : restored_probes) append_probe_(next_probe_id_++, p.row, p.emitted);
  for (const std::string& key : restored_rights) {
    if (append_null_right_(next_right_id_, key)) ++next_right_id_;
  }
}

// Every record is checked before the first one changes state. Nothing further on lowers a right
// count or takes out a single left row, so a retraction could not be applied.
void SemiAntiJoinRowOp::refuse_retractions_(const Batch<Row>& batch) const {
  for (const auto& record : batch.rows()) sql_ops::require_insert_only(kKind, record.value);
}

// Works on a copy because callers go on to store the row, which must keep its own columns; the
// row-key column is dropped and the kind set on the output row only.
void SemiAntiJoinRowOp::emit_(const Row& row, const char* kind, Batch<Row>::Rows& out) {
  Row copy = row;
  copy.erase(kRowKeyColumn);
  set_row_kind(copy, kind);
  out.push_back(Record<Row>{std::move(copy), std::nullopt, std::nullopt});
  // Exact mode sends early so that a key with many left rows does not pile its output up in
  // memory; emitter_ is the output of the batch in progress. Rows still leave in order.
  if (exact_ && emitter_ != nullptr && out.size() >= kSemiFlushRows) send_(out, *emitter_);
}

void SemiAntiJoinRowOp::send_(Batch<Row>::Rows& out, Output& emitter) {
  if (out.empty()) return;
  emitter.emit_data(Batch<Row>(std::move(out)));
  out = {};
}

void SemiAntiJoinRowOp::process_element1(Input1& element, Output& out) {
  if (element.is_data()) process_(element.batch(), true, out);
}

void SemiAntiJoinRowOp::process_element2(Input2& element, Output& out) {
  if (element.is_data()) process_(element.batch(), false, out);
}

// With no count or a count of 0, an anti join passes the row and a semi join does not; with a
// count of 1 or more it is the other way round.
bool SemiAntiJoinRowOp::qualifies_(std::optional<std::int64_t> count) const {
  return anti_ ? !count || *count <= 0 : count && *count > 0;
}

// The first right row of a key: a semi join emits the key's waiting rows, an
// anti join retracts those it emitted. True when a flag changed.
bool SemiAntiJoinRowOp::flip_(Keyed& keyed, Batch<Row>::Rows& out) {
  bool changed = false;
  for (sql_ops::HeldRow& held : keyed.lefts) {
    // Rows to change are those whose flag equals anti_: waiting ones for a semi join, emitted ones
    // for an anti join. An anti join with flags 1, 0, 1 deletes the first and third row; the
    // second, already retracted or never emitted, gets no delete.
    if (held.flag(0) != anti_) continue;
    held.set_flag(0, !anti_);
    emit_(sql_ops::unpack_row(held.row(), shapes_), anti_ ? "delete" : "insert", out);
    changed = true;
  }
  return changed;
}

bool SemiAntiJoinRowOp::flip_(LeftEntries& entries, Batch<Row>::Rows& out) {
  bool changed = false;
  for (LeftEntry& entry : entries) {
    if (entry.emitted != anti_) continue;
    entry.emitted = !anti_;
    emit_(entry.row, anti_ ? "delete" : "insert", out);
    changed = true;
  }
  return changed;
}

void SemiAntiJoinRowOp::process_(Batch<Row>& batch, bool left, Output& out) {
  refuse_retractions_(batch);
  join_detail::observe_event_times(ttl_, batch);
  emitter_ = &out;
  Batch<Row>::Rows output;
  if (!null_aware_) {
    auto lefts = left_slot_();
    auto rights = right_slot_();
    StateBackend& backend = *ctx_->state_backend;
    const OperatorId op = ctx_->operator_id;
    for (auto& record : batch.rows()) {
      if (!key_of_(record.value, left)) {
        // A left row with an incomplete key can match no right row, so an anti join emits it at
        // once and neither join stores it. A right row like that is ignored in this mode.
        if (left && anti_) emit_(record.value, "insert", output);
        continue;
      }
      ttl_.touch(key_buf_);
      const std::optional<std::int64_t> count = read_strict(rights, backend, op, int64_codec(), key_buf_);
      if (left) {
        LeftEntry entry{std::move(record.value), qualifies_(count)};
        if (entry.emitted) emit_(entry.row, "insert", output);
        LeftEntries entries = read_strict(lefts, backend, op, list_codec_, key_buf_).value_or(LeftEntries{});
        entries.push_back(std::move(entry));
        lefts.put(key_buf_, entries);
        continue;
      }
      rights.put(key_buf_, count.value_or(0) + 1);
      // Only the first right row changes an answer: a stored count of 0 or none goes to 1 and
      // flips the left rows, while 2 going to 3 only updates the count.
      if (count.value_or(0) != 0) continue;
      LeftEntries entries = read_strict(lefts, backend, op, list_codec_, key_buf_).value_or(LeftEntries{});
      if (flip_(entries, output)) lefts.put(key_buf_, entries);
    }
    send_(output, out);
    return;
  }
  for (auto& record : batch.rows()) {
    if (!key_of_(record.value, left)) {
      if (left) {
        // A null pointer tells na_left_ and na_right_ that the key is incomplete; such rows are
        // kept in null_probes_ and null_rights_, not in keyed_.
        na_left_(std::move(record.value), nullptr, output);
      } else {
        na_right_(record.value, nullptr, output);
      }
      continue;
    }
    bool added = false;
    const auto id = keyed_.load(packed_key_, added);
    Keyed& keyed = keyed_.value(id);
    bool pass = false;
    if (left) {
      na_left_(std::move(record.value), &keyed, output);
    } else {
      pass = na_right_(record.value, &keyed, output);
    }
    // In exact mode a left row goes to exact_entries_ and leaves the entry created above empty;
    // without this, each key with left rows only would keep a useless entry.
    if (keyed.lefts.empty() && !keyed.counted) {
      keyed_.erase(id);
    } else {
      // Charged after every change; once spilled, written back and dropped.
      keyed_.commit(id);
    }
    // The probe pass waits until the key is committed, and the masked key is built from the right
    // row, which na_right_ only reads.
    if (pass) {
      masked_packed_(record.value, false, masked_scratch_);
      probe_pass_(masked_scratch_, output);
    }
  }
  send_(output, out);
}

bool SemiAntiJoinRowOp::null_right_matches_(std::string_view key) {
  bool found = false;
  null_rights_.visit_all([&](std::string_view right, std::uint64_t&) {
    found = found || sql_ops::PackedKey::wildcard_match(right, key);
    return false;
  });
  return found;
}

// Only keys with a positive right count can block a probe; entries holding just left rows are
// skipped. This walks the whole of keyed_ for each left row with a NULL key part.
bool SemiAntiJoinRowOp::probe_has_right_match_(std::string_view key) {
  bool found = false;
  keyed_.visit_all([&](std::string_view packed, Keyed& keyed) {
    found = found || (keyed.counted && keyed.count > 0 && sql_ops::PackedKey::wildcard_match(packed, key));
    return false;
  });
  return found;
}

void SemiAntiJoinRowOp::na_left_(Row&& row, Keyed* keyed, Batch<Row>::Rows& out) {
  if (keyed == nullptr) {
    // A semi join never passes a row whose key holds a NULL, so it keeps nothing for it.
    if (!anti_) return;
    masked_packed_(row, true, masked_scratch_);
    // SQL's NOT IN is unknown, not true, when a NULL could equal a right value. With no right rows
    // at all neither test matches, so the row is emitted and kept as a probe with its flag true; a
    // blocked row is kept with its flag false.
    const bool blocked = probe_has_right_match_(masked_scratch_) || null_right_matches_(masked_scratch_);
    if (!blocked) emit_(row, "insert", out);
    append_probe_(next_probe_id_++, row, !blocked);
    return;
  }
  bool emitted = qualifies_(keyed->count);
  // A complete key's masked key is its packed key.
  if (anti_ && emitted && (!null_rights_.empty() || null_rights_.spilled())) emitted = !null_right_matches_(packed_key_);
  if (emitted) emit_(row, "insert", out);
  ttl_.touch(key_buf_);
  if (exact_) {
    const std::uint64_t n = exact_entries_.size(key_buf_);
    exact_entries_.put(key_buf_, n, LeftEntry{std::move(row), emitted});
    exact_entries_.set_size_(key_buf_, n + 1);
    return;
  }
  hold_(*keyed, row, emitted);
}

bool SemiAntiJoinRowOp::na_right_(const Row& row, Keyed* keyed, Batch<Row>::Rows& out) {
  if (keyed == nullptr) {
    masked_packed_(row, false, masked_scratch_);
    // A null right seen before changes nothing: its first arrival already retracted what it
    // matches, and left rows since then were tested against it.
    if (!append_null_right_(next_right_id_, masked_scratch_)) return false;
    ++next_right_id_;
    if (!anti_) return false;
    // Complete left rows and probes are held apart, so both need a pass. The argument is a view of
    // masked_scratch_, which neither pass may overwrite.
    retract_poisoned_(masked_scratch_, out);
    probe_pass_(masked_scratch_, out);
    return false;
  }
  const std::int64_t count = keyed->count;
  keyed->count = count + 1;
  keyed->counted = true;
  ttl_.touch(key_buf_);
  if (count != 0) return false;
  if (exact_) {
    const std::uint64_t n = exact_entries_.size(key_buf_);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto held = exact_entries_.at(key_buf_, i);
      if (held.value.emitted == anti_) {
        held.value.emitted = !anti_;
        exact_entries_.put(key_buf_, i, held.value);
        emit_(held.value.row, anti_ ? "delete" : "insert", out);
      }
    }
  } else {
    flip_(*keyed, out);
  }
  // Asks process_ for a probe pass, which only an anti join needs; a next_probe_id_ of 0 means
  // there is no probe to test.
  return anti_ && next_probe_id_ > 0;
}

// For an anti join only: a right key with a NULL makes NOT IN unknown for the left rows it
// matches, so those already emitted are deleted. Flags are cleared but the rows stay stored.
void SemiAntiJoinRowOp::retract_poisoned_(std::string_view right, Batch<Row>::Rows& out) {
  // A stored left row's key is complete: its masked key is its packed key.
  if (exact_) {
    std::string packed;
    exact_entries_.groups([&](const std::string& key, std::uint64_t n) {
      if (!sql_ops::PackedKey::from_array_text(key, packed) || !sql_ops::PackedKey::wildcard_match(packed, right)) {
        return;
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        auto held = exact_entries_.at(key, i);
        if (!held.value.emitted) continue;
        held.value.emitted = false;
        exact_entries_.put(key, i, held.value);
        emit_(held.value.row, "delete", out);
      }
    });
    return;
  }
  keyed_.visit_all([&](std::string_view packed, Keyed& keyed) {
    if (keyed.lefts.empty() || !sql_ops::PackedKey::wildcard_match(packed, right)) return false;
    bool changed = false;
    for (sql_ops::HeldRow& held : keyed.lefts) {
      if (!held.flag(0)) continue;
      held.set_flag(0, false);
      emit_(sql_ops::unpack_row(held.row(), shapes_), "delete", out);
      changed = true;
    }
    return changed;
  });
}

void SemiAntiJoinRowOp::probe_pass_(std::string_view right, Batch<Row>::Rows& out) {
  // In id order; an id left out by the stored state is passed over.
  char key[9];
  for (std::uint64_t i = 0; i < next_probe_id_; ++i) {
    const std::string_view id(key, sql_ops::PackedKey::int_key(static_cast<std::int64_t>(i), key));
    bool added = false;
    // Once probes have spilled, load is used, and it creates an empty entry for an id that is not
    // stored; added reveals that, and the entry is erased again. Otherwise find reports a missing
    // id as kNone.
    const auto at = null_probes_.spilled() ? null_probes_.load(id, added) : null_probes_.find(id);
    if (at == sql_ops::StateTable<Probe>::kNone) continue;
    if (added) {
      null_probes_.erase(at);
      continue;
    }
    sql_ops::HeldRow& held = null_probes_.value(at).row;
    if (held.flag(0) && sql_ops::PackedKey::wildcard_match(null_probes_.value(at).masked_key(), right)) {
      held.set_flag(0, false);
      emit_(sql_ops::unpack_row(held.row(), shapes_), "delete", out);
    }
    null_probes_.commit(at);
  }
}

void SemiAntiJoinRowOp::hold_probe_(Probe& probe, const Row& row, bool emitted) {
  sql_ops::StateSlab& slab = null_probes_.slab();
  sql_ops::pack_row(row, shapes_, pack_scratch_);
  probe.row = sql_ops::HeldRow::hold(slab, pack_scratch_);
  probe.row.set_flag(0, emitted);
  // A local string, not masked_scratch_: probe_pass_ may load a spilled probe through here while
  // its right argument is still a view of masked_scratch_.
  std::string masked;
  masked_packed_(row, true, masked);
  probe.masked.reserve(slab, masked.size());
  for (const char c : masked) probe.masked.push_back(slab, c);
}

void SemiAntiJoinRowOp::append_probe_(std::uint64_t id, const Row& row, bool emitted) {
  char key[9];
  bool added = false;
  const auto at = null_probes_.load(
      std::string_view(key, sql_ops::PackedKey::int_key(static_cast<std::int64_t>(id), key)), added);
  Probe& probe = null_probes_.value(at);
  release_probe_(probe, null_probes_.slab());
  hold_probe_(probe, row, emitted);
  null_probes_.commit(at);
}

bool SemiAntiJoinRowOp::append_null_right_(std::uint64_t id, std::string_view key) {
  bool added = false;
  const auto at = null_rights_.load(key, added);
  // Keyed by the packed key, with the id as value: a repeated key keeps its first id, which is
  // also its key in the stored state.
  if (added) null_rights_.value(at) = id;
  null_rights_.commit(at);
  return added;
}

void SemiAntiJoinRowOp::process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), true, out, controller);
}

void SemiAntiJoinRowOp::process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), false, out, controller);
}

void SemiAntiJoinRowOp::process_async_(const Batch<Row>& batch, bool left, Output& out,
                                       AsyncExecutionController& controller) {
  refuse_retractions_(batch);
  controller_ = &controller;
  join_detail::observe_event_times(ttl_, batch);
  (void)left_slot_();  // fails at once without a backend
  for (const auto& record : batch.rows()) {
    if (!key_of_(record.value, left)) {
      if (!left || !anti_) continue;
      Batch<Row>::Rows rows;
      emit_(record.value, "insert", rows);
      send_(rows, out);
      continue;
    }
    // Each task needs what was true at submission: its own copy of the key, since the next record
    // overwrites key_buf_; the watermarks queued before it; and the highest event time seen, which
    // later batches may raise before the task runs.
    std::string key = key_buf_;
    const std::uint64_t after = controller.watermarks_queued();
    const std::int64_t seen = ttl_.max_seen();
    const bool submitted =
        left ? controller.submit_with_retry(key,
                                            [this, row = record.value, key, after, seen, &out]() mutable {
                                              return left_task_(std::move(row), key, after, seen, out);
                                            })
             : controller.submit_with_retry(
                   key, [this, key, after, seen, &out]() { return right_task_(key, after, seen, out); });
    if (!submitted) return;  // stopped
  }
}

// A key that expired at a watermark before the record, whose erasure waits
// behind it: its state goes now.
void SemiAntiJoinRowOp::take_expired_(const std::string& key) {
  // Does nothing unless expiry_ hands over the key. The slots go together, so that no count
  // survives without its deadline or its left rows.
  if (!expiry_.take(key)) return;
  left_slot_().erase(key);
  right_slot_().erase(key);
  if (ttl_.on()) deadline_slot_().erase(key);
}

// The asynchronous form of the left branch of process_. It reads, suspends and then writes the
// same key, so tasks of one key must not overlap: one that read the list before another's put
// would lose that row.
async::Task<void> SemiAntiJoinRowOp::left_task_(Row row, std::string key, std::uint64_t after, std::int64_t seen,
                                                Output& out) {
  if (ttl_.on()) co_await expiry_.after(after);
  // Before the first read, so that a count from before the expiry cannot decide this row.
  take_expired_(key);
  StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  // Each read into a variable of its own: a co_await inside a braced
  // initializer is not one the compiler keeps its temporaries alive across.
  const std::optional<std::int64_t> count =
      co_await read_strict_async(right_slot_(), backend, op, int64_codec(), key);
  LeftEntry entry{std::move(row), qualifies_(count)};
  Batch<Row>::Rows rows;
  if (entry.emitted) emit_(entry.row, "insert", rows);
  ttl_.touch(key, seen);
  std::optional<LeftEntries> stored = co_await read_strict_async(left_slot_(), backend, op, list_codec_, key);
  LeftEntries entries = std::move(stored).value_or(LeftEntries{});
  entries.push_back(std::move(entry));
  left_slot_().put(key, entries);
  send_(rows, out);
}

async::Task<void> SemiAntiJoinRowOp::right_task_(std::string key, std::uint64_t after, std::int64_t seen,
                                                 Output& out) {
  if (ttl_.on()) co_await expiry_.after(after);
  take_expired_(key);
  StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  ttl_.touch(key, seen);
  const std::optional<std::int64_t> count =
      co_await read_strict_async(right_slot_(), backend, op, int64_codec(), key);
  right_slot_().put(key, count.value_or(0) + 1);
  if (count.value_or(0) != 0) co_return;
  std::optional<LeftEntries> stored = co_await read_strict_async(left_slot_(), backend, op, list_codec_, key);
  if (!stored) co_return;
  Batch<Row>::Rows rows;
  if (flip_(*stored, rows)) left_slot_().put(key, *stored);
  send_(rows, out);
}

// Uses the same expiry_ test as the record tasks, so a key that take does not yield is left alone
// and its state is not erased.
async::Task<void> SemiAntiJoinRowOp::expire_task_(std::string key) {
  take_expired_(key);
  co_return;
}

// The direct way of expiring a key, given as array text. It clears each place the key's own state
// can be: exact entries, keyed_ and the backend slots. Probes and null rights are kept.
void SemiAntiJoinRowOp::drop_key_(const std::string& key) {
  if (exact_) exact_entries_.erase_group(key);
  if (sql_ops::PackedKey::from_array_text(key, packed_key_)) {
    bool added = false;
    const auto id = keyed_.load(packed_key_, added);
    release_(keyed_.value(id), keyed_.slab());
    keyed_.erase(id);
  }
  if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  left_slot_().erase(key);
  right_slot_().erase(key);
  deadline_slot_().erase(key);
}

void SemiAntiJoinRowOp::on_watermark(Watermark watermark, Output& out) {
  // Behind the key's records before the watermark, by a task of its own.
  const bool queued = async_reads_ && controller_ != nullptr;
  // With a controller, expired keys are handed to expiry_ and erased by tasks; otherwise drop_key_
  // erases them. The call comes before timers fire and before the watermark is passed on.
  const std::vector<std::string> expired = expire_at_watermark(
      ttl_, watermark.timestamp, queued ? &expiry_ : nullptr, [this](const std::string& key) { drop_key_(key); },
      ctx_ != nullptr ? ctx_->operator_id.value() : id().value(), ctx_ != nullptr ? ctx_->metrics : nullptr);
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
  if (!async_reads_) return;
  expiry_.release(controller_, expired, [this](std::string key) { return expire_task_(std::move(key)); });
}

void SemiAntiJoinRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  if (ctx_ == nullptr) return;
  // Plain mode writes rows and counts as it processes them, so for it only the deadlines are left
  // to store.
  if (null_aware_) {
    // The whole in-memory state, every time.
    KeyedState<std::string, LeftEntries> lefts(backend, op, kSemiLeftSlot, string_codec(), list_codec_);
    if (exact_) {
      exact_entries_.snapshot();
      exact_entries_.groups([&](const std::string& key, std::uint64_t) { lefts.erase(key); });
    }
    KeyedState<std::string, std::int64_t> rights(backend, op, kSemiRightSlot, string_codec(), int64_codec());
    std::string text;
    keyed_.visit_all([&](std::string_view packed, Keyed& keyed) {
      sql_ops::PackedKey::array_text(packed, text);
      if (!keyed.lefts.empty()) lefts.put(text, entries_of_(keyed));
      if (keyed.counted) rights.put(text, keyed.count);
      return false;
    });
    KeyedState<std::string, NaProbe> probes(backend, op, kProbeSlot, string_codec(), null_probe_codec());
    null_probes_.visit_all([&](std::string_view id, Probe& p) {
      sql_ops::PackedKey::key_text(id, text);
      // The masked key is left empty because the codec stores only row and flag. key_text turns
      // the packed id into the text that parse_id reads back.
      probes.put(text, NaProbe{sql_ops::unpack_row(p.row.row(), shapes_), {}, p.row.flag(0)});
      return false;
    });
    KeyedState<std::string, MaskedKey> null_rights(backend, op, kNullRightSlot, string_codec(), masked_codec());
    null_rights_.visit_all([&](std::string_view key, std::uint64_t& id) {
      sql_ops::PackedKey::array_text(key, text);
      // Undone by packed_of_ on restore: [1,null] is split into "1" and no value, and stored as
      // ["1",null].
      null_rights.put(std::to_string(id), parts_of(text));
      return false;
    });
    // What this value held was restored into the two tables just written, so keeping it would
    // restore the same probes a second time under new ids.
    KeyedState<std::string, std::string>(backend, op, kNullSlot, string_codec(), string_codec()).erase("");
  }
  if (!ttl_.on()) return;
  StateTtlTracker::DeadlineSlot deadlines(backend, op, kSemiDeadlineSlot, string_codec(), int64_codec());
  ttl_.flush(deadlines);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_semi_join_row(const plugin::BuildContext& ctx) {
  // Only "1" and "true" switch a flag on; any other text, such as "yes" or "TRUE", is off. When
  // neither flag is given the result is a null-aware semi join.
  const auto flag = [&](const char* name, const char* fallback) {
    const std::string text = param(ctx, name).value_or(fallback);
    return text == "1" || text == "true";
  };
  sql::SemiAntiJoinRowOp::Params p;
  p.anti = flag("anti", "0");
  p.null_aware = flag("null_aware", "1");
  std::tie(p.ttl_ms, p.ttl_event_time) = sql::read_ttl_params(ctx);
  for (const char* name : {"left_key_column", "right_key_column"}) {
    const std::string text = param(ctx, name).value_or("");
    if (text.empty()) throw std::runtime_error(std::string("semi_join_row: '") + name + "' param is required");
    (name[0] == 'l' ? p.left_keys : p.right_keys) = sql::split_columns(text);
  }
  // Whether a NULL came from the subquery is known only with every right row.
  if (p.anti && p.null_aware && ctx.parallelism > 1) {
    throw std::runtime_error("semi_join_row: null-aware NOT IN runs as one subtask; got parallelism " +
                             std::to_string(ctx.parallelism));
  }
  return std::make_shared<sql::SemiAntiJoinRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
