#pragma once

// One output of the OVER operators: the entries of their "outputs" parameter,
// a JSON array with one object per output column, in output order. The
// running OVER aggregate and the last-N aggregate read the same entries and
// each checks what it needs of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/interned_name.h"
#include "operators/build_context.h"

namespace rivul::sql {

struct OverSpec {
  config::InternedName name;  // the output column
  std::string fn;             // exact, case-sensitive
  std::string input_column;   // empty: none
  std::int64_t lag_offset = 1;
  std::int32_t frame_mode = 0;  // 0 cumulative, 1 ROWS, 2 RANGE
  std::int64_t frame_start = 0;  // rows, or milliseconds of event time
};

// The "outputs" parameter of an operator of kind `kind`. Refusals, each a
// std::runtime_error beginning with the kind: the parameter absent or empty
// ("'outputs' param is required"), text that is not JSON (the parser's
// error), not an array ("'outputs' must be a JSON array"), an element that is
// not an object ("output entry must be an object"); "name" and "fn" missing
// (the JSON value's missing-key error) or not strings
// (std::bad_variant_access). "input_column" is read when it is a string;
// "lag_offset", "frame_mode" and "frame_start" when they are numbers, a
// double truncated toward zero and held at the ends of the range. Other
// members are ignored.
std::vector<OverSpec> read_over_outputs(const plugin::BuildContext& ctx, std::string_view kind);

}  // namespace rivul::sql
