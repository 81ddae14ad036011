// JSON text input through simdjson: the DOM parser for documents, the
// on-demand parser for raw number tokens. One parser of each per thread.

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "json/json.h"
#include "json/json_interned.h"

namespace rivul::config {

namespace {

constexpr std::size_t max_capacity = 4294967295u;
// The parsers keep their buffers from one text to the next, except after a
// text above this size.
constexpr std::size_t retained_bytes = std::size_t{16} << 20;

// The error texts carry the code's name in front of the library's message.
std::string error_text(simdjson::error_code code) {
  static constexpr const char* names[] = {
      "SUCCESS",          "CAPACITY",           "MEMALLOC",
      "TAPE_ERROR",       "DEPTH_ERROR",        "STRING_ERROR",
      "T_ATOM_ERROR",     "F_ATOM_ERROR",       "N_ATOM_ERROR",
      "NUMBER_ERROR",     "UTF8_ERROR",         "UNINITIALIZED",
      "EMPTY",            "UNESCAPED_CHARS",    "UNCLOSED_STRING",
      "UNSUPPORTED_ARCHITECTURE", "INCORRECT_TYPE", "NUMBER_OUT_OF_RANGE",
      "INDEX_OUT_OF_BOUNDS", "NO_SUCH_FIELD",   "IO_ERROR",
      "INVALID_JSON_POINTER", "INVALID_URI_FRAGMENT", "UNEXPECTED_ERROR",
      "PARSER_IN_USE",    "OUT_OF_ORDER_ITERATION", "INSUFFICIENT_PADDING",
      "INCOMPLETE_ARRAY_OR_OBJECT", "SCALAR_DOCUMENT_AS_VALUE", "OUT_OF_BOUNDS",
      "TRAILING_CONTENT",
  };
  static_assert(std::size(names) == simdjson::NUM_ERROR_CODES);
  if (code == simdjson::EMPTY) return "EMPTY: no JSON found";
  const int i = int(code);
  std::string text = (i >= 0 && i < int(std::size(names))) ? names[i] : "UNEXPECTED_ERROR";
  text.append(": ");
  text.append(simdjson::error_message(code));
  return text;
}

std::string_view without_bom(std::string_view text) noexcept {
  if (text.data() == nullptr) return std::string_view("", 0);  // never hand the parser a null pointer
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  return text;
}

simdjson::dom::parser& dom_parser() {
  thread_local simdjson::dom::parser parser(max_capacity);
  return parser;
}

// Parses with this thread's parser; the element lives until its next parse.
// Padded text (the parser's padding readable after it) is parsed where it
// lies, any other text in a copy.
simdjson::error_code parse_dom(std::string_view text, simdjson::dom::element& root, bool padded = false) {
  text = without_bom(text);
  return dom_parser().parse(text.data(), text.size(), !padded).get(root);
}

// This thread's parser starts afresh once the caller is done with a document
// above retained_bytes.
class ParserRelease {
 public:
  explicit ParserRelease(std::size_t size) noexcept : size_(size) {}
  ~ParserRelease() {
    if (size_ > retained_bytes) dom_parser() = simdjson::dom::parser(max_capacity);
  }
  ParserRelease(const ParserRelease&) = delete;
  ParserRelease& operator=(const ParserRelease&) = delete;

