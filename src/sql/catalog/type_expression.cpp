// Type texts back to types: the probe parse of one SQL type, and the reader
// of the texts the catalog files hold.

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <variant>

#include "columnar/type.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"
#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace col = rivul::columnar;
using col::DataType;
using TypePtr = std::shared_ptr<DataType>;

namespace {

// ---- reading stored type texts that no SQL type name maps to

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits s at the ", " separators that are not nested in <>, () or [].
std::vector<std::string_view> split_top_level(std::string_view s) {
  // Brackets of the three kinds share one depth counter, so a separator counts only outside all of
  // them. "a DECIMAL(10, 2), b TINYINT" gives "a DECIMAL(10, 2)" and "b TINYINT": the first ", "
  // is met at depth 1. The parts are views into s and live no longer than its text.
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if (c == '>' || c == ')' || c == ']') --depth;
    if (depth == 0 && c == ',' && i + 1 < s.size() && s[i + 1] == ' ') {
      parts.push_back(s.substr(start, i - start));
      start = i + 2;
      // Steps over the blank of the separator, which start has already passed.
      ++i;
    }
  }
  // The last part is added unconditionally, so an empty s yields one empty part, not none. Callers
  // that allow an empty list must test for it first.
  parts.push_back(s.substr(start));
  return parts;
}

// A cursor over the columnar module's own type texts ("uint16",
// "timestamp[ms, tz=UTC]", "large_list<item: int32 not null>").
class ColumnarTextReader {
 public:
  explicit ColumnarTextReader(std::string_view text) : s_(text) {}

