#include "sql_ops/window/window_state.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/aggregate/agg_codec.h"

namespace rivul::sql {

namespace {

// end, start, key text length and state count.
constexpr std::size_t kFixedWindowBytes = 8 + 8 + 4 + 4;
// The fewest bytes a state takes in its byte form: a bound for the count
// check only, so any small positive number is sound.
constexpr std::size_t kMinStateBytes = 1;

// A name or string of printable ASCII without quote or backslash, from a
// quote at `at`: its text, with `at` past the closing quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t begin = ++at;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') return text.substr(begin, at++ - begin);
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
  }
  return std::nullopt;
}

// The key cells of a compact object text whose names are plain, and whose
// values are plain strings, integers of up to 18 digits, booleans or null,
// each name once, as the parser reads them, put in `out`; false for any
// other text. The window's key text is read with every row on a backend
// that reads asynchronously.
// With a null `out`, only whether the text is one whose names ascend by
// their bytes, as the cells are kept: writing the cells read from it gives
// that text again.
bool plain_key_cells(std::string_view text, Row* out) {
  if (out != nullptr) out->clear();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  if (text.size() == 2) return true;
  std::optional<std::string_view> last_name;
  std::size_t at = 1;
  for (;;) {
    const auto name = plain_string(text, at);
    if (!name || at >= text.size() || text[at++] != ':') return false;
    config::JsonValue cell;
    if (at < text.size() && text[at] == '"') {
      const auto value = plain_string(text, at);
      if (!value) return false;
      if (out != nullptr) cell = config::JsonValue(std::string(*value));
    } else {
      const std::size_t end = text.find_first_of(",}", at);
      if (end == std::string_view::npos) return false;
      const std::string_view value = text.substr(at, end - at);
      if (value == "true" || value == "false") {
        cell = config::JsonValue(value == "true");
      } else if (auto plain = agg_codec_detail::plain_cell(value)) {
        cell = std::move(*plain);
      } else {
        return false;
      }
      at = end;
    }
    if (out != nullptr) {
      if (!out->emplace(*name, std::move(cell)).second) return false;
    } else {
      if (last_name && !(*last_name < *name)) return false;
      last_name = name;
    }
    if (at >= text.size()) return false;
    const char next = text[at++];
    if (next == '}') return at == text.size();
    if (next != ',') return false;
  }
}

// Printable ASCII without quote or backslash: written as it is.
bool plain_text(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

void put_chars(Bytes& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// Appends `"name":cell` when both are plain; false otherwise, with part of
// it perhaps appended.
bool put_plain_entry(Bytes& out, std::string_view name, const config::JsonValue& cell) {
  if (!plain_text(name)) return false;
  put_chars(out, "\"");
  put_chars(out, name);
  put_chars(out, "\":");
  switch (cell.kind()) {
    case config::JsonValue::null_kind: put_chars(out, "null"); return true;
    case config::JsonValue::bool_kind: put_chars(out, cell.get<bool>() ? "true" : "false"); return true;
    case config::JsonValue::int_kind: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, cell.get<std::int64_t>()).ptr;
      put_chars(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
      return true;
    }
    case config::JsonValue::string_kind: {
      const auto& value = cell.get<std::string>();
      if (!plain_text(value)) return false;
      put_chars(out, "\"");
      put_chars(out, value);
      put_chars(out, "\"");
      return true;
    }
    default: return false;
  }
}

// Appends the key cells' object text as a 32-bit length and the text, when
// every name and cell is one plain_key_cells reads back; false, appending
// nothing, otherwise.
bool put_plain_key_cells(Bytes& out, const Row& keys) {
  const std::size_t at = out.size();
  detail::append_u32_le(out, 0);  // the length, once the text is there
  put_chars(out, "{");
  bool first = true;
  for (const auto& [name, cell] : keys) {
    if (!first) put_chars(out, ",");
    first = false;
    if (!put_plain_entry(out, name.str(), cell)) {
      out.resize(at);
      return false;
    }
  }
  put_chars(out, "}");
  detail::write_u32_le(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
  return true;
}

void put_bounds(std::int64_t end, std::int64_t start, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + 16);
  detail::write_i64_le(out.data() + at, end);
  detail::write_i64_le(out.data() + at + 8, start);
}

void put_states(std::span<const AggState> states, Bytes& out) {
  detail::append_u32_le(out, static_cast<std::uint32_t>(states.size()));
  for (const AggState& state : states) agg_codec_detail::encode_agg_state(out, state);
}

void put_key_cells(const Row& keys, Bytes& out) {
  if (!put_plain_key_cells(out, keys)) agg_codec_detail::put_json(out, config::JsonValue(to_json_object(keys)));
}

void encode_windows_into(const WindowMap& windows, std::span<const std::string_view> key_texts, Bytes& out) {
  detail::append_u32_le(out, static_cast<std::uint32_t>(windows.size()));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& [end, bucket] = windows[i];
    put_bounds(end, bucket.start, out);
    if (i < key_texts.size() && !key_texts[i].empty()) {
      detail::append_u32_le(out, static_cast<std::uint32_t>(key_texts[i].size()));
      put_chars(out, key_texts[i]);
    } else {
      put_key_cells(bucket.key_values, out);
    }
    put_states(bucket.states, out);
  }
}

