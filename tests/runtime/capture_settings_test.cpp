/*
 * Runs a small job through the executor with a logger that writes to a string, then compares that
 * string exactly, so an extra or missing log line fails the test as surely as a wrong one.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <unistd.h>

#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

// Runs a two-stage job with the given capture settings and returns what it logged.
std::string run_with_capture(std::string dir, std::uint64_t records) {
  std::ostringstream out;
  // The sink holds a reference to `out`, so the stream is declared first and outlives it.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  auto logger = std::make_shared<spdlog::logger>("job", sink);
  Dag dag(16);
  auto collected = std::make_shared<testing::CollectingSink>();
  dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<testing::CountingSource>(10, 5, true)),
                             collected);
  JobConfig config;
  config.capture_dir = std::move(dir);
  config.capture_records = records;
  // A raw pointer: `logger` stays the owner and, declared before the executor, is destroyed after
  // it.
  config.logger = logger.get();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run_to_completion();
  EXPECT_EQ(collected->values.size(), 10u);
  return out.str();
}

TEST(CaptureSettings, ABoundWithoutADirectoryIsReportedWhenTheRunStarts) {
  EXPECT_EQ(run_with_capture("", 5),
            "capture|warning|capture_records: capture_records=5 was set but capture_dir is empty, so no records are "
            "captured and the bound applies to nothing.\n");
  // A bound of 0 without a directory logs nothing; the warning needs a nonzero bound.
  EXPECT_EQ(run_with_capture("", 0), "");
  const auto dir = std::filesystem::temp_directory_path() / ("rivul-capture-settings-" + std::to_string(::getpid()));
  EXPECT_EQ(run_with_capture(dir.string(), 5), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rivul