 private:
  std::size_t size_;
};

JsonValue from_dom(simdjson::dom::element e);

JsonValue string_value(std::string_view s) {
  // Marker strings carry the non-finite doubles.
  if (s.size() >= 4 && s[0] == '\x02') {
    const std::string_view name = s.substr(1);
    if (name == "NaN") return JsonValue(std::numeric_limits<double>::quiet_NaN());
    if (name == "Infinity") return JsonValue(std::numeric_limits<double>::infinity());
    if (name == "-Infinity") return JsonValue(-std::numeric_limits<double>::infinity());
  }
  return JsonValue(std::string(s));
}

JsonValue::Object object_from_dom(simdjson::dom::object o) {
  JsonValue::Object::container_type entries;
  entries.reserve(o.size());
  for (auto field : o) entries.emplace_back(std::string(field.key), from_dom(field.value));
  return JsonValue::Object::from_entries(std::move(entries));
}

JsonValue from_dom(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return JsonValue();
    case element_type::BOOL:
      return JsonValue(bool(e.get_bool().value_unsafe()));
    case element_type::INT64:
      return JsonValue(std::int64_t(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return JsonValue(double(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return JsonValue(double(e.get_double().value_unsafe()));
    case element_type::STRING:
      return string_value(e.get_string().value_unsafe());
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      JsonValue::Array out;
      out.reserve(a.size());
      for (simdjson::dom::element child : a) out.push_back(from_dom(child));
      return JsonValue(std::move(out));
    }
    case element_type::OBJECT:
      return JsonValue(object_from_dom(e.get_object().value_unsafe()));
  }
  throw ParseError("unhandled JSON element type");
}

// A thread's on-demand parser and the padded copy of its current text.
struct OnDemand {
  simdjson::ondemand::parser parser{max_capacity};
  std::string buffer;
  std::string key;
};

bool number_char(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The raw number tokens of text's wanted top-level members, added to tokens.
void collect_raw_number_tokens(std::string_view text, const std::map<std::string, int>& wanted,
                               std::map<std::string, std::string>& tokens) {
  thread_local OnDemand od;
  text = without_bom(text);
  if (text.size() > max_capacity) return;
  struct Release {
    OnDemand& od;
    bool huge;
    ~Release() {
      if (huge) od = OnDemand{};
    }
  } release{od, text.size() > retained_bytes};
  od.buffer.assign(text);
  od.buffer.append(simdjson::SIMDJSON_PADDING, '\0');

  simdjson::ondemand::document doc;
  if (od.parser.iterate(od.buffer.data(), text.size(), od.buffer.size()).get(doc) != simdjson::SUCCESS) return;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return;
  for (auto member : object) {
    simdjson::ondemand::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) break;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) break;
    od.key.assign(key);
    if (wanted.find(od.key) == wanted.end() || tokens.find(od.key) != tokens.end()) continue;
    const std::string_view raw = field.value().raw_json_token();
    if (raw.empty() || !((raw[0] >= '0' && raw[0] <= '9') || raw[0] == '-')) continue;
    std::size_t n = 0;
    while (n < raw.size() && number_char(raw[n])) ++n;
    tokens.emplace(od.key, std::string(raw.substr(0, n)));
  }
}

// Whether a number token is one the parser takes: an integer within 64 bits
// (signed, or unsigned when positive), or a finite double.
bool number_fits(std::string_view token) {
  if (token.find_first_of(".eE") != std::string_view::npos) {
    const std::string text(token);
    char* end = nullptr;
    return std::isfinite(std::strtod(text.c_str(), &end));
  }
  const bool negative = !token.empty() && token.front() == '-';
  const std::string_view digits = negative ? token.substr(1) : token;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : UINT64_MAX;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

// For a text the parser refused for a number: which member holds the first
// number that does not fit, as "'<member>' holds <number>, ...". Empty when
// none is found.
std::string unfit_number_detail(std::string_view text) {
  struct Scope {
    bool object;
    std::string key;  // objects: the member being read; arrays: the member holding the array
  };
  std::vector<Scope> scopes;
  std::string last_string;
  bool after_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
      last_string.assign(text.substr(i + 1, std::min(k, text.size()) - i - 1));
      after_string = true;
      i = k + 1;
      continue;
    }
    if (c == ':' && after_string && !scopes.empty() && scopes.back().object) scopes.back().key = last_string;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') after_string = false;
    if (c == '{' || c == '[') {
      scopes.push_back({c == '{', scopes.empty() ? std::string() : scopes.back().key});
    } else if ((c == '}' || c == ']') && !scopes.empty()) {
      scopes.pop_back();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t k = i + 1;
      while (k < text.size() && number_char(text[k])) ++k;
      const std::string_view token = text.substr(i, k - i);
      if (!number_fits(token)) {
        const std::string shown = token.size() > 40 ? std::string(token.substr(0, 40)) + "..." : std::string(token);
        const bool in_array = !scopes.empty() && !scopes.back().object;
        const std::string& key = scopes.empty() ? last_string : scopes.back().key;
        std::string where = key.empty() ? std::string("a value") : "'" + key + "'";
        if (in_array && !key.empty()) where = "an element of " + where;
        return where + " holds " + shown + ", which does not fit 64 bits";
      }
      i = k;
      continue;
    }
    ++i;
  }
  return {};
}

}  // namespace

std::string widened_unfit_integers(std::string_view text, const std::map<std::string, int>& wanted) {
  std::string out;
  std::size_t copied = 0;
  int depth = 0;
  std::string key;
  bool after_string = false;
  bool is_key = false;  // the value of a top-level member named `key` is next
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
      if (depth == 1 && !is_key) key.assign(text.substr(i + 1, std::min(k, text.size()) - i - 1));
      after_string = true;
      i = k + 1;
      continue;
    }
    if (c == ':' && after_string && depth == 1) is_key = true;
    if (c == ',' && depth == 1) is_key = false;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') after_string = false;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t k = i + 1;
      while (k < text.size() && number_char(text[k])) ++k;
      const std::string_view token = text.substr(i, k - i);
      if (depth == 1 && is_key && wanted.contains(key) && token.find_first_of(".eE+") == std::string_view::npos &&
          !number_fits(token)) {
        out.append(text.substr(copied, k - copied)).append(".0");
        copied = k;
      }
      is_key = false;
      i = k;
      continue;
    }
    ++i;
  }
  if (out.empty()) return out;
  out.append(text.substr(copied));
  return out;
}

