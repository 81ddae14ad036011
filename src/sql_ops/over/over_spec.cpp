/*
 * Turns the JSON text of an operator's outputs parameter into a list of specs in array order. A
 * malformed entry throws and abandons the whole list, while an optional member of the wrong type
 * is passed over and the field keeps its default.
 */
#include "sql_ops/over/over_spec.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "json/json.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

// JSON numbers arrive as either kind, so both count; callers test this before as_int, and a string
// or null never reaches that conversion.
bool is_number(const JsonValue& v) { return v.is<double>() || v.is<std::int64_t>(); }

}  // namespace

std::vector<OverSpec> read_over_outputs(const plugin::BuildContext& ctx, std::string_view kind) {
  const std::string prefix = std::string(kind) + ": ";
  const auto text = sql_ops::param(ctx, "outputs");
  if (!text || text->empty()) throw std::runtime_error(prefix + "'outputs' param is required");
  const JsonValue entries = config::parse(*text);
  // get_if gives a null pointer for any other kind, so a non-array ends in the prefixed error
  // below and not in a variant exception.
  const auto* list = std::get_if<JsonValue::Array>(&entries.value);
  if (list == nullptr) throw std::runtime_error(prefix + "'outputs' must be a JSON array");
  std::vector<OverSpec> specs;
  specs.reserve(list->size());
  for (const JsonValue& entry : *list) {
    if (!entry.is<JsonValue::Object>()) throw std::runtime_error(prefix + "output entry must be an object");
    OverSpec spec;
    spec.name = config::InternedName::intern(entry.at("name").get<std::string>());
    spec.fn = entry.at("fn").get<std::string>();
    const auto& object = entry.get<JsonValue::Object>();
    if (const auto it = object.find("input_column"); it != object.end() && it->second.is<std::string>()) {
      spec.input_column = it->second.get<std::string>();
    }
    if (const auto it = object.find("lag_offset"); it != object.end() && is_number(it->second)) {
      spec.lag_offset = it->second.as_int();
    }
    if (const auto it = object.find("frame_mode"); it != object.end() && is_number(it->second)) {
      // The value is clamped while still 64 bits wide, because the cast alone would wrap:
      // 4294967297 would become 1 and pass for ROWS, whereas clamped it is 2147483647.
      constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
      constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
      spec.frame_mode = static_cast<std::int32_t>(std::clamp(it->second.as_int(), kLow, kHigh));
    }
    if (const auto it = object.find("frame_start"); it != object.end() && is_number(it->second)) {
      spec.frame_start = it->second.as_int();
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace rivul::sql
