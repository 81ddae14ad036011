#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/sinks.h"
#include "support/files.h"

namespace rivul::logging {
namespace {

namespace fs = std::filesystem;
using logtest::list_dir;
using logtest::read_file;
using logtest::TempDir;
using logtest::zstd_read_file;
using Sink = CompressingRotatingFileSink<std::mutex>;

// A logger writing bare 10-byte lines ("line-0007\n") through one file sink.
struct FileLog {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<spdlog::logger> logger;

  FileLog(const std::string& path, std::uint64_t max_size, std::uint64_t max_files, bool compress = true)
      : sink(std::make_shared<Sink>(path, max_size, max_files, compress, 3)),
        logger(std::make_shared<spdlog::logger>("file", sink)) {
    logger->set_pattern("%v");
  }
  void lines(int from, int to) {
    for (int i = from; i < to; ++i) logger->info(spdlog::string_view_t(line(i).data(), 9));
    logger->flush();
  }
  static std::string line(int i) {
    const std::string n = std::to_string(i);  // i < 10000
    return "line-" + std::string(4 - n.size(), '0') + n + "\n";
  }
  static std::string lines_text(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += line(i);
    return s;
  }
};

TEST(CompressingRotatingFileSink, KeepsAtMostMaxFilesCompressedSegments) {
  TempDir dir;
  FileLog log(dir / "engine.log", 20, 3);  // exactly two lines per file
  log.lines(0, 10);                          // four rotations

  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"engine.1.log.zst", "engine.2.log.zst", "engine.3.log.zst", "engine.log"}));
  EXPECT_EQ(read_file(dir / "engine.log"), FileLog::lines_text(8, 10));
  EXPECT_EQ(zstd_read_file(dir / "engine.1.log.zst"), FileLog::lines_text(6, 8));
  EXPECT_EQ(zstd_read_file(dir / "engine.2.log.zst"), FileLog::lines_text(4, 6));
  EXPECT_EQ(zstd_read_file(dir / "engine.3.log.zst"), FileLog::lines_text(2, 4));
}

TEST(CompressingRotatingFileSink, ZstdCommandRestoresASegment) {
  if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd command not installed";
  TempDir dir;
  FileLog log(dir / "engine.log", 25, 2);
  log.lines(0, 3);
  const std::string cmd = "zstd -q -d -f '" + (dir / "engine.1.log.zst") + "' -o '" + (dir / "restored") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(dir / "restored"), FileLog::lines_text(0, 2));
}

TEST(CompressingRotatingFileSink, SingleSegmentIsReplacedOnEachRotation) {
  TempDir dir;
  FileLog log(dir / "engine.log", 25, 1);
  log.lines(0, 6);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"engine.1.log.zst", "engine.log"}));
  EXPECT_EQ(zstd_read_file(dir / "engine.1.log.zst"), FileLog::lines_text(2, 4));
}

TEST(CompressingRotatingFileSink, ZeroLimitRotatesBeforeEveryLine) {
  TempDir dir;
  FileLog log(dir / "run", 0, 5);  // no extension: segments run.N and run.N.zst
  log.lines(0, 3);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"run", "run.1.zst", "run.2.zst", "run.3.zst"}));
  EXPECT_EQ(zstd_read_file(dir / "run.3.zst"), "");  // the empty file rotated by the first line
  EXPECT_EQ(zstd_read_file(dir / "run.2.zst"), FileLog::line(0));
  EXPECT_EQ(zstd_read_file(dir / "run.1.zst"), FileLog::line(1));
  EXPECT_EQ(read_file(dir / "run"), FileLog::line(2));
}

TEST(CompressingRotatingFileSink, UncompressedSegmentsAndExistingFileSize) {
  TempDir dir;
  const std::string path = dir / "sub/dir/engine.log";  // parents are created
  fs::create_directories(dir.path() / "sub/dir");
  logtest::write_file(path, std::string(20, 'x'));  // counts towards the limit
  FileLog log(path, 25, 4, /*compress=*/false);
  log.lines(0, 3);
  EXPECT_EQ(list_dir(dir.path() / "sub/dir"), (std::vector<std::string>{"engine.1.log", "engine.2.log", "engine.log"}));
  EXPECT_EQ(read_file(dir / "sub/dir/engine.2.log"), std::string(20, 'x'));
  EXPECT_EQ(read_file(dir / "sub/dir/engine.1.log"), FileLog::lines_text(0, 2));
  EXPECT_EQ(read_file(path), FileLog::line(2));
}

TEST(CompressingRotatingFileSink, FailedCompressionKeepsThePlainSegment) {
  TempDir dir;
  // Non-empty directories where the compressed segments would go: they can
  // be neither removed, renamed over nor opened for writing.
  fs::create_directories(dir.path() / "engine.1.log.zst/x");
  fs::create_directories(dir.path() / "engine.2.log.zst/x");
  FileLog log(dir / "engine.log", 25, 2);

  ::testing::internal::CaptureStderr();
  log.lines(0, 6);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string report = "[rivul][logging] zstd compression of rotated log '" + (dir / "engine.log") +
                             "' failed; kept uncompressed segment '" + (dir / "engine.1.log") + "'\n";
  EXPECT_EQ(err, report + report);
  EXPECT_EQ(read_file(dir / "engine.2.log"), FileLog::lines_text(0, 2));
  EXPECT_EQ(read_file(dir / "engine.1.log"), FileLog::lines_text(2, 4));
  EXPECT_EQ(read_file(dir / "engine.log"), FileLog::lines_text(4, 6));
  EXPECT_TRUE(fs::is_directory(dir.path() / "engine.1.log.zst"));
}

TEST(CompressingRotatingFileSink, UnopenableFileThrows) {
  TempDir dir;
  logtest::write_file(dir / "plain", "");
  EXPECT_THROW(Sink(dir / "plain/engine.log", 100, 2, true, 3), spdlog::spdlog_ex);
}

TEST(LogBufferSink, RecordsRawMessagesWithLevelWords) {
  LogBuffer ring(16);
  auto logger = std::make_shared<spdlog::logger>("ops.sink", std::make_shared<LogBufferSink>(ring));
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("ignored %v");
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> cases = {
      {spdlog::level::trace, "debug"}, {spdlog::level::debug, "debug"},   {spdlog::level::info, "info"},
      {spdlog::level::warn, "warn"},   {spdlog::level::err, "error"},     {spdlog::level::critical, "error"},
      {spdlog::level::off, "info"},
  };
  const auto before = std::chrono::system_clock::now();
  for (const auto& [level, word] : cases) logger->log(level, "m {}");  // finished text
  const auto after = std::chrono::system_clock::now();

  const auto records = ring.tail(100, "", 0, "");
  ASSERT_EQ(records.size(), cases.size());
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i].level, cases[i].second);
    EXPECT_EQ(records[i].source, "ops.sink");
    EXPECT_EQ(records[i].message, "m {}");
    EXPECT_GE(records[i].ts_ms, ms(before));
    EXPECT_LE(records[i].ts_ms, ms(after));
  }
}

}  // namespace
}  // namespace rivul::logging
