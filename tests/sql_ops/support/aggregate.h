#pragma once

// Specifications and state bytes for the aggregate module's tests.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "core/codec.h"
#include "json/json.h"
#include "sql/support/rows.h"
#include "sql_ops/aggregate/agg_codec.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql::testing {

inline constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row of a group holding the cell under "x"; a null cell means no column.
inline Row x_row(const config::JsonValue& x) {
  Row row;
  row["k"] = config::JsonValue("group");
  if (x.kind() != config::JsonValue::null_kind) row["x"] = x;
  return row;
}

// A resolved specification named "out" from the rest of an aggregates
// entry, for instance R"("input_column":"x","distinct":true)".
inline AggSpec spec_of(const std::string& fn, const std::string& keys = R"("input_column":"x")") {
  return read_agg_entry(config::parse(R"({"name":"out","fn":")" + fn + "\"" + (keys.empty() ? "" : ",") + keys + "}"));
}

// Bytes given by their values.
inline Bytes bytes_hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

inline Bytes bytes_of(const AggState& state) {
  Bytes out;
  agg_codec_detail::encode_agg_state(out, state);
  return out;
}

}  // namespace rivul::sql::testing
