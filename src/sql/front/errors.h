#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace rivul::sql {

// The grammar rejected the text. position is the 1-based character position
// of the error in the text as written, 0 when unknown.
class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& message, int32_t position)
      : std::runtime_error(message), position_(position) {}
  int32_t position() const noexcept { return position_; }

 private:
  int32_t position_;
};

// The text parsed but is not accepted. location is the byte offset of the
// offending construct in the text as written: 0 when none is known, -1 where
// the parser gave none.
class TranslationError : public std::runtime_error {
 public:
  TranslationError(const std::string& message, int32_t location)
      : std::runtime_error(message), location_(location) {}
  int32_t location() const noexcept { return location_; }

 private:
  int32_t location_;
};

}  // namespace rivul::sql
