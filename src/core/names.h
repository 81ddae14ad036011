#pragma once

// Names that come from outside and end up in file paths and log lines:
// operator ids, job names, worker ids. The one check they all pass.

#include <cstddef>
#include <string>
#include <string_view>

namespace rivul {

inline constexpr std::size_t kMaxNameBytes = 256;

// Why `name` cannot serve as a name: longer than kMaxNameBytes, or holding
// a NUL or another control byte, "/" or "..". Empty when it can.
std::string name_problem(std::string_view name);

// "<field> '<shown>' is not a valid name: <reason>" for a name that cannot
// serve, with the name as shown_name gives it; empty for one that can.
std::string name_refusal(std::string_view field, std::string_view name);

// The name as a message shows it: cut after its first 64 bytes (at a
// character's start, marked by "..."), control bytes escaped.
std::string shown_name(std::string_view name);

}  // namespace rivul
