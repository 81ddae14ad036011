#include "sql_ops/join/interval_join_row.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/leading_int64.h"
#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::InternedName;
using config::JsonValue;

constexpr char kIntervalLeftSlot[] = "ijL";
constexpr char kIntervalRightSlot[] = "ijR";
constexpr char kLeftEntries[] = "interval.left.entries";
constexpr char kRightEntries[] = "interval.right.entries";
// The partitioned lists' output leaves in batches of this many rows.
constexpr std::size_t kEntryBatch = 64;

using Buffered = IntervalJoinRowOp::Buffered;

void emit_rows(Batch<Row>::Rows& rows, Emitter<Row>& out) {
  if (rows.empty()) return;
  out.emit_data(Batch<Row>(std::exchange(rows, {})));
}

std::optional<Buffered> decode_element(const JsonValue& element) {
  const auto* object = std::get_if<JsonValue::Object>(&element.value);
  if (object == nullptr) return std::nullopt;
  const auto t = object->find(std::string_view("t"));
  const auto r = object->find(std::string_view("r"));
  if (t == object->end() || r == object->end()) return std::nullopt;
  std::optional<std::int64_t> ts;
  if (t->second.is<std::int64_t>() || t->second.is<double>()) ts = sql_ops::event_time_of(t->second);
  const auto* row = std::get_if<JsonValue::Object>(&r->second.value);
  if (!ts || row == nullptr) return std::nullopt;
  Buffered out;
  out.ts = *ts;
  out.value = row_columns_from_json(*row);
  const auto m = object->find(std::string_view("m"));
  out.matched = m != object->end() && m->second.is<bool>() && m->second.get<bool>();
  return out;
}

std::string encode_list(const std::vector<Buffered>& entries) {
  JsonValue::Array array;
  array.reserve(entries.size());
  for (const Buffered& e : entries) {
    JsonValue::Object object;
    object["m"] = JsonValue(e.matched);
    object["r"] = JsonValue(to_json_object(e.value));
    object["t"] = JsonValue(e.ts);
    array.emplace_back(std::move(object));
  }
  std::string text;
  JsonValue(std::move(array)).serialize_kind_preserving_into(text);
  return text;
}

Bytes to_bytes(const std::string& text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(p, p + text.size());
}

