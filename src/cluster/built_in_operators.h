#pragma once

// The factories of the built-in operators on string and integer streams, over
// the map and filter operators of operators/map_filter_operators.h.

#include <cstdint>
#include <memory>
#include <string>

#include "operators/build_context.h"
#include "operators/map_filter_operators.h"
#include "operators/operator_base.h"

namespace rivul::cluster {

// The built-in operators over strings and integers, by registration name.
// "identity_int64": the value itself.
std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_identity_int64(const plugin::BuildContext& ctx);
// "multiply_int64": the value times the parameter "factor" (the leading
// integer of its text, 1 when there is none), wrapping around on overflow.
std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_multiply_int64(const plugin::BuildContext& ctx);
// "even_filter_int64": keeps the values whose lowest bit is 0.
std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_even_filter_int64(const plugin::BuildContext& ctx);
// "identity_string": the value itself.
std::shared_ptr<Operator<std::string, std::string>> make_identity_string(const plugin::BuildContext& ctx);
// "int64_to_string": the decimal text of the value.
std::shared_ptr<Operator<std::int64_t, std::string>> make_int64_to_string(const plugin::BuildContext& ctx);
// "string_to_int64": parse_leading_int64 of the text, 0 when it gives none.
std::shared_ptr<Operator<std::string, std::int64_t>> make_string_to_int64(const plugin::BuildContext& ctx);
// "filter_string_predicate": keeps the values for which the JSON predicate
// of the parameter "predicate" is true; every column the predicate names
// reads as the whole value. Throws std::runtime_error without a predicate and
// config::ParseError for one that is not JSON; other faults of the predicate
// throw when a record reaches them.
std::shared_ptr<Operator<std::string, std::string>> make_filter_string_predicate(const plugin::BuildContext& ctx);

}  // namespace rivul::cluster
