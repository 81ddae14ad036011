#pragma once

// A failure that a run of the same job meets again however often it retries:
// a path that does not exist, is no directory, may not be opened or lies on a
// read-only file system. A stage that throws one fails its job at once,
// without the restarts that mend passing faults.

#include <stdexcept>
#include <string>

namespace rivul {

class PermanentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the errno of a failed open, create or list of a path is one a
// retry meets again.
bool is_permanent_path_error(int error) noexcept;

// "<what>: <the system's reason>", as a PermanentError when a retry would
// meet it again, else as a std::runtime_error.
[[noreturn]] void throw_path_error(const std::string& what, int error);

}  // namespace rivul
