// The string, time and JSON kernels of value expressions. Strings are handled
// as UTF-8 characters: lengths, positions, cuts, paddings and reversal never
// split a character, so no operation makes invalid UTF-8 out of valid input.

#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "columnar/array.h"
#include "columnar/builder.h"

#include "json/decimal.h"
#include "json/utf8.h"
#include "expr/json_value_ops_internal.h"
#include "expr/regex.h"
#include "expr/timestamp_json_path.h"

namespace rivul::operators::value_expr_detail {

using config::JsonValue;

namespace {

// Results of repeat, lpad, rpad and replace beyond this many bytes are null.
constexpr std::size_t kMaxBuiltText = std::size_t{16} << 20;
// Each thread keeps up to this many patterns in cached_regex; the next new pattern pushes out the
// one that was inserted first.
constexpr std::size_t kRegexCacheSize = 64;

bool is_null_value(const JsonValue& v) noexcept { return v.kind() == JsonValue::null_kind; }

// The guard for kernels where one null argument makes the whole result null. pad, json_path and
// the time kernels test their arguments one by one instead, since they treat them differently.
bool any_null(const std::vector<JsonValue>& args) {
  for (const auto& a : args) {
    if (is_null_value(a)) return true;
  }
  return false;
}

// Byte offsets of the characters of a text, with the end as the last entry.
std::vector<std::size_t> char_starts(std::string_view s) {
  // One entry per byte plus the end is the most there can be. "añb" (4 bytes) gives 0, 1, 3, 4 and
  // an empty text gives the single entry 0, so the number of characters is the size minus one.
  std::vector<std::size_t> starts;
  starts.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); i += config::utf8_char_length(s, i)) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

std::size_t char_count(std::string_view s) {
  // Most texts are ASCII: eight bytes at a time while no byte has its high
  // bit, each of them one character.
  std::size_t i = 0;
  // The word is filled by memcpy because the text may start at any address, where a direct 64-bit
  // read could be misaligned.
  for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  // Each byte before i was a character of its own. The loop below counts the rest: the block
  // holding the first non-ASCII byte, or a tail of fewer than eight bytes. "abcdefghñ" passes one
  // block, so n starts at 8 and ends at 9.
  std::size_t n = i;
  for (; i < s.size(); i += config::utf8_char_length(s, i)) ++n;
  return n;
}

// Byte offset of character number k (0-based), or the end when there are fewer.
std::size_t char_offset(std::string_view s, std::size_t k) {
  std::size_t i = 0;
  while (k > 0 && i < s.size()) {
    i += config::utf8_char_length(s, i);
    --k;
  }
  return i;
}

// Bytes of multi-byte characters have the high bit set and fall outside both ranges, so non-ASCII
// letters stay as they are and the text keeps its length.
std::string ascii_case(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }



enum class Trim : std::uint8_t { both, left, right };

// The optional second argument is a set of characters, not a prefix or suffix to match:
// btrim("xyabcyx", "xy") gives "abc". The set is cut into whole characters so that a multi-byte
// one is compared as a unit and no part of a character is removed.
JsonValue trim(Trim side, const std::vector<JsonValue>& args) {
  if (any_null(args)) return {};
  const std::string s = to_text(args[0]);
  const std::string set = args.size() == 2 ? to_text(args[1]) : std::string(" \t\n\r");
  std::vector<std::string_view> set_chars;
  for (std::size_t i = 0; i < set.size();) {
    const std::size_t n = config::utf8_char_length(set, i);
    set_chars.push_back(std::string_view(set).substr(i, n));
    i += n;
  }
  const auto in_set = [&](std::string_view c) {
    for (auto x : set_chars) {
      if (x == c) return true;
    }
    return false;
  };
  const std::vector<std::size_t> starts = char_starts(s);
  // starts ends with the text's size, so last is the character count and starts[last] is a valid
  // index. Both loops stop when first meets last, so a text made wholly of set characters ends as
  // an empty text.
  std::size_t first = 0, last = starts.size() - 1;  // characters [first, last)
  const auto char_at = [&](std::size_t k) { return std::string_view(s).substr(starts[k], starts[k + 1] - starts[k]); };
  if (side != Trim::right) {
    while (first < last && in_set(char_at(first))) ++first;
  }
  if (side != Trim::left) {
    while (last > first && in_set(char_at(last - 1))) --last;
  }
  return s.substr(starts[first], starts[last] - starts[first]);
}

// One compiled pattern per text, kept per thread; patterns the engine refuses
// are remembered too, so they are not compiled again.
std::shared_ptr<const sql::Regex> cached_regex(const std::string& pattern, bool* too_complex) {
  struct Cache {
    std::unordered_map<std::string, sql::Regex::Compiled> entries;
    std::deque<std::string> order;
  };
  // With one cache per thread no lock is needed, but a pattern is compiled once in each thread
  // that uses it.
  thread_local Cache cache;
  auto it = cache.entries.find(pattern);
  if (it == cache.entries.end()) {
    // entries and order must hold the same keys. Eviction goes by insertion, and a hit does not
    // move a pattern back in the queue. The erase comes before pop_front because it takes its key
    // by reference from the front of the queue.
    if (cache.order.size() >= kRegexCacheSize) {
      cache.entries.erase(cache.order.front());
      cache.order.pop_front();
    }
    it = cache.entries.emplace(pattern, sql::Regex::compile(pattern)).first;
    cache.order.push_back(pattern);
  }
  *too_complex = it->second.outcome == sql::Regex::Outcome::too_complex;
  // The caller gets a share of the regex, so it stays alive even if a later pattern evicts its
  // entry. The pointer can be null for a refused pattern, and callers test it before use.
  return it->second.regex;
}

// The first delimiter in s from `from`. A one-byte delimiter is searched for
// as a byte: the general search compares the rest at every candidate.
std::size_t find_delimiter(std::string_view s, std::string_view delimiter, std::size_t from) {
  // With no occurrence this gives npos, which has the same value for std::string and
  // std::string_view.
  return delimiter.size() == 1 ? s.find(delimiter[0], from) : s.find(delimiter, from);
}

// The pieces of s split at every occurrence of a non-empty delimiter.
std::vector<std::string> split(const std::string& s, const std::string& delimiter) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  // The delimiter must not be empty: it would be found at i each time and the loop would not
  // advance. split_index and split_part test for that before calling.
  for (std::size_t at; (at = find_delimiter(s, delimiter, i)) != std::string::npos; i = at + delimiter.size()) {
    pieces.push_back(s.substr(i, at - i));
  }
  // The rest after the last delimiter is a piece even when it is empty, so there is at least one
  // piece: "a," gives "a" and "", and an empty text gives one empty piece.
  pieces.push_back(s.substr(i));
  return pieces;
}