namespace {

// The parser's error for text, with the member of a number that does not fit.
std::string fault_text(simdjson::error_code error, std::string_view text) {
  std::string message = error_text(error);
  if (error == simdjson::NUMBER_ERROR) {
    if (std::string detail = unfit_number_detail(without_bom(text)); !detail.empty()) message += ": " + detail;
  }
  return message;
}

[[noreturn]] void throw_parse_error(simdjson::error_code error, std::string_view text) {
  throw ParseError(fault_text(error, text));
}

}  // namespace

JsonValue parse(std::string_view text) {
  const ParserRelease release(text.size());
  simdjson::dom::element root;
  if (auto error = parse_dom(text, root)) throw_parse_error(error, text);
  return from_dom(root);
}

JsonValue parse(std::string_view text, std::size_t max_depth) {
  // A parser of its own: the depth is fixed when the parser allocates, and the
  // thread's shared parser keeps the default.
  simdjson::dom::parser parser(max_capacity);
  text = without_bom(text);
  if (auto error = parser.allocate(text.size(), max_depth)) throw ParseError(error_text(error));
  simdjson::dom::element root;
  if (auto error = parser.parse(text.data(), text.size(), true).get(root)) throw_parse_error(error, text);
  return from_dom(root);
}

namespace {

// Where each member of the last object read on this thread went in key
// order: the objects of a stream of lines mostly share one member order, and
// theirs are then put in place without a sort, a search or a hash.
struct MemberOrder {
  static constexpr std::uint32_t dropped = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::string> texts;    // member names in document order
  std::vector<InternedName> keys;    // their handles; the empty name for a member not kept
  std::vector<std::uint32_t> place;  // each member's index in key order, or `dropped`
  std::size_t kept = 0;
  // The wanted names it was learnt under, as given and sorted.
  bool projected = false;
  std::vector<std::string> wanted;
  std::vector<std::string_view> wanted_sorted;

  bool learnt_for(const std::span<const std::string>* w) const noexcept {
    if (w == nullptr) return !projected;
    return projected && std::equal(w->begin(), w->end(), wanted.begin(), wanted.end());
  }

  void reset_for(const std::span<const std::string>* w) {
    texts.clear();
    keys.clear();
    place.clear();
    kept = 0;
    projected = w != nullptr;
    wanted.clear();
    wanted_sorted.clear();
    if (w == nullptr) return;
    wanted.assign(w->begin(), w->end());
    wanted_sorted.assign(wanted.begin(), wanted.end());
    std::sort(wanted_sorted.begin(), wanted_sorted.end());
  }

  bool keeps(std::string_view name) const {
    return !projected || std::binary_search(wanted_sorted.begin(), wanted_sorted.end(), name);
  }

  // Learns o's member order; false when a kept name repeats, which the
  // general path resolves. Only kept names are interned.
  bool learn(simdjson::dom::object o) {
    texts.clear();
    keys.clear();
    for (auto field : o) {
      texts.emplace_back(field.key);
      keys.push_back(keeps(field.key) ? InternedName::intern(field.key) : InternedName());
    }
    const std::size_t n = keys.size();
    std::vector<std::uint32_t> by_key;
    by_key.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (keeps(texts[i])) by_key.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return keys[a].view() < keys[b].view(); });
    for (std::size_t r = 1; r < by_key.size(); ++r) {
      if (keys[by_key[r - 1]] == keys[by_key[r]]) {
        texts.clear();  // nothing learnt: the next object learns again
        keys.clear();
        return false;
      }
    }
    place.assign(n, dropped);
    for (std::size_t r = 0; r < by_key.size(); ++r) place[by_key[r]] = static_cast<std::uint32_t>(r);
    kept = by_key.size();
    return true;
  }
};

