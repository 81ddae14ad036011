#pragma once

// A benchmark's scratch directory and its wall clock.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// A fresh directory named `prefix`-XXXXXX under /dev/shm (the temp directory
// where there is none); aborts when it cannot be made.
inline std::filesystem::path MakeScratchDir(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                         : std::filesystem::temp_directory_path();
  std::string templ = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return std::filesystem::path(templ);
}

// Seconds since t0.
inline double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