  // Accepts the text only if one type uses all of it; trailing characters give nullopt. The
  // parsing methods signal a mismatch by throwing through fail(), and this is the one place that
  // turns the exception into nullopt.
  std::optional<TypePtr> read_all() {
    try {
      TypePtr t = type();
      if (pos_ != s_.size()) return std::nullopt;
      return t;
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }

 private:
  [[noreturn]] static void fail() { throw std::invalid_argument("columnar type text"); }

  // Moves the cursor only on a match. type() relies on this to try one prefix after another from
  // the same position.
  bool eat(std::string_view token) {
    if (s_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  void expect(std::string_view token) {
    if (!eat(token)) fail();
  }
  int32_t integer() {
    int32_t v = 0;
    // from_chars takes a leading minus, which lets a negative scale such as "decimal128(5, -2)" be
    // read. No digits, or a number beyond int32_t, fails the whole text.
    auto [ptr, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v);
    if (ec != std::errc()) fail();
    pos_ = static_cast<std::size_t>(ptr - s_.data());
    return v;
  }
  // Text up to (not including) the first occurrence of stop.
  std::string until(std::string_view stop) {
    const std::size_t end = s_.find(stop, pos_);
    if (end == std::string_view::npos) fail();
    std::string out(s_.substr(pos_, end - pos_));
    // The cursor stops in front of the stop text, which the caller still has to consume.
    pos_ = end;
    return out;
  }
  col::TimeUnit::type unit() {
    for (auto u : {col::TimeUnit::MILLI, col::TimeUnit::MICRO, col::TimeUnit::NANO,
                   col::TimeUnit::SECOND}) {
      if (eat(col::TimeUnitToString(u))) return u;
    }
    fail();
  }
  // "name: type" with an optional " not null".
  std::shared_ptr<col::Field> field() {
    std::string name = until(": ");
    expect(": ");
    TypePtr t = type();
    // Children are nullable unless the note follows, so "item: int32 not null" gives a
    // non-nullable field and "item: int32" a nullable one.
    const bool nullable = !eat(" not null");
    return col::field(std::move(name), std::move(t), nullable);
  }
  // The " ('name')" note the map text adds to a child of a non-standard name.
  std::string child_name(std::string standard) {
    // Without the note the cursor stays put and the standard name is used, so this can be called
    // after any child.
    if (!eat(" ('")) return standard;
    std::string name = until("')");
    expect("')");
    return name;
  }

  // Recursive descent over one type at the cursor; nested types come back here directly or through
  // field(). It may stop before the end of the text, because the enclosing type still has its
  // closing bracket to read.
  TypePtr type() {
    if (eat("timestamp[")) {
      const auto u = unit();
      std::string tz;
      // The zone is everything up to the bracket, taken as written; without ", tz=" it stays empty
      // and the timestamp has no zone.
      if (eat(", tz=")) tz = until("]");
      expect("]");
      return col::timestamp(u, std::move(tz));
    }
    for (auto [prefix, make] : {std::pair{"time32[", &col::time32}, std::pair{"time64[", &col::time64},
                                std::pair{"duration[", &col::duration}}) {
      if (eat(prefix)) {
        const auto u = unit();
        expect("]");
        return make(u);
      }
    }
    for (auto [prefix, make] : {std::pair{"decimal128(", &col::decimal128},
                                std::pair{"decimal256(", &col::decimal256}}) {
      if (eat(prefix)) {
        const int32_t p = integer();
        expect(", ");
        const int32_t sc = integer();
        expect(")");
        return make(p, sc);
      }
    }
    if (eat("fixed_size_binary[")) {
      const int32_t w = integer();
      expect("]");
      return col::fixed_size_binary(w);
    }
    if (eat("list<")) {
      auto f = field();
      expect(">");
      return col::list(std::move(f));
    }
    if (eat("large_list<")) {
      auto f = field();
      expect(">");
      return col::large_list(std::move(f));
    }
    if (eat("fixed_size_list<")) {
      auto f = field();
      // The length follows the closing angle bracket, as in "fixed_size_list<item: int32>[4]".
      expect(">[");
      const int32_t n = integer();
      expect("]");
      return col::fixed_size_list(std::move(f), n);
    }
    if (eat("struct<")) {
      col::FieldVector fields;
      // "struct<>" is a struct without fields; the loop below needs at least one.
      if (!eat(">")) {
        do {
          fields.push_back(field());
        } while (eat(", "));
        expect(">");
      }
      return col::struct_(std::move(fields));
    }
    if (eat("map<")) {
      TypePtr key = type();
      std::string key_name = child_name("key");
      expect(", ");
      TypePtr item = type();
      std::string item_name = child_name("value");
      // The parts have a fixed order: key, item, the sorted flag, then the note for the entries.
      // Each optional part is tried just where it may stand.
      const bool sorted = eat(", keys_sorted");
      std::string entries_name = child_name("entries");
      expect(">");
      (void)entries_name;  // the entries child keeps its standard name
      return std::make_shared<col::MapType>(col::field(std::move(key_name), std::move(key), false),
                                            col::field(std::move(item_name), std::move(item)),
                                            sorted);
    }
    if (eat("dictionary<values=")) {
      TypePtr values = type();
      expect(", indices=");
      TypePtr indices = type();
      expect(", ordered=");
      const bool ordered = eat("1");
      if (!ordered) expect("0");
      expect(">");
      // The text names the values first, but the factory takes the index type first.
      return col::dictionary(std::move(indices), std::move(values), ordered);
    }
    // Parameterless types, longest text first so "int8" does not cut "int16".
    static const std::vector<TypePtr> simple = [] {
      std::vector<TypePtr> v = {col::null(),    col::boolean(),  col::int8(),       col::int16(),
                                col::int32(),   col::int64(),    col::uint8(),      col::uint16(),
                                col::uint32(),  col::uint64(),   col::float16(),    col::float32(),
                                col::float64(), col::utf8(),     col::binary(),     col::large_utf8(),
                                col::large_binary(), col::date32(), col::date64()};
      std::stable_sort(v.begin(), v.end(), [](const TypePtr& a, const TypePtr& b) {
        return a->ToString().size() > b->ToString().size();
      });
      return v;
    }();
    for (const auto& t : simple) {
      if (eat(t->ToString())) return t;
    }
    fail();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The texts the SQL renderer writes for types that the SQL type names do not
// reach, or that hold such a type inside.
std::optional<TypePtr> read_rendered_form(std::string_view text) {
  text = trim(text);
  constexpr std::string_view kArray = " ARRAY";
  if (text.ends_with(kArray)) {
    // Removes one suffix and reads the rest from the start, SQL reading first: "TINYINT ARRAY
    // ARRAY" becomes a list of lists of int8 in two steps. An element that neither reading accepts
    // throws from the nested call instead of giving nullopt here.
    return col::list(stored_type_from_string(text.substr(0, text.size() - kArray.size())));
  }
  if (text == "TINYINT") return col::int8();
  if (text.starts_with("ROW<") && text.ends_with(">")) {
    // Drops the four characters of "ROW<" and the final ">": of the 14 characters in "ROW<a
    // TINYINT>" the 9 of "a TINYINT" remain.
    const std::string_view inner = text.substr(4, text.size() - 5);
    col::FieldVector fields;
    // "ROW<>" is what the renderer writes for a struct without fields, and it must not reach the
    // splitter, which would return one empty part.
    if (!inner.empty()) {
      for (std::string_view part : split_top_level(inner)) {
        // The first blank ends the field name; later ones belong to the type, as in "a DECIMAL(10,
        // 2)".
        const std::size_t blank = part.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        fields.push_back(col::field(std::string(part.substr(0, blank)),
                                    stored_type_from_string(part.substr(blank + 1))));
      }
    }
    return col::struct_(std::move(fields));
  }
  if (text.starts_with("MAP<") && text.ends_with(">")) {
    auto parts = split_top_level(text.substr(4, text.size() - 5));
    if (parts.size() != 2) return std::nullopt;
    return col::map(stored_type_from_string(parts[0]), stored_type_from_string(parts[1]));
  }
  return ColumnarTextReader(text).read_all();
}

}  // namespace

// The column of a one-column CREATE TABLE around text.
ast::ColumnDef parse_type_probe(std::string_view text, bool counted) {
  std::string probe(kTypeProbePrefix);
  probe += text;
  probe += ')';
  ast::Script script = counted ? parse(probe) : parse_uncounted(probe);
  // The text is pasted into the statement unchecked, so the result is tested for its shape: text
  // that adds a second column, such as "INT, b INT", ends in the error below.
  if (script.statements.size() == 1) {
    if (auto* create = std::get_if<ast::CreateTableStmt>(&script.statements[0]);
        create != nullptr && create->columns.size() == 1) {
      return std::move(create->columns[0]);
    }
  }
  throw TranslationError("could not parse SQL type expression: " + std::string(text), 0);
}

namespace {

ast::TypeName probe_type(std::string_view text, bool counted) { return parse_type_probe(text, counted).type; }

}  // namespace

ast::TypeName parse_sql_type_expression(std::string_view text) { return probe_type(text, true); }

// The SQL reading goes first, and any failure of it, in the parser or in the type mapping, leads
// to the rendered forms. "uint16" takes that second path down to ColumnarTextReader. Nested
// element, field, key and value types come back through this function, so SQL and columnar texts
// can be mixed within one type.
TypePtr stored_type_from_string(std::string_view text) {
  try {
    // Reading a catalog file is no user parse: it is not counted.
    return sql_type_to_arrow(probe_type(text, false));
  } catch (const std::exception&) {
    if (auto t = read_rendered_form(text)) return *t;
    // Rethrows the error of the SQL reading. Exceptions caught inside ColumnarTextReader are
    // finished by now, so they do not replace it.
    throw;
  }
}

}  // namespace rivul::sql