// The object with its (wanted) members put by the thread's member order,
// learnt from this object when it differs; nothing when a kept name repeats.
std::optional<InternedObject> interned_in_key_order(simdjson::dom::object o,
                                                    const std::span<const std::string>* wanted) {
  thread_local MemberOrder order;
  if (!order.learnt_for(wanted)) order.reset_for(wanted);
  std::size_t n = 0;
  bool same = true;
  for (auto field : o) {
    if (n >= order.texts.size() || order.texts[n] != field.key) {
      same = false;
      break;
    }
    ++n;
  }
  if ((!same || n != order.texts.size()) && !order.learn(o)) return std::nullopt;
  InternedObject::container_type entries(order.kept);
  std::size_t i = 0;
  for (auto field : o) {
    if (const std::uint32_t at = order.place[i]; at != MemberOrder::dropped) {
      auto& entry = entries[at];
      entry.first = order.keys[i];
      entry.second = from_dom(field.value);
    }
    ++i;
  }
  return InternedObject::from_entries(std::move(entries));
}

// The object o under keys of type K, the members converted in document
// order (the first of a repeated name wins); with `wanted`, only the members
// it names.
template <typename K>
FlatMap<JsonValue, K> object_of(simdjson::dom::object o, std::span<const std::string>* wanted) {
  typename FlatMap<JsonValue, K>::container_type entries;
  if constexpr (std::is_same_v<K, InternedName>) {
    if (auto shaped = interned_in_key_order(o, wanted)) return std::move(*shaped);
  }
  if (wanted == nullptr) {
    entries.reserve(o.size());
    for (auto field : o) entries.emplace_back(FlatMapKey<K>::make(field.key), from_dom(field.value));
    return FlatMap<JsonValue, K>::from_entries(std::move(entries));
  }
  // Sorted once, so that each member costs a binary search, not a pass over
  // every wanted name.
  std::vector<std::string_view> names(wanted->begin(), wanted->end());
  std::sort(names.begin(), names.end());
  entries.reserve(wanted->size());
  for (auto field : o) {
    if (std::binary_search(names.begin(), names.end(), field.key))
      entries.emplace_back(FlatMapKey<K>::make(field.key), from_dom(field.value));
  }
  return FlatMap<JsonValue, K>::from_entries(std::move(entries));
}

// The top-level object of text; nothing when text is no JSON object.
template <typename K>
std::optional<FlatMap<JsonValue, K>> top_object(std::string_view text, std::span<const std::string>* wanted) {
  const ParserRelease release(text.size());
  simdjson::dom::element root;
  if (parse_dom(text, root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  return object_of<K>(o, wanted);
}

// As top_object, parsing text where it lies and releasing it before the
// object is built, so that a long text and its values are not held at once.
template <typename K>
std::optional<FlatMap<JsonValue, K>> top_object_taking(std::string& text, std::span<const std::string>* wanted) {
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  const ParserRelease release(text.size());
  simdjson::dom::element root;
  if (parse_dom(text, root, true) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  // The document holds everything the object is built from.
  std::string().swap(text);
  return object_of<K>(o, wanted);
}

}  // namespace

std::optional<JsonValue::Object> parse_object(std::string_view text) { return top_object<std::string>(text, nullptr); }

std::optional<JsonValue::Object> parse_object(std::string_view text, std::span<const std::string> wanted) {
  return top_object<std::string>(text, &wanted);
}

std::optional<InternedObject> parse_interned_object(std::string_view text) {
  return top_object<InternedName>(text, nullptr);
}

std::optional<InternedObject> parse_interned_object(std::string_view text, std::span<const std::string> wanted) {
  return top_object<InternedName>(text, &wanted);
}

std::optional<InternedObject> parse_interned_object_taking(std::string& text) {
  return top_object_taking<InternedName>(text, nullptr);
}

std::optional<InternedObject> parse_interned_object_taking(std::string& text, std::span<const std::string> wanted) {
  return top_object_taking<InternedName>(text, &wanted);
}

std::string object_fault(std::string_view text) {
  const ParserRelease release(text.size());
  simdjson::dom::element root;
  if (const auto error = parse_dom(text, root)) return fault_text(error, text);
  if (!root.is_object()) return "not a JSON object";
  return {};
}

std::map<std::string, std::string> raw_number_tokens(std::string_view text,
                                                     const std::map<std::string, int>& wanted) noexcept {
  std::map<std::string, std::string> tokens;
  if (wanted.empty()) return tokens;
  try {
    collect_raw_number_tokens(text, wanted, tokens);
  } catch (const std::bad_alloc&) {
    // What was collected stands, as for malformed text.
  } catch (const std::length_error&) {
  }
  return tokens;
}

}  // namespace rivul::config
