// Where SQL sinks put their files, through the C interface: what a sink makes
// for itself (temporary files, staging/, partition files) is never written
// through a symbolic link planted in its place; the path the user names may
// be one. Long partition values still give one file each.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_handle.h"
#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/sha256.h"
#include "rivul/rivul.h"

namespace sink_paths {

namespace fs = std::filesystem;
using rivul::testing::TempDir;

using rivul::testing::Engine;

// Runs the script in an engine with checkpoints in `checkpoints` (none when
// empty); the errors of its jobs ("" when they all succeeded).
std::string run_script(const std::string& script, const std::string& checkpoints) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.checkpoint_dir = checkpoints.c_str();
  options.checkpoint_interval_ms = 50;
  Engine engine(rivul_engine_open(&options));
  if (!engine) return std::string("open: ") + rivul_open_error();
  if (rivul_exec(engine.get(), script.c_str()) != 0) return std::string("exec: ") + rivul_last_error(engine.get());
  if (rivul_await_all(engine.get(), 60000) == 0) return "";
  return rivul_last_error(engine.get());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr char kRows[] = "{\"k\":1,\"v\":\"a\"}\n{\"k\":2,\"v\":\"b\"}\n{\"k\":1,\"v\":\"c\"}\n";

std::string source_table(const fs::path& input) {
  return "CREATE TABLE src (k BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
         input.string() + "');";
}

TEST(SinkPaths, ALinkInPlaceOfWhatASinkMakesForItselfFailsTheJobAndWhatItNamesIsUntouched) {
  struct Case {
    const char* name;
    std::string options;  // the sink table's WITH options, "<out>" standing for the output path
    const char* planted;  // the link, relative to the case's directory
    bool to_directory;    // the link names a directory (else a file)
    const char* kind;     // the sink kind that refuses
  };
  const std::vector<Case> cases = {
      {"upsert", "connector = 'file', format = 'json', path = '<out>', mode = 'upsert', primary_key = 'k'",
       "out.tmp", false, "file_json_upsert_sink"},
      {"changelog", "connector = 'changelog', path = '<out>'", "out.tmp", false, "changelog_net_sink"},
      {"overwrite", "connector = 'file', format = 'json', path = '<out>', write_mode = 'overwrite'", "out.staging",
       false, "file_json_sink"},
      {"partition", "connector = 'file', format = 'json', path = '<out>', partition_by = 'v'", "out.a", false,
       "partition_file_sink"},
      {"delta log", "connector = 'delta', path = '<out>'", "out/_delta_log", true, "delta_row_sink"},
      {"exactly-once lines", "connector = 'file', format = 'json', path = '<out>', delivery_guarantee = 'exactly_once'",
       "out/staging", true, "file_2pc_sink_row"},
      {"exactly-once lines, committed/",
       "connector = 'file', format = 'json', path = '<out>', delivery_guarantee = 'exactly_once'", "out/committed",
       true, "file_2pc_sink_row"},
      {"exactly-once Parquet", "connector = 'parquet', path = '<out>', delivery_guarantee = 'exactly_once'",
       "out/staging", true, "parquet_row_2pc_sink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "victim.d");
    std::ofstream(dir / "victim") << "keep me\n";
    std::ofstream(dir / "victim.d" / "keep") << "keep me too\n";
    std::ofstream(dir / "in.jsonl") << kRows;
    const fs::path planted = dir / c.planted;
    fs::create_directories(planted.parent_path());
    fs::create_symlink(c.to_directory ? dir / "victim.d" : dir / "victim", planted);
    std::string options = c.options;
    options.replace(options.find("<out>"), 5, (dir / "out").string());
    const std::string script = source_table(dir / "in.jsonl") + "CREATE TABLE out (k BIGINT, v VARCHAR) WITH (" +
                               options + "); INSERT INTO out SELECT k, v FROM src;";
    // Without checkpoints the job runs once, its source and sink in one
    // subtask, so the sink's refusal is the subtask's error and never lost to
    // a peer's. Exactly-once output needs checkpoints, and its job restarts
    // until the budget is spent: the worker logs each attempt's error.
    const bool exactly_once = c.options.find("exactly_once") != std::string::npos;
    std::optional<rivul::testing::ScopedEnv> fused;
    if (!exactly_once) fused.emplace("RIVUL_PLAN_FUSE_PAR1", "1");
    const std::int64_t since = rivul::testing::wall_ms();
    EXPECT_NE(run_script(script, exactly_once ? (dir / "checkpoints").string() : ""), "");
    EXPECT_GE(rivul::testing::count_logged(since, "worker.task",
                                           std::string(c.kind) + ": " + planted.string() +
                                               " is a symbolic link; refusing to write through it"),
              1u);
    EXPECT_EQ(read_file(dir / "victim"), "keep me\n");
    EXPECT_EQ(names_in(dir / "victim.d"), std::vector<std::string>{"keep"});
    EXPECT_EQ(read_file(dir / "victim.d" / "keep"), "keep me too\n");
    EXPECT_TRUE(fs::is_symlink(planted));
  }
}

TEST(SinkPaths, TheOutputPathTheUserNamesMayBeALink) {
  TempDir temp;
  const fs::path dir = temp.path();
  std::ofstream(dir / "in.jsonl") << kRows;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "out");
  ASSERT_EQ(run_script(source_table(dir / "in.jsonl") +
                           "CREATE TABLE out (k BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
                           (dir / "out").string() +
                           "', delivery_guarantee = 'exactly_once'); INSERT INTO out SELECT k, v FROM src;",
                       (dir / "checkpoints").string()),
            "");
  std::string lines;
  for (const std::string& name : names_in(dir / "real" / "committed")) lines += read_file(dir / "real" / "committed" / name);
  EXPECT_EQ(lines, kRows);
}

// A value whose escaped name would pass the file system's limit lands in a
// file named by its first 150 escaped bytes, "~" and 16 hex digits of the
// SHA-256 of the whole escaped name; the same value always in the same file.
TEST(SinkPaths, ALongPartitionValueGetsAShortenedNameOfItsOwn) {
  TempDir temp;
  const fs::path dir = temp.path();
  std::string emoji;
  std::string escaped_emoji;
  for (int i = 0; i < 70; ++i) {
    emoji += "\xF0\x9F\x98\x80";
    escaped_emoji += "%F0%9F%98%80";
  }
  const std::string long_a(300, 'a');
  const std::string long_b = std::string(299, 'a') + "b";
  const std::string exact(200, 'c');
  const auto line = [](int k, const std::string& v) { return "{\"k\":" + std::to_string(k) + ",\"v\":\"" + v + "\"}\n"; };
  std::ofstream(dir / "in.jsonl") << line(1, emoji) << line(2, long_a) << line(3, long_b) << line(4, emoji)
                                  << line(5, exact);
  ASSERT_EQ(run_script(source_table(dir / "in.jsonl") +
                           "CREATE TABLE out (k BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
                           (dir / "out").string() + "', partition_by = 'v'); INSERT INTO out SELECT k, v FROM src;",
                       (dir / "checkpoints").string()),
            "");
  const auto shortened = [](const std::string& escaped) {
    return "out." + escaped.substr(0, 150) + "~" +
           rivul::sha256_hex(std::as_bytes(std::span(escaped.data(), escaped.size()))).substr(0, 16);
  };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {shortened(escaped_emoji), line(1, emoji) + line(4, emoji)},
      {shortened(long_a), line(2, long_a)},
      {shortened(long_b), line(3, long_b)},
      {"out." + exact, line(5, exact)},
  };
  std::vector<std::string> names;
  for (const auto& [name, content] : expected) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::vector<std::string> written;
  for (const std::string& name : names_in(dir)) {
    if (name.starts_with("out.")) written.push_back(name);
  }
  EXPECT_EQ(written, names);
  for (const auto& [name, content] : expected) EXPECT_EQ(read_file(dir / name), content) << name;
}

}  // namespace sink_paths

