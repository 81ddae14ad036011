#pragma once

// Base64 text of the standard alphabet with '=' padding, as module payloads
// of user-defined functions travel in catalogs and job graphs.

#include <optional>
#include <string>
#include <string_view>

namespace rivul {

std::string base64_encode(std::string_view bytes);
// Space, tab, CR and LF are skipped and the first '=' ends the text; any
// other character outside the alphabet makes it invalid (nothing). Bits left
// over at the end are dropped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace rivul
