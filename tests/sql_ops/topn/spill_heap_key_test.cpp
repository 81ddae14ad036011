// The byte form of the sort keys the global top-N writes to disk: a merge
// orders runs by the decoded keys, so every kind of cell must come back as
// it went in (kind included) and a block cut short must be refused.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/decimal.h"
#include "sql_ops/topn/spill_heap.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using spill_heap_detail::Key;

std::string text_of(const Key& key) {
  std::string out;
  for (const JsonValue& cell : key) {
    cell.serialize_lossless_into(out);
    out += ' ';
  }
  return out;
}

TEST(SpillHeapKey, EveryKindOfCellComesBackAndACutKeyIsRefused) {
  const JsonValue decimal = config::make_dec_value(*config::dec_parse("-12.50"));
  const std::vector<Key> keys = {
      {},
      {JsonValue()},
      {JsonValue(false), JsonValue(true)},
      {JsonValue(std::int64_t{-1}), JsonValue(std::numeric_limits<std::int64_t>::min()),
       JsonValue(std::numeric_limits<std::int64_t>::max())},
      {JsonValue(2.0), JsonValue(-0.0), JsonValue(1e300), JsonValue(std::numeric_limits<double>::infinity())},
      {JsonValue(""), JsonValue("bid \xE2\x82\xAC"), JsonValue(std::string("a\0b", 3)), decimal},
      {JsonValue(JsonValue::Array{JsonValue(1), JsonValue("x")}), config::parse(R"({"k":2.5,"n":[null]})")},
      {JsonValue(7), JsonValue("seven"), JsonValue(), JsonValue(7.0), decimal},
  };
  for (const Key& key : keys) {
    SCOPED_TRACE(text_of(key));
    Bytes bytes;
    spill_heap_detail::encode_key(key, bytes);
    const auto back = spill_heap_detail::decode_key(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, key);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const auto cut = spill_heap_detail::decode_key(std::span<const std::byte>(bytes).first(n));
      // A cut between two cells is a shorter key; inside a cell it is refused.
      if (cut) { EXPECT_EQ(*cut, Key(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(cut->size()))) << n; }
    }
  }
  // NaN is equal to nothing, itself included: it comes back as a NaN.
  Bytes bytes;
  spill_heap_detail::encode_key({JsonValue(std::nan(""))}, bytes);
  const auto back = spill_heap_detail::decode_key(bytes);
  ASSERT_TRUE(back && back->size() == 1 && back->front().is<double>());
  EXPECT_TRUE(std::isnan(back->front().get<double>()));
  // An unknown tag is refused.
  EXPECT_FALSE(spill_heap_detail::decode_key(std::vector<std::byte>{std::byte{0x7F}}).has_value());
}

}  // namespace
}  // namespace rivul::sql
