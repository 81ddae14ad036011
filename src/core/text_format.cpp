#include "core/text_format.h"

#include <utility>

namespace rivul {

TextFormat<std::string> string_text_format() {
  TextFormat<std::string> format;
  format.decode = [](std::string_view line) -> std::optional<std::string> { return std::string(line); };
  format.encode = [](const std::string& value) { return value; };
  // A long line becomes its record without a copy.
  format.decode_taking = [](std::string& line) -> std::optional<std::string> { return std::move(line); };
  return format;
}

}  // namespace rivul