// The windows of `bytes` into `windows`; with `key_texts`, each window's key
// text is kept there instead of read into its key cells. Of two windows with
// one end the first is kept: false (leaving `windows` unspecified) where the
// input does not decode, and `sorted` false where its ends are not strictly
// ascending.
bool decode_windows(std::span<const std::byte> bytes, WindowMap& windows, std::vector<std::string_view>* key_texts,
                    bool& sorted) {
  agg_codec_detail::Reader in(bytes);
  const std::uint32_t count = in.u32();
  if (!in.ok || !in.can_hold(count, kFixedWindowBytes)) return false;
  windows.resize(count);
  if (key_texts != nullptr) key_texts->resize(count);
  sorted = true;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto& [end, bucket] = windows[i];
    end = in.i64();
    if (i > 0 && end <= windows[i - 1].first) sorted = false;
    bucket.start = in.i64();
    const std::string_view keys = in.text_view();
    if (!in.ok) return false;
    // A plain text is what writing its cells gives again; any other is read
    // into them, as it is written back from them.
    if (key_texts != nullptr) (*key_texts)[i] = {};
    if (key_texts != nullptr && plain_key_cells(keys, nullptr)) {
      (*key_texts)[i] = keys;
      bucket.key_values.clear();
    } else if (!plain_key_cells(keys, &bucket.key_values)) {
      try {
        config::JsonValue parsed = config::parse(keys);
        auto* object = std::get_if<config::JsonValue::Object>(&parsed.value);
        bucket.key_values = object != nullptr ? row_columns_from_json(std::move(*object)) : Row{};
      } catch (const std::exception&) {
        return false;
      }
    }
    const std::uint32_t states = in.u32();
    if (!in.ok || !in.can_hold(states, kMinStateBytes)) return false;
    bucket.states.resize(states);
    for (AggState& state : bucket.states) {
      agg_codec_detail::decode_agg_state_into(in, state);
      if (!in.ok) return false;
    }
  }
  return true;
}

}  // namespace

bool decode_window_map_into(std::span<const std::byte> bytes, WindowMap& windows) {
  bool sorted = true;
  if (!decode_windows(bytes, windows, nullptr, sorted)) return false;
  if (sorted) return true;
  // In end order, the first of equal ends kept.
  const auto by_end = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(windows.begin(), windows.end(), by_end)) std::stable_sort(windows.begin(), windows.end(), by_end);
  const auto same_end = [](const auto& a, const auto& b) { return a.first == b.first; };
  windows.erase(std::unique(windows.begin(), windows.end(), same_end), windows.end());
  return true;
}

bool decode_window_states_into(std::span<const std::byte> bytes, WindowMap& windows,
                               std::vector<std::string_view>& key_texts) {
  bool sorted = true;
  if (!decode_windows(bytes, windows, &key_texts, sorted)) return false;
  if (sorted) return true;
  // Rare, and never written so here: the texts would have to follow the
  // windows through the reordering.
  key_texts.clear();
  return decode_window_map_into(bytes, windows);
}

void encode_window_map_into(const WindowMap& windows, std::span<const std::string_view> key_texts, Bytes& out) {
  encode_windows_into(windows, key_texts, out);
}

void encode_window_into(std::int64_t end, std::int64_t start, const Row& keys, std::span<const AggState> states,
                        Bytes& out) {
  put_bounds(end, start, out);
  put_key_cells(keys, out);
  put_states(states, out);
}

Codec<WindowMap> window_map_codec() {
  Codec<WindowMap> c;
  c.encode = [](const WindowMap& windows) {
    Bytes out;
    encode_windows_into(windows, {}, out);
    return out;
  };
  c.decode = [](std::span<const std::byte> bytes) -> std::optional<WindowMap> {
    WindowMap windows;
    if (!decode_window_map_into(bytes, windows)) return std::nullopt;
    return windows;
  };
  c.encode_into = [](const WindowMap& windows, Bytes& out) { encode_windows_into(windows, {}, out); };
  return c;
}

std::uint64_t window_map_retained_bytes(const WindowMap& windows) {
  std::uint64_t total = 24;
  for (const auto& [end, bucket] : windows) {
    std::uint64_t keys = 24 + 40 * std::uint64_t(bucket.key_values.capacity());
    for (const auto& [name, cell] : bucket.key_values) keys += cell.retained_bytes() - 32;
    std::uint64_t states = 32 + 104 * std::uint64_t(bucket.states.capacity());
    for (const AggState& state : bucket.states) states += agg_state_retained_bytes(state) - 104;
    total += 40 + keys + states;
  }
  return total;
}

}  // namespace rivul::sql
