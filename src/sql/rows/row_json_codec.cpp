/*
 * Turns rows into JSON bytes and back. append_row writes the text straight from the cells, while
 * decoding parses an object and interns its keys through row_columns_from_json. Both directions
 * use the lossless JSON functions, which must stay paired for a decoded row to equal the encoded
 * one.
 */
#include "sql/rows/row_json_codec.h"

#include <string>
#include <string_view>
#include <utility>

namespace rivul::sql {

namespace {

// Adds behind whatever out already holds, so it can serve both as encode_into and as the body of
// encode. An empty row gives {}.
void append_row(const Row& row, Bytes& out) {
  std::string text;
  text.push_back('{');
  bool first = true;
  for (const auto& [name, cell] : row) {
    if (!first) text.push_back(',');
    first = false;
    config::escape_string_lossless(text, name.view());
    text.push_back(':');
    cell.serialize_lossless_into(text);
  }
  text.push_back('}');
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

}  // namespace

config::JsonValue::Object to_json_object(const Row& row) {
  config::JsonValue::Object::container_type entries;
  entries.reserve(row.size());
  for (const auto& [name, cell] : row) entries.emplace_back(name.str(), cell);
  return config::JsonValue::Object::from_entries(std::move(entries));
}

// Only the cells are moved, as the keys are interned from their text. The clear leaves the caller
// an empty object instead of one full of moved-from cells.
Row row_columns_from_json(config::JsonValue::Object&& object) {
  Row::container_type entries;
  entries.reserve(object.size());
  for (auto& [key, value] : object) entries.emplace_back(config::InternedName::intern(key), std::move(value));
  object.clear();
  return Row::from_entries(std::move(entries));
}

Row row_columns_from_json(const config::JsonValue::Object& object) {
  Row::container_type entries;
  entries.reserve(object.size());
  for (const auto& [key, value] : object) entries.emplace_back(config::InternedName::intern(key), value);
  return Row::from_entries(std::move(entries));
}

Codec<Row> row_json_codec() {
  Codec<Row> codec;
  codec.encode = [](const Row& row) {
    Bytes out;
    append_row(row, out);
    return out;
  };
  codec.decode = [](std::span<const std::byte> bytes) -> std::optional<Row> {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto object = config::parse_object_lossless(text);
    if (!object) return std::nullopt;
    return row_columns_from_json(std::move(*object));
  };
  codec.encode_into = append_row;
  return codec;
}

}  // namespace rivul::sql