// Shared by left and right; the flag picks the start or the end of the text. A count below 1 gives
// an empty text, while a count that is no number gives null.
JsonValue left_right(bool left, const std::vector<JsonValue>& args) {
  if (any_null(args)) return {};
  auto count = integer_arg(args[1]);
  if (!count) return {};
  if (*count < 1) return std::string();
  const std::string s = to_text(args[0]);
  const std::size_t n = char_count(s);
  // The count is at least 1 here, so the unsigned cast keeps its value, and the minimum makes a
  // count past the end take the whole text. It also keeps n - take below from wrapping around.
  const std::size_t take = std::size_t(std::min<std::uint64_t>(std::uint64_t(*count), n));
  if (left) return s.substr(0, char_offset(s, take));
  // The cut is found by counting from the front: for "añb" and a count of 2, n - take is 1, the
  // offset is 1 and the result is "ñb".
  return s.substr(char_offset(s, n - take));
}

// A null text or a length that is no number gives null, but a null fill does not: it falls back to
// a space, as does a missing one.
JsonValue pad(bool in_front, const std::vector<JsonValue>& args) {
  if (is_null_value(args[0])) return {};
  auto length = integer_arg(args[1]);
  if (!length) return {};
  // A negative length counts as 0, which leads to an empty text through the cut below.
  const std::uint64_t target = std::uint64_t(std::max<std::int64_t>(*length, 0));
  const std::string s = to_text(args[0]);
  const std::size_t n = char_count(s);
  // A text already long enough is cut to its first target characters, for lpad as well as rpad.
  if (n >= target) return s.substr(0, char_offset(s, std::size_t(target)));
  const std::string fill = args.size() == 3 && !is_null_value(args[2]) ? to_text(args[2]) : std::string(" ");
  if (fill.empty()) return s;
  // Tested before the loop, so that a huge length gives null at once instead of after building
  // megabytes of padding.
  if (target - n > kMaxBuiltText) return {};  // every character takes at least a byte
  std::string padding;
  std::uint64_t missing = target - n;
  // The fill is repeated character by character and may stop partway through: lpad("5", 4, "ab")
  // has 3 characters missing, builds "aba" and gives "aba5".
  for (std::size_t i = 0; missing > 0; --missing) {
    const std::size_t len = config::utf8_char_length(fill, i);
    padding.append(fill, i, len);
    // The test above counts characters, while this one counts bytes, which a multi-byte fill or a
    // long text can push over the limit sooner.
    if (padding.size() + s.size() > kMaxBuiltText) return {};
    i += len;
    if (i >= fill.size()) i = 0;
  }
  return in_front ? padding + s : s + padding;
}

// ---- time ----

// ms rounded down to a multiple of unit; null when that leaves the int64 range.
JsonValue floor_to(std::int64_t ms, std::int64_t unit) {
  // Rounding goes down for times before 1970 too: -1 with a unit of 1000 has quotient -1 and gives
  // -1000, not 0. The product can overflow when ms is close to the lowest int64 value.
  std::int64_t r = 0;
  if (__builtin_mul_overflow(floor_div(ms, unit), unit, &r)) return {};
  return r;
}

// Turns a day number counted from 1970-01-01 into epoch milliseconds, or null when the product
// leaves the int64 range.
JsonValue day_start(std::int64_t day) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(day, kMsPerDay, &r)) return {};
  return r;
}

// ---- JSON ----

enum class JsonPath : std::uint8_t { value, query, exists };

