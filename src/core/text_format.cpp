#include "core/text_format.h"

namespace rivul {

TextFormat<std::string> string_text_format() {
  TextFormat<std::string> format;
  format.decode = [](std::string_view line) -> std::optional<std::string> { return std::string(line); };
  format.encode = [](const std::string& value) { return value; };
  return format;
}

}  // namespace rivul
