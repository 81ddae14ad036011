/*
 * Turns a match in progress into checkpoint bytes and back. Encoding appends a fixed header and
 * three counted lists; decoding reads the header, then walks the counts and lengths inside the
 * first two lists to find where each ends, since no section offsets are stored. Input cut short,
 * or a list its codec rejects, decodes to nothing rather than to part of a match.
 */
#include "sql_ops/cep/partial_match.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace rivul::cep::detail {

namespace {

constexpr std::size_t kHeaderBytes = 16;

// The end of the vector_codec section that starts at `at`: its count, then
// each element's length and bytes, all within the input; none when they are
// not.
std::optional<std::size_t> section_end(std::span<const std::byte> in, std::size_t at) {
  const std::size_t size = in.size();
  // Needs `at` no greater than the input size, or the unsigned subtraction wraps; decode checks
  // the header first, and its second start is an end returned here. The strings "a" and "bcd" end
  // 4 + (4 + 1) + (4 + 3) = 16 bytes past `at`.
  if (size - at < 4) return std::nullopt;
  const std::uint32_t count = rivul::detail::read_u32_le(in.data() + at);
  std::size_t p = at + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - p < 4) return std::nullopt;
    const std::size_t len = rivul::detail::read_u32_le(in.data() + p);
    p += 4;
    // Comparing with the bytes left, instead of adding len to p, cannot overflow.
    if (len > size - p) return std::nullopt;
    p += len;
  }
  return p;
}

}  // namespace

template <typename T>
Codec<PartialMatch<T>> partial_match_codec(Codec<T> element) {
  struct Sections {
    Codec<std::vector<std::string>> variables;
    Codec<std::vector<T>> rows;
    Codec<std::vector<std::int64_t>> times;
  };
  auto sections = std::make_shared<const Sections>(Sections{vector_codec(string_codec()),
                                                            vector_codec(std::move(element)),
                                                            vector_codec(int64_codec())});
  Codec<PartialMatch<T>> codec;
  codec.encode_into = [sections](const PartialMatch<T>& match, Bytes& out) {
    // Offsets count from the old end, so a match can be appended to a buffer already in use.
    const std::size_t at = out.size();
    out.resize(at + kHeaderBytes);
    rivul::detail::write_i64_le(out.data() + at, match.start_time);
    rivul::detail::write_u32_le(out.data() + at + 8, match.step_index);
    rivul::detail::write_u32_le(out.data() + at + 12, match.step_count);
    sections->variables.encode_into(match.variables, out);
    sections->rows.encode_into(match.rows, out);
    sections->times.encode_into(match.row_times, out);
  };
  // Holds its own copy of encode_into: a reference to the local codec would dangle once that is
  // returned.
  codec.encode = [encode_into = codec.encode_into](const PartialMatch<T>& match) {
    Bytes out;
    encode_into(match, out);
    return out;
  };
  codec.decode = [sections](std::span<const std::byte> in) -> std::optional<PartialMatch<T>> {
    if (in.size() < kHeaderBytes) return std::nullopt;
    PartialMatch<T> match;
    match.start_time = rivul::detail::read_i64_le(in.data());
    match.step_index = rivul::detail::read_u32_le(in.data() + 8);
    match.step_count = rivul::detail::read_u32_le(in.data() + 12);
    const auto names_end = section_end(in, kHeaderBytes);
    if (!names_end) return std::nullopt;
    auto variables = sections->variables.decode(in.subspan(kHeaderBytes, *names_end - kHeaderBytes));
    if (!variables) return std::nullopt;
    const auto rows_end = section_end(in, *names_end);
    if (!rows_end) return std::nullopt;
    auto rows = sections->rows.decode(in.subspan(*names_end, *rows_end - *names_end));
    if (!rows) return std::nullopt;
    // With no bytes after the rows, row_times stays empty even beside captured rows; otherwise the
    // times codec gets the whole rest.
    if (*rows_end < in.size()) {
      auto times = sections->times.decode(in.subspan(*rows_end));
      if (!times) return std::nullopt;
      match.row_times = std::move(*times);
    }
    match.variables = std::move(*variables);
    match.rows = std::move(*rows);
    return match;
  };
  return codec;
}

template Codec<PartialMatch<sql::Row>> partial_match_codec(Codec<sql::Row>);

}  // namespace rivul::cep::detail
