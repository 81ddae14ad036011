// A snapshot written by the in-memory backend, read by independent Arrow
// implementations (apache-arrow in JavaScript, arrow-rs inside parquet-wasm)
// through tests/interop/ipc_dump.mjs: schema, metadata and every row must
// come out as written.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "test_paths.h"

namespace rivul {
namespace {

namespace fs = std::filesystem;

// The environment variable takes precedence over the compiled-in source directory, and an empty
// value counts as unset.
fs::path interop_dir() {
  const char* env = std::getenv("RIVUL_SOURCE_DIR");
  return fs::path(env != nullptr && *env ? env : RIVUL_SOURCE_DIR) / "tests" / "interop";
}

// Escapes the quote, the backslash and the newline; other bytes pass through unchanged. That is
// enough for the decimal ids, hex text and version lines quoted here, but not for arbitrary binary
// data, which goes through hex first.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Writes two lower-case digits per byte, so 0xFF becomes "ff". The loop variable is unsigned
// because a negative char would give an index outside the digit table.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct NodeRun {
  // Stays at -1 when the process could not be started, so a failed popen can't pass for a clean
  // exit.
  int status = -1;
  std::string out;
};

// Collects standard output until end of file and only then calls pclose, because a child that
// fills the pipe would block while its parent waits for it.
NodeRun run_dump(const std::string& mode, const fs::path& file) {
  const std::string cmd = "node '" + (interop_dir() / "ipc_dump.mjs").string() + "' " + mode + " '" + file.string() + "'";
  NodeRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  run.status = pclose(p);
  return run;
}

TEST(SnapshotInteropTest, BackendSnapshotReadsBackInIndependentImplementations) {
  const bool have_node = std::system("node --version >/dev/null 2>&1") == 0;
  const bool have_script = fs::exists(interop_dir() / "ipc_dump.mjs");
  const bool have_modules = fs::exists(interop_dir() / "node_modules" / "apache-arrow") &&
                            fs::exists(interop_dir() / "node_modules" / "parquet-wasm");
  // Missing tools skip the test on a developer machine but fail it when CI is set, so the check
  // can't silently drop out there.
  if (!have_node || !have_script || !have_modules) {
    const std::string why = !have_node     ? "node is not installed"
                            : !have_script ? "tests/interop/ipc_dump.mjs is missing"
                                           : "tests/interop/node_modules is missing (run npm ci in tests/interop)";
    if (std::getenv("CI") != nullptr) FAIL() << "interop peers unavailable in CI: " << why;
    GTEST_SKIP() << "interop peers unavailable: " << why;
  }

  InMemoryStateBackend b;
  KeyedState<std::string, std::int64_t> counts(b, 7, "counts", string_codec(), int64_codec());
  counts.put("alice", 3);
  counts.put("", -1);
  const std::string offset_key = StateBackend::prefix_operator_key_("offset");
  // The length 8 keeps the seven zero bytes after 0x2a.
  const std::string offset_value("\x2a\0\0\0\0\0\0\0", 8);
  b.put(18446744073709551615ULL, offset_key, offset_value);
  StateVersionMap versions;
  versions.set(7, "counter", 2, "counts");
  b.set_state_versions(versions);
  b.record_state_fingerprint(7, "counts", 0xfeedULL);
  const Snapshot snapshot = b.snapshot(11);

  // The rows as the backend holds them, in its table order.
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> rows;
  for (OperatorId op : b.operator_ids())
    b.scan(op, [&](std::string_view k, std::string_view v) { rows.emplace_back(op.value(), k, v); });
  // Two keyed entries and one operator entry; the expected text is built from this scan, so a lost
  // row would otherwise go unnoticed.
  ASSERT_EQ(rows.size(), 3u);

  std::string ops, keys, values;
  for (const auto& [op, k, v] : rows) {
    const char* sep = ops.empty() ? "" : ",";
    // Operator ids are compared as JSON strings, since 18446744073709551615 is beyond the integers
    // a JavaScript number holds exactly.
    ops += sep + json_string(std::to_string(op));
    keys += sep + json_string(hex(k));
    values += sep + json_string(hex(v));
  }
  const std::string field = R"(","nullable":false,"metadata":[],"children":[]})";
  // Fingerprints are expected before versions, the reverse of the order that
  // snapshot_format_test.cpp sees when it decodes a stream directly.
  const std::string expected =
      R"({"metadata":[["rivul.format_version","1"],["rivul.state_fingerprints",)" +
      json_string("7|counts|000000000000feed") + R"(],["rivul.state_versions",)" + json_string("7|counter|2|counts") +
      R"(]],"fields":[{"name":"op_id","type":"uint64)" + field + R"(,{"name":"key_bytes","type":"binary)" + field +
      R"(,{"name":"value_bytes","type":"binary)" + field + R"(],"rows":3,"columns":[[)" + ops + "],[" + keys + "],[" +
      values + "]]}\n";

  // The process id in the name keeps test runs that overlap on one machine out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("rivul_snapshot_interop_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "checkpoint-11.arrows";
  {
    // The stream lives in its own scope so that it is flushed and closed before node opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(snapshot.bytes.data()), static_cast<std::streamsize>(snapshot.bytes.size()));
  }
  for (const std::string mode : {"arrowjs", "parquet-wasm"}) {
    const NodeRun run = run_dump(mode, file);
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(run.out, expected) << mode;
  }
  // With an error code the removal does not throw, so a cleanup problem does not fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace rivul
