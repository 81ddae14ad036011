#pragma once

// One record to one text line and back, for every line-oriented connector.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/record.h"

namespace rivul {

// Bytes past the end of a line that a source may promise to be readable
// (what they hold is no part of the line), so that a parser that reads
// ahead may parse the line where it lies.
inline constexpr std::size_t kLinePadding = 64;

template <typename T>
struct TextFormat {
  // Decodes one line without its terminator; no value: the line carries no record.
  std::function<std::optional<T>(std::string_view)> decode;
  // The line of one record, without terminator.
  std::function<std::string(const T&)> encode;
  // Optional: the lines of a whole batch at once, as the records decode
  // would give one by one in line order; no batch leaves them to decode.
  std::function<std::optional<Batch<T>>(std::span<const std::string_view>)> decode_batch;
  // Optional: as decode_batch, where a line whose `padded` entry is not 0
  // has kLinePadding readable bytes after it.
  std::function<std::optional<Batch<T>>(std::span<const std::string_view>, std::span<const std::uint8_t> padded)>
      decode_padded_batch;
  // Optional: decode of a long line held in a string the format may take
  // apart (to release it before the record is built), which has room for
  // padding after the line. A line that gives no record is left unchanged.
  std::function<std::optional<T>(std::string&)> decode_taking;
  // Optional: why decode gave a line no record; empty when that is no fault
  // of the line (a blank line).
  std::function<std::string(std::string_view)> rejection;
  // Whether decode, decode_batch and rejection may run on any thread, several
  // at once, and give a blank line no record: a line source then hands its
  // lines on undecoded (core/line_run.h), for whoever takes them to decode.
  bool decodes_anywhere = false;
};

// Each line is the string itself and each string one line, unchanged (the
// empty line too; a line feed inside a string is written as it is).
TextFormat<std::string> string_text_format();

}  // namespace rivul
