// libFuzzer target for the byte codecs: decoding any bytes gives a value or
// nothing, never a crash or an exception. A decoded value encodes back to the
// bytes it came from (a vector: to the prefix it used; a vector of vectors
// need not, since an inner vector ignores bytes after its elements),
// encode_into agrees with encode, and the encoding decodes to the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/codec.h"

namespace {

using rivul::Bytes;
using rivul::Codec;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

enum class Source { kAll, kPrefix, kAny };

template <typename T>
void RoundTrip(const Codec<T>& codec, std::span<const std::byte> in, Source source) {
  const auto value = codec.decode(in);
  if (!value) return;
  const Bytes out = codec.encode(*value);
  if (source != Source::kAny) {
    Check(out.size() <= in.size() && (source == Source::kPrefix || out.size() == in.size()));
    Check(std::equal(out.begin(), out.end(), in.begin()));
  }
  if (codec.encode_into) {
    Bytes into{std::byte{0x5a}};
    codec.encode_into(*value, into);
    Check(into.size() == out.size() + 1 && std::equal(out.begin(), out.end(), into.begin() + 1));
  }
  const auto back = codec.decode(out);
  Check(back.has_value() && *back == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  static const auto int64s = rivul::int64_codec();
  static const auto strings = rivul::string_codec();
  static const auto int64_vectors = rivul::vector_codec(rivul::int64_codec());
  static const auto string_vectors = rivul::vector_codec(rivul::string_codec());
  static const auto nested = rivul::vector_codec(rivul::vector_codec(rivul::string_codec()));
  static const auto u32s = rivul::detail::le_uint_codec<std::uint32_t>();
  switch (data[0] % 6) {
    case 0: RoundTrip(int64s, in, Source::kAll); break;
    case 1: RoundTrip(strings, in, Source::kAll); break;
    case 2: RoundTrip(int64_vectors, in, Source::kPrefix); break;
    case 3: RoundTrip(string_vectors, in, Source::kPrefix); break;
    case 4: RoundTrip(nested, in, Source::kAny); break;
    case 5: RoundTrip(u32s, in, Source::kAll); break;
  }
  return 0;
}
