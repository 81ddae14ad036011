// libFuzzer target for every control-protocol decoder: the first byte picks
// the direction, the second the kind, the rest is the body. Any body decodes
// to a message or throws std::runtime_error; a decoded message encodes to a
// body that decodes and encodes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../tests/common/control_codec_table.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto direction = static_cast<rivul::testing::Direction>(data[0] % 4);
  const std::uint8_t kind = data[1];
  const auto* body = reinterpret_cast<const std::byte*>(data + 2);
  std::vector<std::byte> bytes(body, body + (size - 2));
  std::optional<std::vector<std::byte>> once;
  try {
    once = rivul::testing::reencode_body(direction, kind, std::move(bytes));
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!once) return 0;
  const auto twice = rivul::testing::reencode_body(direction, kind, *once);
  Check(twice.has_value() && *twice == *once);
  return 0;
}