// Serves json_value, json_query and json_exists, which differ in what they give once the path is
// followed. The path must be a string cell; a null document or any other kind of path gives null
// in all three.
JsonValue json_path(JsonPath op, const std::vector<JsonValue>& args) {
  if (is_null_value(args[0]) || !args[1].is<std::string>()) return {};
  auto steps = parse_json_path(args[1].get<std::string>());
  // A path that does not parse is answered as one that finds nothing: false for exists, null for
  // the others.
  if (!steps) return op == JsonPath::exists ? JsonValue(false) : JsonValue();
  auto found = navigate_json(coerce_json(args[0]), *steps);
  // This comes before the look at the kind, so a path that leads to a JSON null exists, although
  // value and query both give null for it.
  if (op == JsonPath::exists) return found.has_value();
  if (!found) return {};
  switch (found->kind()) {
    case JsonValue::array_kind:
    case JsonValue::object_kind:
      // query answers for arrays and objects and value for scalars, each giving null for the
      // other's kinds. If the path finds [1,2], json_query gives its JSON text and json_value
      // gives null.
      return op == JsonPath::query ? JsonValue(found->serialize(0)) : JsonValue();
    case JsonValue::null_kind:
      return {};
    default:
      return op == JsonPath::value ? JsonValue(to_text(*found)) : JsonValue();
  }
}

}  // namespace

