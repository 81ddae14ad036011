#pragma once

// JSON objects keyed by interned names, as rows hold their columns: parsed
// straight into that form, with no string-keyed object in between.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"

namespace rivul::config {

using InternedObject = FlatMap<JsonValue, InternedName>;

// As the two parse_object of config/json.h, the member names interned as
// they are read.
std::optional<InternedObject> parse_interned_object(std::string_view text);
std::optional<InternedObject> parse_interned_object(std::string_view text, std::span<const std::string> wanted);
// As above, of a text the parse may take: parsed where it lies (with room for
// padding made when it has none) and released, left empty, before the
// object is built; a text that is no object is left as it was.
std::optional<InternedObject> parse_interned_object_taking(std::string& text);
std::optional<InternedObject> parse_interned_object_taking(std::string& text, std::span<const std::string> wanted);

}  // namespace rivul::config
