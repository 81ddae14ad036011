#pragma once

#include <string>
#include <string_view>

namespace rivul::detail {

// Linux keeps at most 15 bytes of a thread's name (16 with the terminator)
// and refuses longer names outright, so names are cut to their first 15 bytes.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread; failures are ignored (the name is cosmetic).
void set_current_thread_name(std::string_view name);
// The calling thread's name, empty when it cannot be read.
std::string current_thread_name();

}  // namespace rivul::detail
