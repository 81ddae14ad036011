// libFuzzer target for the aggregate-state codec: decoding any bytes never
// reads outside them and never throws; a state that decodes encodes to bytes
// that decode to a state encoding to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sql_ops/aggregate/agg_codec.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rivul::sql::agg_codec_detail::Reader;
  Reader r{std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size)};
  const rivul::sql::AggState state = rivul::sql::agg_codec_detail::decode_agg_state(r);
  Check(r.pos <= size);
  if (!r.ok) return 0;
  rivul::Bytes once;
  rivul::sql::agg_codec_detail::encode_agg_state(once, state);
  Reader again{std::span<const std::byte>(once)};
  const rivul::sql::AggState back = rivul::sql::agg_codec_detail::decode_agg_state(again);
  Check(again.ok && again.pos == once.size());
  rivul::Bytes twice;
  rivul::sql::agg_codec_detail::encode_agg_state(twice, back);
  Check(twice == once);
  return 0;
}
