#pragma once

#include <exception>
#include <string>

namespace rivul::testing {

// The message of the exception f throws, or "<no error>".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace rivul::testing
