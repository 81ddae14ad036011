#pragma once

// Running the node scripts of tests/interop, which drive the independent
// Arrow and Parquet implementations from npm (see package.json).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_paths.h"

namespace rivul::interop {

inline std::filesystem::path InteropDir() {
  const char* env = std::getenv("RIVUL_SOURCE_DIR");
  return std::filesystem::path(env != nullptr && *env ? env : RIVUL_SOURCE_DIR) / "tests" / "interop";
}

// Skips (or, in CI, fails) when node or the peers are not installed.
#define REQUIRE_INTEROP_PEERS()                                                                          \
  do {                                                                                                   \
    const bool ci = std::getenv("CI") != nullptr;                                                        \
    const auto modules = ::rivul::interop::InteropDir() / "node_modules";                               \
    const bool have_modules = std::filesystem::exists(modules / "apache-arrow") &&                      \
                              std::filesystem::exists(modules / "parquet-wasm") &&                      \
                              std::filesystem::exists(modules / "hyparquet-writer");                    \
    const bool have_node = std::system("node --version >/dev/null 2>&1") == 0;                           \
    if (!have_modules || !have_node) {                                                                   \
      const std::string why = !have_node ? "node is not installed"                                       \
                                         : "tests/interop/node_modules is missing (run npm ci "          \
                                           "in tests/interop)";                                          \
      if (ci) FAIL() << "interop peers unavailable in CI: " << why;                                      \
      GTEST_SKIP() << "interop peers unavailable: " << why;                                              \
    }                                                                                                    \
  } while (false)

struct NodeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// node with its baseline compilers only: a peer runs for a second or less,
// and optimising its JavaScript and the parquet-wasm module again in every
// process took half of the processor time of the Parquet interop tests.
// Plain node where this node does not know the options.
inline const std::string& NodeCommand() {
  static const std::string command = [] {
    const std::string baseline = "node --liftoff-only --no-opt";
    return std::system((baseline + " -e 0 >/dev/null 2>&1").c_str()) == 0 ? baseline : std::string("node");
  }();
  return command;
}

// Runs `node tests/interop/<script> args...`; stderr goes through a file in `dir`.
inline NodeRun Node(const std::string& script, const std::vector<std::string>& args,
                    const std::filesystem::path& dir) {
  const std::filesystem::path err = dir / "stderr.txt";
  std::string cmd = NodeCommand() + " '" + (InteropDir() / script).string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>'" + err.string() + "'";
  NodeRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  run.status = pclose(p);
  std::ifstream e(err);
  run.err.assign(std::istreambuf_iterator<char>(e), {});
  return run;
}

// `s` as a JSON string, escaped as JSON.stringify escapes it.
inline void JsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

}  // namespace rivul::interop
