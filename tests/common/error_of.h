#pragma once

// Shared by the test binaries: tests/common is on no binary's own path, so it
// is included as "common/error_of.h".

#include <exception>
#include <string>

namespace rivul::testing {

// The message of the exception of type E that f throws, or "<no error>";
// an exception of another type escapes.
template <typename E = std::exception, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace rivul::testing
