/*
 * Turns the text parameters of the operators that call out into name lists and bounded counts,
 * throwing on a count that is malformed or too large.
 */
#include "sql_ops/external/call_params.h"

#include <stdexcept>

#include "sql_ops/row_operator_support.h"

namespace rivul::sql_ops {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma, substr takes the whole rest. "a,,b," gives "a", "" and "b": after the last
    // comma nothing is left, which ends the loop.
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) break;
  }
  return out;
}

std::size_t count_param(const plugin::BuildContext& ctx, std::string_view kind, std::string_view name,
                        std::size_t absent, std::size_t at_most) {
  const auto text = param(ctx, name);
  if (!text) return absent;
  const std::string head = std::string(kind) + ": '" + std::string(name) + "' must be ";
  if (text->empty() || text->find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error(head + "a whole number, got '" + *text + "'");
  }
  const std::size_t digits = text->find_first_not_of('0');
  if (digits == std::string::npos) return 1;
  // Past the digits of the cap it is above it, however long.
  const std::string significant = text->substr(digits);
  const std::string cap = std::to_string(at_most);
  // Digit texts of equal length order as their numbers do. With a cap of 256, "0300" becomes "300"
  // and is refused, and "99" passes by its length; stoull below therefore cannot overflow.
  if (significant.size() > cap.size() || (significant.size() == cap.size() && significant > cap)) {
    throw std::runtime_error(head + "at most " + cap);
  }
  return static_cast<std::size_t>(std::stoull(significant));
}

std::size_t max_in_flight_param(const plugin::BuildContext& ctx, std::string_view kind) {
  return count_param(ctx, kind, "max_in_flight", 64, kMaxInFlightCap);
}

}  // namespace rivul::sql_ops
