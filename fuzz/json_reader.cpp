// libFuzzer target for the JSON reader: any text either parses or gives a
// ParseError. What parses writes back out and reads back the same, the
// object readers agree with the full parse, and the raw number reader never
// throws.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

using rivul::config::JsonValue;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Text(const JsonValue& v) {
  std::string out;
  v.serialize_kind_preserving_into(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  bool parsed = true;
  try {
    value = rivul::config::parse(text);
  } catch (const rivul::config::ParseError&) {
    parsed = false;
  }

  const auto object = rivul::config::parse_object(text);
  Check(object.has_value() == (parsed && value.is<JsonValue::Object>()));

  // Some of the names present (and one that is not) as wanted members.
  std::vector<std::string> wanted{"absent"};
  std::map<std::string, int> wanted_numbers{{"absent", 0}};
  if (object) {
    for (const auto& [key, member] : *object) {
      if (wanted.size() > 4) break;
      wanted.push_back(key);
      wanted_numbers.emplace(key, 0);
    }
  }
  const auto picked = rivul::config::parse_object(text, wanted);
  Check(picked.has_value() == object.has_value());
  if (picked) {
    for (const auto& [key, member] : *picked) {
      const auto it = object->find(key);
      Check(it != object->end() && Text(it->second) == Text(member));
    }
  }
  const auto numbers = rivul::config::raw_number_tokens(text, wanted_numbers);
  for (const auto& [key, token] : numbers) Check(wanted_numbers.count(key) == 1 && !token.empty());

  if (!parsed) return 0;
  // Written out kind-preserving, it reads back as the same text.
  const std::string once = Text(value);
  JsonValue again;
  try {
    again = rivul::config::parse(once);
  } catch (const rivul::config::ParseError&) {
    Check(false);
  }
  Check(Text(again) == once);
  // The compact form parses too.
  try {
    rivul::config::parse(value.serialize());
  } catch (const rivul::config::ParseError&) {
    Check(false);
  }
  return 0;
}