std::optional<std::vector<Buffered>> decode_list(std::span<const std::byte> bytes) {
  JsonValue parsed;
  try {
    parsed = config::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (...) {
    return std::nullopt;
  }
  const auto* array = std::get_if<JsonValue::Array>(&parsed.value);
  if (array == nullptr) return std::nullopt;
  std::vector<Buffered> out;
  out.reserve(array->size());
  for (const JsonValue& element : *array) {
    auto e = decode_element(element);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

// A partitioned list's element: a list of exactly one.
Codec<Buffered> entry_codec() {
  Codec<Buffered> c;
  c.encode = [](const Buffered& e) { return to_bytes(encode_list({e})); };
  c.decode = [](std::span<const std::byte> bytes) -> std::optional<Buffered> {
    auto list = decode_list(bytes);
    if (!list || list->size() != 1) return std::nullopt;
    return std::move(list->front());
  };
  return c;
}

// The bytes one buffered row holds: the entry, its row's cells and what
// each cell keeps beyond its inline part.
std::uint64_t buffered_bytes(const Buffered& e) {
  std::uint64_t bytes = 40 + e.value.capacity() * 40;
  for (const auto& [name, cell] : e.value) {
    const std::size_t retained = cell.retained_bytes();
    bytes += retained > 32 ? retained - 32 : 0;
  }
  return bytes;
}

// Sorted by name, the later of two equal names kept.
void merge_entries(Row::container_type& entries, std::size_t split) {
  if (split == 0 || split == entries.size()) return;
  const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto mid = entries.begin() + static_cast<std::ptrdiff_t>(split);
  if (less(*(mid - 1), *mid)) return;
  if (less(entries.back(), entries.front())) {
    std::rotate(entries.begin(), mid, entries.end());
    return;
  }
  std::inplace_merge(entries.begin(), mid, entries.end(), less);
  // Equal names: the first block's entry comes first; the second's wins.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

}  // namespace

Codec<std::vector<IntervalJoinRowOp::Buffered>> buffered_list_codec() {
  Codec<std::vector<Buffered>> c;
  c.encode = [](const std::vector<Buffered>& entries) { return to_bytes(encode_list(entries)); };
  c.decode = decode_list;
  c.encode_into = [](const std::vector<Buffered>& entries, Bytes& out) {
    const std::string text = encode_list(entries);
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    out.insert(out.end(), p, p + text.size());
  };
  return c;
}

Record<Row> IntervalJoinRowOp::output_record_(Row row) {
  Record<Row> record;
  record.value = std::move(row);
  return record;
}

InternedName IntervalJoinRowOp::AliasedNames::of(InternedName input) {
  auto [it, fresh] = names_.try_emplace(input.get());
  if (fresh) it->second = InternedName::intern(prefix_ + input.str());
  return it->second;
}

void IntervalJoinRowOp::AliasedNames::append(const Row& row, Row::container_type& out) {
  const auto& entries = row.entries();
  bool same = entries.size() == shape_in_.size();
  for (std::size_t i = 0; same && i < entries.size(); ++i) same = entries[i].first.get() == shape_in_[i];
  if (!same) {
    shape_in_.clear();
    shape_out_.clear();
    for (const auto& [name, cell] : entries) {
      shape_in_.push_back(name.get());
      shape_out_.push_back(of(name));
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) out.emplace_back(shape_out_[i], entries[i].second);
}

IntervalJoinRowOp::IntervalJoinRowOp(Params p)
    : lower_(p.lower_offset_ms),
      upper_(p.upper_offset_ms),
      kind_(p.kind),
      left_side_(p.left_key_column, p.left_ts_column, p.left_alias,
                 p.kind == IntervalJoinKind::left_outer || p.kind == IntervalJoinKind::full_outer),
      right_side_(p.right_key_column, p.right_ts_column, p.right_alias,
                  p.kind == IntervalJoinKind::right_outer || p.kind == IntervalJoinKind::full_outer) {
  if (lower_ > upper_) throw std::runtime_error("interval_join_row: lower_offset_ms must be <= upper_offset_ms");
  // A left row at l expires once the watermark passes l - lower, a right
  // row at r once it passes r + upper: no row still to come can meet it.
  left_buf_.bound = -static_cast<__int128>(lower_);
  right_buf_.bound = upper_;
  const auto nulls = [](const std::string& alias, const std::vector<std::string>& columns) {
    std::vector<InternedName> out;
    for (const std::string& c : columns) out.push_back(InternedName::intern(alias + "_" + c));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  left_side_.nulls = nulls(p.right_alias, p.right_columns);
  right_side_.nulls = nulls(p.left_alias, p.left_columns);
}

IntervalJoinRowOp::Slot IntervalJoinRowOp::kv_(bool left) const {
  return ctx_->keyed_state<std::string, std::vector<Buffered>>(left ? kIntervalLeftSlot : kIntervalRightSlot, string_codec(),
                                                                 buffered_list_codec());
}

std::optional<std::int64_t> IntervalJoinRowOp::ts_value_(const Row& row, const Side& side) const {
  return sql_ops::event_time_of(*operators::row_cell(row, side.ts));
}

Row IntervalJoinRowOp::build_joined_(const Row& left, const Row& right) {
  Row::container_type entries;
  entries.reserve(left.size() + right.size());
  left_side_.names.append(left, entries);
  const std::size_t split = entries.size();
  right_side_.names.append(right, entries);
  merge_entries(entries, split);
  return Row::from_entries(std::move(entries));
}

Row IntervalJoinRowOp::build_outer_(const Row& row, bool left) {
  Side& side = side_(left);
  Row::container_type entries;
  entries.reserve(row.size() + side.nulls.size());
  side.names.append(row, entries);
  const std::size_t split = entries.size();
  for (const InternedName& name : side.nulls) entries.emplace_back(name, JsonValue());
  merge_entries(entries, split);
  return Row::from_entries(std::move(entries));
}

void IntervalJoinRowOp::unmatchable_(Row& row, bool left, bool timeless, Batch<Row>::Rows& out) {
  if (side_(left).outer) {
    out.push_back(output_record_(build_outer_(row, left)));
  } else if (timeless) {
    time_drops_.add(ctx_, 1);
  }
}

void IntervalJoinRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  async_ = backend != nullptr && backend->supports_async_get();
  if (ctx_ != nullptr) {
    const bool left = left_list_.bind(ctx_, kLeftEntries, entry_codec(), buffered_bytes, std::string(), false);
    const bool right = right_list_.bind(ctx_, kRightEntries, entry_codec(), buffered_bytes, std::string(), false);
    if (left != right || (left && left_list_.restored_layout() != right_list_.restored_layout())) {
      throw_spill_error("inconsistent interval entry format");
    }
    partitioned_ = left;
  }
  if (partitioned_) {
    open_partitioned_(backend != nullptr && !left_list_.restored_layout());
  } else if (async_) {
    open_async_();
  } else {
    open_loaded_();
  }
}

void IntervalJoinRowOp::open_loaded_() {
  if (ctx_ == nullptr) return;
  if (ctx_->memory_budget != nullptr) {
    left_account_.bind(ctx_->memory_budget);
    right_account_.bind(ctx_->memory_budget);
    for (auto [buf, account] : {std::pair{&left_buf_, &left_account_}, std::pair{&right_buf_, &right_account_}}) {
      buf->account = account;
      buf->entry_bytes = buffered_bytes;
    }
  }
  if (ctx_->state_backend == nullptr) return;
  for (const bool left : {true, false}) {
    Buffer& buf = buffer_(left);
    buf.slot.emplace(kv_(left));
    sql_ops::strict_scan(*buf.slot, [&](const std::string& key, const std::vector<Buffered>& entries) {
      buf.adopt(key, entries);
    });
  }
}

void IntervalJoinRowOp::open_partitioned_(bool migrate) {
  if (!migrate) {
    // Only the due times are kept in memory, read once from the lists.
    for (const bool left : {true, false}) {
      PartitionedList<Buffered>& list = list_(left);
      Buffer& buf = buffer_(left);
      list.groups([&](const std::string& key, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) buf.track(key, list.at(key, i).value.ts);
      });
    }
    return;
  }
  // Buffers an earlier run kept in the slots move into the lists; they leave
  // the slots at the next checkpoint.
  for (const bool left : {true, false}) {
    PartitionedList<Buffered>& list = list_(left);
    Buffer& buf = buffer_(left);
    std::vector<std::string>& migrated = left ? migrated_left_ : migrated_right_;
    sql_ops::strict_scan(kv_(left), [&](const std::string& key, const std::vector<Buffered>& entries) {
      for (const Buffered& e : entries) {
        list.append(key, e);
        buf.track(key, e.ts);
      }
      migrated.push_back(key);
    });
  }
}

void IntervalJoinRowOp::process_element1(Input1& element, Output& out) { process_(element, true, out); }
void IntervalJoinRowOp::process_element2(Input2& element, Output& out) { process_(element, false, out); }

void IntervalJoinRowOp::process_(StreamElement<Row>& element, bool left, Output& out) {
  if (!element.is_data()) return;
  Batch<Row>::Rows rows;
  for (Record<Row>& record : element.batch().rows()) {
    if (partitioned_) {
      handle_entries_(record.value, left, rows, out);
    } else {
      handle_loaded_(record.value, left, rows);
    }
  }
  emit_rows(rows, out);
}

void IntervalJoinRowOp::handle_loaded_(Row& row, bool left, Batch<Row>::Rows& out) {
  Side& side = side_(left);
  const std::optional<std::int64_t> t = ts_value_(row, side);
  if (!t) return unmatchable_(row, left, true, out);
  side.key.joined_into(row, key_scratch_);
  if (key_scratch_.empty()) return unmatchable_(row, left, false, out);
  bool any = false;
  Buffer& other = buffer_(!left);
  if (auto it = other.buckets.find(key_scratch_); it != other.buckets.end()) {
    bool flagged = false;
    for (Buffered& e : it->second.entries) {
      if (!(left ? matches_(*t, e.ts) : matches_(e.ts, *t))) continue;
      out.push_back(output_record_(left ? build_joined_(row, e.value) : build_joined_(e.value, row)));
      any = true;
      flagged = flagged || !e.matched;
      e.matched = true;
    }
    // Rows flagged just now change the other side's stored buffer.
    if (flagged) other.mark(it->first, it->second);
  }
  buffer_(left).append(key_scratch_, Buffered{*t, std::move(row), any});
}

void IntervalJoinRowOp::handle_entries_(Row& row, bool left, Batch<Row>::Rows& out, Output& emitter) {
  Side& side = side_(left);
  const std::optional<std::int64_t> t = ts_value_(row, side);
  if (!t) return unmatchable_(row, left, true, out);
  side.key.joined_into(row, key_scratch_);
  if (key_scratch_.empty()) return unmatchable_(row, left, false, out);
  PartitionedList<Buffered>& other = list_(!left);
  bool any = false;
  const std::uint64_t n = other.size(key_scratch_);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto e = other.at(key_scratch_, i);
    if (!(left ? matches_(*t, e.value.ts) : matches_(e.value.ts, *t))) continue;
    out.push_back(output_record_(left ? build_joined_(row, e.value.value) : build_joined_(e.value.value, row)));
    any = true;
    // Written back on its first match only.
    if (!e.value.matched) {
      e.value.matched = true;
      other.put(key_scratch_, i, e.value);
    }
    if (out.size() >= kEntryBatch) emit_rows(out, emitter);
  }
  list_(left).append(key_scratch_, Buffered{*t, std::move(row), any});
  buffer_(left).track(key_scratch_, *t);
}

bool IntervalJoinRowOp::evict_(std::vector<Buffered>& entries, std::int64_t reference, bool left,
                               Batch<Row>::Rows& out) {
  const Buffer& buf = buffer_(left);
  const bool outer = side_(left).outer;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Buffered& e = entries[i];
    if (!buf.expires(e.ts, reference)) {
      if (kept != i) entries[kept] = std::move(e);
      ++kept;
    } else if (outer && !e.matched) {
      out.push_back(output_record_(build_outer_(e.value, left)));
    }
  }
  const bool changed = kept != entries.size();
  entries.resize(kept);
  return changed;
}

void IntervalJoinRowOp::expire_loaded_(std::int64_t watermark, Batch<Row>::Rows& out) {
  for (const bool left : {true, false}) {
    const bool outer = side_(left).outer;
    buffer_(left).expire(watermark, false, [&](Buffered& e) {
      if (outer && !e.matched) out.push_back(output_record_(build_outer_(e.value, left)));
    });
  }
}

void IntervalJoinRowOp::expire_entries_(std::int64_t watermark, Batch<Row>::Rows& out, Output& emitter) {
  for (const bool left : {true, false}) {
    PartitionedList<Buffered>& list = list_(left);
    Buffer& buf = buffer_(left);
    const bool outer = side_(left).outer;
    buf.expire_keys(watermark, false, [&](const std::string& key, Buffer::Bucket&) -> std::optional<std::int64_t> {
      const std::uint64_t n = list.size(key);
      std::uint64_t kept = 0;
      std::int64_t next_due = std::numeric_limits<std::int64_t>::max();
      for (std::uint64_t i = 0; i < n; ++i) {
        auto e = list.at(key, i);
        if (!buf.expires(e.value.ts, watermark)) {
          next_due = std::min(next_due, buf.expiry_of(e.value.ts));
          if (kept != i) list.put(key, kept, e.value);
          ++kept;
          continue;
        }
        if (outer && !e.value.matched) {
          out.push_back(output_record_(build_outer_(e.value.value, left)));
          if (out.size() >= kEntryBatch) emit_rows(out, emitter);
        }
      }
      if (kept > 0) {
        list.truncate(key, kept);
        return next_due;
      }
      list.erase_group(key);
      return std::nullopt;
    });
  }
}

void IntervalJoinRowOp::on_watermark(Watermark watermark, Output& out) {
  // Rows of the asynchronous mode expire by their timers, which the stage
  // ran before this watermark; an idle one leaves them registered.
  if (async_) {
    out.emit_watermark(watermark);
    return;
  }
  if (!watermark.idle) {
    Batch<Row>::Rows rows;
    if (partitioned_) {
      expire_entries_(watermark.timestamp, rows, out);
    } else {
      expire_loaded_(watermark.timestamp, rows);
    }
    emit_rows(rows, out);
  }
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

void IntervalJoinRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  if (async_ || ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  if (!partitioned_) {
    left_buf_.persist();
    right_buf_.persist();
    return;
  }
  left_list_.snapshot();
  right_list_.snapshot();
  for (const bool left : {true, false}) {
    std::vector<std::string>& migrated = left ? migrated_left_ : migrated_right_;
    if (migrated.empty()) continue;
    Slot slot = kv_(left);
    for (const std::string& key : migrated) slot.erase(key);
    migrated.clear();
  }
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

// Required, and not empty.
std::string required(const plugin::BuildContext& ctx, std::string_view name) {
  std::string value = param(ctx, name).value_or("");
  if (value.empty()) throw std::runtime_error("interval_join_row: '" + std::string(name) + "' param is required");
  return value;
}

std::int64_t offset(const plugin::BuildContext& ctx, std::string_view name) {
  const auto text = param(ctx, name);
  return text ? parse_leading_int64(*text).value_or(0) : 0;
}

// Split at every comma, untrimmed; empty pieces dropped.
std::vector<std::string> column_list(const plugin::BuildContext& ctx, std::string_view name) {
  std::vector<std::string> out;
  const std::string text = param(ctx, name).value_or("");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_interval_join_row(const plugin::BuildContext& ctx) {
  using sql::IntervalJoinKind;
  sql::IntervalJoinRowOp::Params p;
  const std::string type = param(ctx, "join_type").value_or("inner");
  if (type == "inner") {
    p.kind = IntervalJoinKind::inner;
  } else if (type == "left_outer") {
    p.kind = IntervalJoinKind::left_outer;
  } else if (type == "right_outer") {
    p.kind = IntervalJoinKind::right_outer;
  } else if (type == "full_outer") {
    p.kind = IntervalJoinKind::full_outer;
  } else {
    throw std::runtime_error("interval_join_row: unknown join_type '" + type + "'");
  }
  p.left_key_column = required(ctx, "left_key_column");
  p.right_key_column = required(ctx, "right_key_column");
  p.left_ts_column = required(ctx, "left_ts_column");
  p.right_ts_column = required(ctx, "right_ts_column");
  p.left_alias = required(ctx, "left_alias");
  p.right_alias = required(ctx, "right_alias");
  p.lower_offset_ms = offset(ctx, "lower_offset_ms");
  p.upper_offset_ms = offset(ctx, "upper_offset_ms");
  p.left_columns = column_list(ctx, "left_columns");
  p.right_columns = column_list(ctx, "right_columns");
  return std::make_shared<sql::IntervalJoinRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
