#pragma once

// The parameters the operators that call out of the engine share.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "operators/build_context.h"

namespace rivul::sql_ops {

inline constexpr std::size_t kMaxInFlightCap = 65536;
inline constexpr std::size_t kAsyncThreadsCap = 256;

// A comma list as written: no trimming, empty pieces before or between
// commas stay as empty names, an empty text gives none and a trailing comma
// adds nothing.
std::vector<std::string> split_list(std::string_view text);

// A count parameter of `kind`: `absent` when the parameter is missing, 1 for
// 0. Anything but decimal digits fails with "<kind>: '<name>' must be a whole
// number, got '<value>'", a count above `at_most` with "<kind>: '<name>' must
// be at most <at_most>".
std::size_t count_param(const plugin::BuildContext& ctx, std::string_view kind, std::string_view name,
                        std::size_t absent, std::size_t at_most);

// "max_in_flight": absent 64, at most 65536.
std::size_t max_in_flight_param(const plugin::BuildContext& ctx, std::string_view kind);

}  // namespace rivul::sql_ops