namespace kernels {

JsonValue upper(Args& args, const OpExtras&) {
  return is_null_value(args[0]) ? JsonValue() : JsonValue(ascii_case(to_text(args[0]), true));
}

JsonValue lower(Args& args, const OpExtras&) {
  return is_null_value(args[0]) ? JsonValue() : JsonValue(ascii_case(to_text(args[0]), false));
}

JsonValue char_length(Args& args, const OpExtras&) {
  return is_null_value(args[0]) ? JsonValue() : JsonValue(std::int64_t(char_count(to_text(args[0]))));
}

JsonValue btrim(Args& args, const OpExtras&) { return trim(Trim::both, args); }

JsonValue ltrim(Args& args, const OpExtras&) { return trim(Trim::left, args); }

JsonValue rtrim(Args& args, const OpExtras&) { return trim(Trim::right, args); }

JsonValue left(Args& args, const OpExtras&) { return left_right(true, args); }

JsonValue right(Args& args, const OpExtras&) { return left_right(false, args); }

JsonValue lpad(Args& args, const OpExtras&) { return pad(true, args); }

JsonValue rpad(Args& args, const OpExtras&) { return pad(false, args); }

JsonValue json_value(Args& args, const OpExtras&) { return json_path(JsonPath::value, args); }

JsonValue json_query(Args& args, const OpExtras&) { return json_path(JsonPath::query, args); }

JsonValue json_exists(Args& args, const OpExtras&) { return json_path(JsonPath::exists, args); }

JsonValue concat(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  std::string out;
  for (const auto& a : args) out += to_text(a);
  return out;
}

// The start is a 1-based character position, and the length is a number of characters that runs to
// the end of the text when left out. A negative length gives null, a start past the end an empty
// text.
JsonValue substring(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  auto start = integer_arg(args[1]);
  if (!start) return {};
  std::optional<std::int64_t> length;
  if (args.size() == 3) {
    length = integer_arg(args[2]);
    if (!length || *length < 0) return {};
  }
  const std::string s = to_text(args[0]);
  // A start below 1 is moved to the first character before the length is applied, so the length is
  // not shortened: substring("hello", -2, 3) gives "hel".
  const std::size_t from = char_offset(s, std::size_t(std::max<std::int64_t>(*start, 1) - 1));
  if (from >= s.size()) return std::string();
  if (!length) return s.substr(from);
  // The offset is measured within the tail that begins at from, hence the addition. It stops at
  // the end of the text, so a huge length neither overruns nor overflows the sum.
  const std::size_t to = from + char_offset(std::string_view(s).substr(from), std::size_t(*length));
  return s.substr(from, to - from);
}

// Gives a 1-based character position, with 0 for a needle that is empty or not found.
JsonValue position(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  const std::string s = to_text(args[0]);
  const std::string needle = to_text(args[1]);
  if (needle.empty()) return std::int64_t{0};
  const std::size_t at = s.find(needle);
  if (at == std::string::npos) return std::int64_t{0};
  // at is a byte offset, so the characters before it are counted. In "añb" the "b" is at byte 3
  // with two characters before it, which gives 3.
  return std::int64_t(char_count(std::string_view(s).substr(0, at)) + 1);
}

JsonValue replace(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  std::string s = to_text(args[0]);
  const std::string from = to_text(args[1]);
  // An empty search text would match at each position without moving i forward, so the text is
  // returned unchanged.
  if (from.empty()) return s;
  const std::string to = to_text(args[2]);
  std::string out;
  std::size_t i = 0;
  // Matches are taken from left to right without overlap, and the inserted text is not searched
  // again: replacing "aa" with "b" in "aaa" gives "ba".
  for (std::size_t at; (at = s.find(from, i)) != std::string::npos; i = at + from.size()) {
    out.append(s, i, at - i);
    out += to;
    // out can only grow from here on, so passing the limit now already decides the result. The
    // test after the loop covers the tail.
    if (out.size() > kMaxBuiltText) return {};
  }
  out.append(s, i);
  if (out.size() > kMaxBuiltText) return {};
  return out;
}

// Group 0, the default, is the whole match. A bad group number, a pattern that does not compile
// and a text without a match all give null; an oversized pattern or text and a too complex pattern
// throw.
JsonValue regexp_extract(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  std::int64_t group = 0;
  if (args.size() == 3) {
    auto g = integer_arg(args[2]);
    if (!g || *g < 0) return {};
    group = *g;
  }
  const std::string subject = to_text(args[0]);
  const std::string pattern = to_text(args[1]);
  if (pattern.size() > sql::Regex::kMaxPatternBytes) {
    throw std::runtime_error("json_value_expr: regexp_extract: pattern longer than " +
                             std::to_string(sql::Regex::kMaxPatternBytes) + " bytes");
  }
  if (subject.size() > sql::Regex::kMaxSubjectBytes) {
    throw std::runtime_error("json_value_expr: regexp_extract: text longer than " +
                             std::to_string(sql::Regex::kMaxSubjectBytes) + " bytes");
  }
  bool too_complex = false;
  const auto re = cached_regex(pattern, &too_complex);
  if (too_complex) {
    throw std::runtime_error("json_value_expr: regexp_extract: pattern too complex (more than " +
                             std::to_string(sql::Regex::kMaxRepeat) + " repetitions, or a program past " +
                             std::to_string(sql::Regex::kMaxProgramBytes >> 20) + " MiB)");
  }
  if (!re || std::uint64_t(group) >= re->group_count()) return {};
  // Kept between calls so that a row need not allocate its own buffer.
  thread_local std::vector<std::ptrdiff_t> captures;
  if (!re->search(subject, captures)) return {};
  // Captures come in pairs of begin and end offsets: group 1 is at entries 2 and 3. The comparison
  // with group_count above has to come before this indexing.
  const std::ptrdiff_t b = captures[2 * std::size_t(group)], e = captures[2 * std::size_t(group) + 1];
  // A negative begin marks a group that took no part in the match, as the second one in (a)|(b) on
  // "a". That gives an empty text, unlike null for no match at all.
  if (b < 0) return std::string();
  return subject.substr(std::size_t(b), std::size_t(e - b));
}

// The index counts from 0 and one out of range gives null. For "a,b,c" and index 1 the result is
// "b". split_index_batch must give the same values.
JsonValue split_index(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  auto index = integer_arg(args[2]);
  const std::string delimiter = to_text(args[1]);
  if (!index || *index < 0 || delimiter.empty()) return {};
  const auto pieces = split(to_text(args[0]), delimiter);
  if (std::uint64_t(*index) >= pieces.size()) return {};
  return pieces[std::size_t(*index)];
}

// Unlike split_index it counts from 1 and gives an empty text, not null, for an index out of range
// or an empty delimiter. For "a,b,c" and index 2 the result is "b".
JsonValue split_part(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  auto index = integer_arg(args[2]);
  if (!index) return {};
  const std::string delimiter = to_text(args[1]);
  if (*index < 1 || delimiter.empty()) return std::string();
  const auto pieces = split(to_text(args[0]), delimiter);
  if (std::uint64_t(*index) > pieces.size()) return std::string();
  return pieces[std::size_t(*index - 1)];
}

JsonValue repeat(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  auto count = integer_arg(args[1]);
  if (!count) return {};
  if (*count < 1) return std::string();
  const std::string s = to_text(args[0]);
  // Dividing the limit avoids a product that could overflow, and the empty test avoids dividing by
  // zero. For a 3-byte text the largest count allowed is 5592405.
  if (!s.empty() && std::uint64_t(*count) > kMaxBuiltText / s.size()) return {};
  std::string out;
  out.reserve(s.size() * std::size_t(*count));
  for (std::int64_t i = 0; i < *count; ++i) out += s;
  return out;
}

JsonValue reverse(Args& args, const OpExtras&) {
  if (is_null_value(args[0])) return {};
  const std::string s = to_text(args[0]);
  std::string out;
  out.reserve(s.size());
  const std::vector<std::size_t> starts = char_starts(s);
  // Characters are taken from the last to the first while the bytes inside each keep their order:
  // "añb" becomes "bña". A combining mark is a character of its own here and ends up before its
  // base letter.
  for (std::size_t k = starts.size() - 1; k > 0; --k) out.append(s, starts[k - 1], starts[k] - starts[k - 1]);
  return out;
}

JsonValue initcap(Args& args, const OpExtras&) {
  if (is_null_value(args[0])) return {};
  std::string s = to_text(args[0]);
  bool word_start = true;
  for (char& c : s) {
    // Digits belong to words, so "2nd PLACE" becomes "2nd Place". Any other byte, including those
    // of non-ASCII letters, ends the word.
    if (ascii_alnum(c)) {
      if (word_start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (!word_start && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return s;
}

// Gives the code point of the first character, which may lie beyond ASCII: 233 for "é". An empty
// text gives 0.
JsonValue ascii(Args& args, const OpExtras&) {
  if (is_null_value(args[0])) return {};
  const std::string s = to_text(args[0]);
  if (s.empty()) return std::int64_t{0};
  return std::int64_t(config::utf8_code_point(s, 0, config::utf8_char_length(s, 0)));
}

// The character of a code point; null outside Unicode and for surrogates,
// and for the decimal tag, as a text of it alone would read as a decimal.
JsonValue chr(Args& args, const OpExtras&) {
  const JsonValue& v = args[0];
  if (v.kind() != JsonValue::int_kind && v.kind() != JsonValue::double_kind) return {};
  const std::int64_t cp = v.as_int();
  // The range must be checked before the cast to 32 bits below, which could turn a value that is
  // too large into a valid code point.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == config::kDecimalTag) return {};
  std::string out;
  config::append_utf8(out, std::uint32_t(cp));
  return out;
}

JsonValue starts_with(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  return to_text(args[0]).starts_with(to_text(args[1]));
}

// The field name comes first and the time second. The names here must agree with field_of and the
// formulas with field_value, which do the same work for extract_batch.
JsonValue extract(Args& args, const OpExtras&) {
  if (is_null_value(args[0])) return {};
  auto ms = time_arg(args[1]);
  if (!ms) return {};
  const std::string field = ascii_case(to_text(args[0]), false);
  // Both parts round down, so times before 1970 fall on the right day: -1 ms is day -1 with
  // 86399999 ms of that day gone, and its hour is 23.
  const std::int64_t day = floor_div(*ms, kMsPerDay);
  const std::int64_t of_day = floor_mod(*ms, kMsPerDay);
  const auto [year, month, mday] = civil_from_days(day);
  if (field == "year") return year;
  if (field == "month") return std::int64_t(month);
  if (field == "day") return std::int64_t(mday);
  if (field == "hour") return of_day / 3600000;
  if (field == "minute") return (of_day / 60000) % 60;
  if (field == "second") return (of_day / 1000) % 60;
  // Sunday is 0 and Saturday 6. The second modulo brings negative days into range: day -5 gives
  // -1, then 6, a Saturday.
  if (field == "dow") return ((day + 4) % 7 + 7) % 7;  // day 0 was a Thursday
  // Counts from 1, so the first of February is day 32.
  if (field == "doy") return day - days_from_civil(year, 1, 1) + 1;
  if (field == "quarter") return std::int64_t((month - 1) / 3 + 1);
  if (field == "epoch") return floor_div(*ms, 1000);
  // Reached only with a readable time, as a null field or time has returned null before the name
  // is looked at.
  throw std::runtime_error("json_value_expr: extract: unsupported field '" + field + "'");
}

JsonValue date_trunc(Args& args, const OpExtras&) {
  if (is_null_value(args[0])) return {};
  auto ms = time_arg(args[1]);
  if (!ms) return {};
  const std::string unit = ascii_case(to_text(args[0]), false);
  // Seconds, minutes and hours have a fixed length, so plain rounding is enough; the units from
  // day up work on the day number, and month, quarter and year need the calendar.
  if (unit == "second") return floor_to(*ms, 1000);
  if (unit == "minute") return floor_to(*ms, 60000);
  if (unit == "hour") return floor_to(*ms, 3600000);
  const std::int64_t day = floor_div(*ms, kMsPerDay);
  if (unit == "day") return day_start(day);
  // Day 0 was a Thursday, three days after a Monday: (0 + 3) % 7 is 3, so the week starts at day
  // -3. The second modulo keeps the step back between 0 and 6 for negative days.
  if (unit == "week") return day_start(day - ((day + 3) % 7 + 7) % 7);  // back to Monday
  const auto [year, month, mday] = civil_from_days(day);
  if (unit == "month") return day_start(days_from_civil(year, month, 1));
  // The integer division finds the quarter's first month: August gives 7 / 3 * 3 + 1 = 7, July.
  if (unit == "quarter") return day_start(days_from_civil(year, (month - 1) / 3 * 3 + 1, 1));
  if (unit == "year") return day_start(days_from_civil(year, 1, 1));
  throw std::runtime_error("json_value_expr: date_trunc: unsupported unit '" + unit + "'");
}

JsonValue date_format(Args& args, const OpExtras&) {
  auto ms = time_arg(args[0]);
  if (!ms || is_null_value(args[1])) return {};
  return format_timestamp(*ms, to_text(args[1]));
}

JsonValue to_timestamp(Args& args, const OpExtras&) {
  if (any_null(args)) return {};
  // The pattern used when the call gives none. A text that does not parse with its pattern gives
  // null, not an error.
  const std::string pattern = args.size() == 2 ? to_text(args[1]) : std::string("yyyy-MM-dd HH:mm:ss");
  auto ms = parse_timestamp(to_text(args[0]), pattern);
  return ms ? JsonValue(*ms) : JsonValue();
}

JsonValue json_object(Args& args, const OpExtras&) {
  JsonValue::Object o;
  // Arguments alternate between key and value, and a repeated key ends with its later value. The
  // values are moved out of args, so args must not be read afterwards.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) o[to_text(args[i])] = std::move(args[i + 1]);
  // Decimal cells are written as their numbers, NaN and the infinities as null.
  return config::serialize_output(JsonValue(std::move(o)), config::NonFinite::null);
}

}  // namespace kernels

// ---- over whole columns ----

namespace {

using columnar::Type;

// A plain text literal: a decimal cell would read as its digits.
const std::string* text_literal(const BatchArgType& a) {
  // A null literal pointer marks a column argument. The result points into the literal and lasts
  // no longer than it does.
  const auto* s = a.literal != nullptr ? std::get_if<std::string>(&a.literal->value) : nullptr;
  return s != nullptr && !config::is_dec_cell(*a.literal) ? s : nullptr;
}

// Accepts only an integer literal. A double, which the row kernels truncate through integer_arg,
// does not fit the column form.
const std::int64_t* integer_literal(const BatchArgType& a) {
  return a.literal != nullptr ? std::get_if<std::int64_t>(&a.literal->value) : nullptr;
}

bool text_column(const BatchArgType& a) { return a.literal == nullptr && a.type->id() == Type::STRING; }

// Epoch milliseconds: BIGINT or TIMESTAMP(3), as rows read them.
bool time_column(const BatchArgType& a) {
  if (a.literal != nullptr) return false;
  if (a.type->id() == Type::INT64) return true;
  // extract_batch reads the stored integers as milliseconds without scaling, so any other time
  // unit must be turned away here.
  return a.type->id() == Type::TIMESTAMP &&
         static_cast<const columnar::TimestampType&>(*a.type).unit() == columnar::TimeUnit::MILLI;
}

// The values of a text column as the row kernels read them: without the
// decimal tag.
class Texts {
 public:
  // Keeps a reference to the array and pointers into its buffers, so the array must outlive this
  // object and each view taken from it. A column without a data buffer gets an empty string to
  // point at.
  explicit Texts(const columnar::Array& a)
      : array_(a),
        offsets_(a.data()->GetValues<std::int32_t>(1)),
        data_(a.data()->buffers.size() > 2 && a.data()->buffers[2] ? a.data()->buffers[2]->data_as<char>() : "") {}
  bool null(std::int64_t i) const { return array_.IsNull(i); }
  std::string_view operator[](std::int64_t i) const {
    std::string_view v(data_ + offsets_[i], std::size_t(offsets_[i + 1] - offsets_[i]));
    if (!v.empty() && v.front() == config::kDecimalTag) v.remove_prefix(1);
    return v;
  }
  // The stored size of all texts, decimal tags included, used to reserve output space. The offsets
  // are not read for an empty column.
  std::int64_t bytes() const {
    return array_.length() == 0 ? 0 : std::int64_t(offsets_[array_.length()] - offsets_[0]);
  }

 private:
  const columnar::Array& array_;
  const std::int32_t* offsets_;
  const char* data_;
};

// A null pointer stands for failure in all the batch functions, which pass it on instead of
// throwing.
std::shared_ptr<columnar::Array> finish(columnar::ArrayBuilder& builder) {
  auto array = builder.Finish();
  return array.ok() ? std::move(*array) : nullptr;
}

// A text for each row of a text column: text(v, out) gives false for null.
template <typename F>
std::shared_ptr<columnar::Array> texts_of(const columnar::Array& column, std::int64_t n, std::int64_t reserve_bytes,
                                          F&& text) {
  // The view that text sets may point into the column or into a buffer the callback reuses for the
  // next row; it only has to last until Append has copied it. reserve_bytes is an estimate, as
  // Append can still grow the builder.
  const Texts in(column);
  columnar::StringBuilder builder;
  if (!builder.Reserve(n).ok() || !builder.ReserveData(reserve_bytes).ok()) return nullptr;
  for (std::int64_t i = 0; i < n; ++i) {
    std::string_view out;
    if (in.null(i) || !text(in[i], out)) {
      if (!builder.AppendNull().ok()) return nullptr;
    } else if (!builder.Append(out).ok()) {
      return nullptr;
    }
  }
  return finish(builder);
}

// An integer for each valid row of a column, null where it is null.
template <typename F>
std::shared_ptr<columnar::Array> integers_of(const columnar::Array& column, std::int64_t n, F&& value) {
  std::vector<std::int64_t> values(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> valid(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto r = static_cast<std::size_t>(i);
    valid[r] = column.IsNull(i) ? 0 : 1;
    // value is not called for a null row, whose slot may hold anything; the entry stays 0 and is
    // marked invalid.
    if (valid[r] != 0) values[r] = value(i);
  }
  columnar::Int64Builder builder;
  if (!builder.AppendValues(values.data(), n, valid.data()).ok()) return nullptr;
  return finish(builder);
}

// The field extract gives for a lower-case name, or nothing for a name it fails on.
enum class Field : std::uint8_t { year, month, day, hour, minute, second, dow, doy, quarter, epoch };

// Ignores ASCII case as the row kernel does, so 'YEAR' and 'year' give the same field.
std::optional<Field> field_of(const std::string& name) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"year", Field::year},       {"month", Field::month},   {"day", Field::day}, {"hour", Field::hour},
      {"minute", Field::minute},   {"second", Field::second}, {"dow", Field::dow}, {"doy", Field::doy},
      {"quarter", Field::quarter}, {"epoch", Field::epoch}};
  const std::string lower = ascii_case(name, false);
  for (const auto& [text, field] : kFields) {
    if (lower == text) return field;
  }
  return std::nullopt;
}

std::int64_t field_value(Field field, std::int64_t ms) {
  const std::int64_t of_day = floor_mod(ms, kMsPerDay);
  // These fields need no calendar, so they are answered before the costlier conversion to a date.
  // The rest go on below.
  switch (field) {
    case Field::hour: return of_day / 3600000;
    case Field::minute: return (of_day / 60000) % 60;
    case Field::second: return (of_day / 1000) % 60;
    case Field::epoch: return floor_div(ms, 1000);
    default: break;
  }
  const std::int64_t day = floor_div(ms, kMsPerDay);
  if (field == Field::dow) return ((day + 4) % 7 + 7) % 7;
  const auto [year, month, mday] = civil_from_days(day);
  switch (field) {
    case Field::year: return year;
    case Field::month: return std::int64_t(month);
    case Field::day: return std::int64_t(mday);
    case Field::doy: return day - days_from_civil(year, 1, 1) + 1;
    // Only quarter is left here. A new Field without a case of its own would silently be computed
    // as a quarter.
    default: return std::int64_t((month - 1) / 3 + 1);
  }
}

}  // namespace

namespace kernels {

bool text_column_fits(std::span<const BatchArgType> args) { return args.size() == 1 && text_column(args[0]); }

std::shared_ptr<columnar::Array> char_length_batch(std::span<const BatchArg> args, std::int64_t n) {
  const Texts in(*args[0].array);
  return integers_of(*args[0].array, n, [&](std::int64_t i) { return std::int64_t(char_count(in[i])); });
}

template <bool Upper>
std::shared_ptr<columnar::Array> ascii_case_batch(std::span<const BatchArg> args, std::int64_t n) {
  // Declared outside the callback so that its storage is reused from row to row; out refers to it
  // until texts_of has appended the row.
  std::string text;
  return texts_of(*args[0].array, n, Texts(*args[0].array).bytes(), [&](std::string_view v, std::string_view& out) {
    text.assign(v);
    for (char& c : text) {
      if (Upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (!Upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    out = text;
    return true;
  });
}
// The header only declares the template, so both versions are instantiated here for other source
// files to link against.
template std::shared_ptr<columnar::Array> ascii_case_batch<true>(std::span<const BatchArg>, std::int64_t);
template std::shared_ptr<columnar::Array> ascii_case_batch<false>(std::span<const BatchArg>, std::int64_t);

bool replace_fits(std::span<const BatchArgType> args) {
  return args.size() == 3 && text_column(args[0]) && text_literal(args[1]) != nullptr &&
         text_literal(args[2]) != nullptr;
}

std::shared_ptr<columnar::Array> replace_batch(std::span<const BatchArg> args, std::int64_t n) {
  const std::string& from = args[1].literal->get<std::string>();
  const std::string& to = args[2].literal->get<std::string>();
  // Both the unchecked writes and the reserved size below rest on this condition: since no result
  // is longer than its text, in.bytes() is enough for all rows together.
  if (!from.empty() && to.size() <= from.size()) {
    // No text grows: each is written where the column keeps it, with no
    // string built in between (count_char's replace(s, c, '')).
    const Texts in(*args[0].array);
    columnar::StringBuilder builder;
    if (!builder.Reserve(n).ok() || !builder.ReserveData(in.bytes()).ok()) return nullptr;
    for (std::int64_t i = 0; i < n; ++i) {
      if (in.null(i)) {
        if (!builder.AppendNull().ok()) return nullptr;
        continue;
      }
      const std::string_view v = in[i];
      // A result is never longer than its text here, so only a text above the limit can give one
      // above it, and only then are the matches counted.
      if (v.size() > kMaxBuiltText) {
        std::size_t hits = 0;
        for (std::size_t at = v.find(from); at != std::string_view::npos; at = v.find(from, at + from.size())) ++hits;
        // The exact result size is needed, as the row kernel judges the result and not the input:
        // a text 10 bytes over the limit with 10 matches, each one byte shorter after replacement,
        // just fits and is kept.
        if (v.size() - hits * (from.size() - to.size()) > kMaxBuiltText) {
          if (!builder.AppendNull().ok()) return nullptr;
          continue;
        }
      }
      // The callback writes straight into the space reserved above and returns how many bytes it
      // wrote.
      builder.UnsafeAppendWritten([&](char* out) {
        char* end = out;
        std::size_t begin = 0;
        for (std::size_t at; (at = v.find(from, begin)) != std::string_view::npos; begin = at + from.size()) {
          std::memcpy(end, v.data() + begin, at - begin);
          end += at - begin;
          std::memcpy(end, to.data(), to.size());
          end += to.size();
        }
        std::memcpy(end, v.data() + begin, v.size() - begin);
        // end was not moved past the tail just copied, so the tail's length is added to get the
        // full size.
        return std::size_t(end + (v.size() - begin) - out);
      });
    }
    return finish(builder);
  }
  // Here the replacement is longer than the search text, or the search text is empty. Results can
  // outgrow the reserved size, so they are built in a buffer and appended with checks.
  std::string text;
  return texts_of(*args[0].array, n, Texts(*args[0].array).bytes(), [&](std::string_view v, std::string_view& out) {
    if (from.empty()) {
      out = v;
      return true;
    }
    text.clear();
    std::size_t i = 0;
    for (std::size_t at; (at = v.find(from, i)) != std::string_view::npos; i = at + from.size()) {
      text.append(v, i, at - i);
      text += to;
      if (text.size() > kMaxBuiltText) return false;
    }
    text.append(v, i);
    if (text.size() > kMaxBuiltText) return false;
    out = text;
    return true;
  });
}

bool split_index_fits(std::span<const BatchArgType> args) {
  return args.size() == 3 && text_column(args[0]) && text_literal(args[1]) != nullptr &&
         integer_literal(args[2]) != nullptr;
}

// Finds the one piece asked for without building the others, and hands out a view into the column.
std::shared_ptr<columnar::Array> split_index_batch(std::span<const BatchArg> args, std::int64_t n) {
  const std::string& delimiter = args[1].literal->get<std::string>();
  const std::int64_t index = args[2].literal->get<std::int64_t>();
  return texts_of(*args[0].array, n, Texts(*args[0].array).bytes() / 2, [&](std::string_view v, std::string_view& out) {
    if (index < 0 || delimiter.empty()) return false;
    std::size_t from = 0;
    // Steps over index delimiters; running out of them means there are too few pieces, which gives
    // null. For "a,b,c" and index 1, from becomes 2, the next delimiter is at 3 and the piece is
    // "b".
    for (std::int64_t k = 0; k < index; ++k) {
      const std::size_t at = find_delimiter(v, delimiter, from);
      if (at == std::string_view::npos) return false;
      from = at + delimiter.size();
    }
    const std::size_t end = find_delimiter(v, delimiter, from);
    out = v.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    return true;
  });
}

// The checks the row kernel makes of the pattern and the group, which fail
// or empty every row alike.
bool regexp_extract_fits(std::span<const BatchArgType> args) {
  if (args.size() < 2 || args.size() > 3) return false;
  const std::string* pattern = text_literal(args[1]);
  if (!text_column(args[0]) || pattern == nullptr) return false;
  if (args.size() == 3 && integer_literal(args[2]) == nullptr) return false;
  if (pattern->size() > sql::Regex::kMaxPatternBytes) return false;
  bool too_complex = false;
  // Compiling here also leaves the pattern in this thread's cache for regexp_extract_batch. A
  // pattern refused for another reason than complexity still fits, as it simply gives null in
  // every row.
  cached_regex(*pattern, &too_complex);
  return !too_complex;
}

std::shared_ptr<columnar::Array> regexp_extract_batch(std::span<const BatchArg> args, std::int64_t n) {
  const std::int64_t group = args.size() == 3 ? args[2].literal->get<std::int64_t>() : 0;
  bool too_complex = false;
  const auto re = cached_regex(args[1].literal->get<std::string>(), &too_complex);
  // The null test must come before group_count. When this is true every row is null, and the
  // callback below touches neither the regex nor the captures.
  const bool none = group < 0 || !re || std::uint64_t(group) >= re->group_count();
  const Texts in(*args[0].array);
  // All texts are measured before any output is built, so one that is too long gives up the whole
  // batch with a null pointer.
  for (std::int64_t i = 0; i < n; ++i) {
    // The row kernel fails on such a text.
    if (!in.null(i) && in[i].size() > sql::Regex::kMaxSubjectBytes) return nullptr;
  }
  std::vector<std::ptrdiff_t> captures;
  return texts_of(*args[0].array, n, in.bytes() / 4, [&](std::string_view v, std::string_view& out) {
    if (none || !re->search(v, captures)) return false;
    const std::ptrdiff_t b = captures[2 * std::size_t(group)], e = captures[2 * std::size_t(group) + 1];
    // A group outside the match gives an empty text, not null, just as in the row kernel.
    out = b < 0 ? std::string_view() : v.substr(std::size_t(b), std::size_t(e - b));
    return true;
  });
}

bool extract_fits(std::span<const BatchArgType> args) {
  const std::string* field = args.size() == 2 ? text_literal(args[0]) : nullptr;
  return field != nullptr && field_of(*field) && time_column(args[1]);
}

std::shared_ptr<columnar::Array> extract_batch(std::span<const BatchArg> args, std::int64_t n) {
  // Dereferenced without a test, so extract_fits must have accepted the arguments first. The name
  // is resolved once for the whole column.
  const Field field = *field_of(args[0].literal->get<std::string>());
  const std::int64_t* ms = args[1].array->data()->GetValues<std::int64_t>(1);
  return integers_of(*args[1].array, n, [&](std::int64_t i) { return field_value(field, ms[i]); });
}

}  // namespace kernels

}  // namespace rivul::operators::value_expr_detail
