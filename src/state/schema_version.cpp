/*
 * Keeps two per-operator tables, schema versions by state type and fingerprints by slot, and turns
 * each into line-based text and back. pack writes one line per entry from the sorted entries(), so
 * equal maps give equal text whatever the hash order. unpack splits the text with for_each_line,
 * checks the number fields strictly and stores each line through set, so text read back obeys the
 * same name rules as direct calls.
 */
#include "state/schema_version.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <stdexcept>

namespace rivul {

bool detail::all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Both set methods refuse names with these characters, since pack writes names unescaped and
// unpack would split the line in the wrong place.
bool has_delimiter(std::string_view s) { return s.find_first_of("|\n") != std::string_view::npos; }

// Mixes the operator id into the name's hash, so that one name used by several operators spreads
// over the buckets. The result serves only the in-memory tables; no packed text depends on it.
std::size_t combine(std::uint64_t op, std::string_view s) {
  std::size_t h = std::hash<std::string_view>{}(s);
  return h ^ (std::hash<std::uint64_t>{}(op) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// One or more digits whose value fits in U; leading zeros allowed.
template <typename U>
std::optional<U> parse_decimal(std::string_view s) noexcept {
  if (!detail::all_digits(s)) return std::nullopt;
  U v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Too large a value sets ec, so "4294967296" yields nothing as a 32-bit number, while "007"
  // yields 7.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> detail::parse_decimal_u64(std::string_view s) noexcept {
  return parse_decimal<std::uint64_t>(s);
}

std::optional<std::uint32_t> detail::parse_decimal_u32(std::string_view s) noexcept {
  return parse_decimal<std::uint32_t>(s);
}

std::optional<std::uint64_t> detail::parse_fingerprint_hex(std::string_view s) noexcept {
  // Sixteen digits fill 64 bits exactly, so with length and digits checked here the conversion
  // below cannot overflow and its result needs no check.
  const bool hex = !s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

void detail::append_fingerprint_hex(std::string& out, std::uint64_t fingerprint) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes four bits at a time from the top, so leading zeros are kept: 255 becomes
  // "00000000000000ff".
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(fingerprint >> shift) & 0xF];
}

void detail::for_each_line(std::string_view text, const std::function<void(std::string_view)>& fn) {
  std::size_t pos = 0;
  // pos may equal the size, as after a final LF; the search then finds nothing, no empty line is
  // passed on, and pos moves past the end to stop the loop. "a", LF, LF, "b" calls fn with "a" and
  // "b".
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > pos) fn(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::size_t StateVersionMap::KeyHash::operator()(const Key& k) const noexcept {
  return combine(k.op_id, k.state_type);
}

void StateVersionMap::set(std::uint64_t op_id, std::string state_type, std::uint32_t version,
                          std::string slot) {
  if (has_delimiter(state_type))
    throw std::invalid_argument(
        "StateVersionMap::set: state_type must not contain '\\n' or '|' (delimiters reserved for "
        "on-disk packing)");
  if (has_delimiter(slot))
    throw std::invalid_argument(
        "StateVersionMap::set: slot must not contain '\\n' or '|' (delimiters reserved for on-disk "
        "packing)");
  Key key{op_id, std::move(state_type)};
  auto it = map_.find(key);
  if (it != map_.end()) {
    // An empty slot on either side is no conflict, so a state type can get its slot later. The
    // test comes before the assignment, so a refused call leaves the map unchanged.
    if (!it->second.slot.empty() && !slot.empty() && it->second.slot != slot)
      throw std::invalid_argument("StateVersionMap::set: state_type '" + key.state_type +
                                  "' is already bound to slot '" + it->second.slot +
                                  "' on this operator; give each keyed-state slot a distinct "
                                  "state_type tag");
    // The version is replaced without comparing it with the old one, so a lower number is accepted
    // too.
    it->second = Stamp{version, std::move(slot)};
    return;
  }
  map_.emplace(std::move(key), Stamp{version, std::move(slot)});
}

std::optional<std::uint32_t> StateVersionMap::get(std::uint64_t op_id, std::string_view state_type) const {
  auto it = map_.find(Key{op_id, std::string(state_type)});
  if (it == map_.end()) return std::nullopt;
  return it->second.version;
}

std::vector<StateVersionEntry> StateVersionMap::entries() const {
  std::vector<StateVersionEntry> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back({k.op_id, k.state_type, v.version, v.slot});
  // std::string compares bytewise as unsigned chars, a proper prefix first.
  std::sort(out.begin(), out.end(), [](const StateVersionEntry& a, const StateVersionEntry& b) {
    // No two entries tie, since operator id and state type together are the map key, so the order
    // is fully fixed.
    if (a.op_id != b.op_id) return a.op_id < b.op_id;
    return a.state_type < b.state_type;
  });
  return out;
}

std::string StateVersionMap::pack() const {
  std::string out;
  bool first = true;
  for (const auto& e : entries()) {
    if (!first) out += '\n';
    first = false;
    out += std::to_string(e.op_id);
    out += '|';
    out += e.state_type;
    out += '|';
    out += std::to_string(e.version);
    // The slot field is left out when empty: operator 7, state type "count", version 2 gives
    // "7|count|2", and with slot "sum" it gives "7|count|2|sum".
    if (!e.slot.empty()) {
      out += '|';
      out += e.slot;
    }
  }
  return out;
}

StateVersionMap StateVersionMap::unpack(std::string_view text) {
  StateVersionMap m;
  detail::for_each_line(text, [&m](std::string_view line) {
    const std::size_t p1 = line.find('|');
    if (p1 == std::string_view::npos)
      throw std::runtime_error("StateVersionMap::unpack: missing '|' separator in line");
    const std::size_t p2 = line.find('|', p1 + 1);
    if (p2 == std::string_view::npos)
      throw std::runtime_error("StateVersionMap::unpack: missing second '|' separator");
    const std::size_t p3 = line.find('|', p2 + 1);
    std::string_view version_text;
    std::string_view slot;
    // Two separators mean no slot; with three, the rest of the line is the slot, which may be
    // empty.
    if (p3 == std::string_view::npos) {
      version_text = line.substr(p2 + 1);
    } else {
      version_text = line.substr(p2 + 1, p3 - p2 - 1);
      slot = line.substr(p3 + 1);
      if (slot.find('|') != std::string_view::npos)
        throw std::runtime_error("StateVersionMap::unpack: too many '|' separators in line");
    }
    const auto op = parse_decimal<std::uint64_t>(line.substr(0, p1));
    if (!op) throw std::runtime_error("StateVersionMap::unpack: invalid op_id");
    const auto version = parse_decimal<std::uint32_t>(version_text);
    if (!version) throw std::runtime_error("StateVersionMap::unpack: invalid version");
    // A repeated operator and state type replaces the earlier line, unless the two name different
    // slots; set then throws std::invalid_argument, not the std::runtime_error of the checks
    // above.
    m.set(*op, std::string(line.substr(p1 + 1, p2 - p1 - 1)), *version, std::string(slot));
  });
  return m;
}

std::size_t StateFingerprintMap::KeyHash::operator()(const Key& k) const noexcept {
  return combine(k.op_id, k.slot);
}

void StateFingerprintMap::set(std::uint64_t op_id, const std::string& slot, std::uint64_t fingerprint) {
  if (has_delimiter(slot))
    throw std::invalid_argument(
        "StateFingerprintMap: slot must not contain '\\n' or '|' (delimiters reserved for the "
        "packing format)");
  // Unlike in the version map, a second value for the same slot simply replaces the first.
  map_.insert_or_assign(Key{op_id, slot}, fingerprint);
}

std::optional<std::uint64_t> StateFingerprintMap::get(std::uint64_t op_id, std::string_view slot) const {
  auto it = map_.find(Key{op_id, std::string(slot)});
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void StateFingerprintMap::clear_for(std::uint64_t op_id, std::string_view slot) {
  if (!slot.empty()) {
    map_.erase(Key{op_id, std::string(slot)});
    return;
  }
  std::erase_if(map_, [op_id](const auto& kv) { return kv.first.op_id == op_id; });
}

std::vector<StateFingerprintEntry> StateFingerprintMap::entries() const {
  std::vector<StateFingerprintEntry> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back({k.op_id, k.slot, v});
  std::sort(out.begin(), out.end(), [](const StateFingerprintEntry& a, const StateFingerprintEntry& b) {
    if (a.op_id != b.op_id) return a.op_id < b.op_id;
    return a.slot < b.slot;
  });
  return out;
}

std::string StateFingerprintMap::pack() const {
  std::string out;
  bool first = true;
  for (const auto& e : entries()) {
    if (!first) out += '\n';
    first = false;
    out += std::to_string(e.op_id);
    out += '|';
    out += e.slot;
    out += '|';
    // The fixed width makes a line look like "7|sum|00000000000000ff".
    detail::append_fingerprint_hex(out, e.fingerprint);
  }
  return out;
}

StateFingerprintMap StateFingerprintMap::unpack(std::string_view text) {
  StateFingerprintMap m;
  detail::for_each_line(text, [&m](std::string_view line) {
    const std::size_t p1 = line.find('|');
    // A missing first separator carries over as npos, so one test below refuses lines with fewer
    // or more than two separators.
    const std::size_t p2 = p1 == std::string_view::npos ? p1 : line.find('|', p1 + 1);
    if (p2 == std::string_view::npos || line.find('|', p2 + 1) != std::string_view::npos)
      throw std::runtime_error("StateFingerprintMap::unpack: a line is not '<op>|<slot>|<fp-hex>'");
    const std::string_view op_text = line.substr(0, p1);
    // stoull would skip leading spaces and take a sign, so the digits are checked first.
    if (!detail::all_digits(op_text)) throw std::runtime_error("StateFingerprintMap::unpack: invalid op_id");
    // Digits beyond 64 bits surface as the standard out-of-range error.
    const std::uint64_t op = std::stoull(std::string(op_text), nullptr, 10);
    const auto fp = detail::parse_fingerprint_hex(line.substr(p2 + 1));
    if (!fp) throw std::runtime_error("StateFingerprintMap::unpack: invalid fingerprint hex");
    m.set(op, std::string(line.substr(p1 + 1, p2 - p1 - 1)), *fp);
  });
  return m;
}

}  // namespace rivul