namespace sink_paths {

// Every sink makes the directory its path names when it is missing; a path
// that cannot be made or read (a regular file where a directory should be, an
// input that does not exist) fails the job at its first attempt, with the
// system's reason, although its checkpoints would let it restart.
TEST(SinkPaths, EverySinkMakesAMissingDirectoryAndAPathThatCannotBeFailsAtOnceWithItsReason) {
  struct Case {
    const char* name;
    std::string options;  // "<out>" stands for the output path
  };
  const std::vector<Case> cases = {
      {"json lines", "connector = 'file', format = 'json', path = '<out>'"},
      {"upsert", "connector = 'file', format = 'json', path = '<out>', mode = 'upsert', primary_key = 'k'"},
      {"partition", "connector = 'file', format = 'json', path = '<out>', partition_by = 'v'"},
      {"changelog", "connector = 'changelog', path = '<out>'"},
      {"exactly-once lines", "connector = 'file', format = 'json', dir = '<out>', delivery_guarantee = 'exactly_once'"},
      {"parquet", "connector = 'parquet', path = '<out>'"},
      {"exactly-once parquet", "connector = 'parquet', path = '<out>', delivery_guarantee = 'exactly_once'"},
  };
  const auto restarts_since = [](std::int64_t since) {
    std::size_t n = 0;
    for (const std::string& line : rivul::testing::lines_since(since, "coordinator.restart")) {
      n += line.find("whole-job restart") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp.path();
    std::ofstream(dir / "in.jsonl") << kRows;
    std::ofstream(dir / "afile") << "x";
    const auto script = [&](const fs::path& out) {
      std::string options = c.options;
      options.replace(options.find("<out>"), 5, out.string());
      return source_table(dir / "in.jsonl") + "CREATE TABLE out (k BIGINT, v VARCHAR) WITH (" + options +
             "); INSERT INTO out SELECT k, v FROM src;";
    };
    const fs::path made = dir / "missing" / "deeper" / "out";
    EXPECT_EQ(run_script(script(made), (dir / "checkpoints").string()), "");
    EXPECT_TRUE(fs::exists(made.parent_path()));

    const std::int64_t since = rivul::testing::wall_ms();
    const std::string error = run_script(script(dir / "afile" / "out"), (dir / "checkpoints-2").string());
    EXPECT_TRUE(error.find("Not a directory") != std::string::npos ||
                error.find("a file is in the way") != std::string::npos)
        << error;
    EXPECT_EQ(restarts_since(since), 0u);
  }

  // An input that is not there.
  TempDir temp;
  const std::int64_t since = rivul::testing::wall_ms();
  const std::string error = run_script(source_table(temp.path() / "nowhere.jsonl") +
                                           "CREATE TABLE out (k BIGINT, v VARCHAR) WITH (connector = 'blackhole'); "
                                           "INSERT INTO out SELECT k, v FROM src;",
                                       (temp.path() / "checkpoints").string());
  EXPECT_NE(error.find("FileSource: cannot open " + (temp.path() / "nowhere.jsonl").string() +
                       ": No such file or directory"),
            std::string::npos)
      << error;
  EXPECT_EQ(restarts_since(since), 0u);
}

}  // namespace sink_paths
