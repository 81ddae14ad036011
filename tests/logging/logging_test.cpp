/*
 * Exercises logging in three states: unconfigured, where lines go to standard error in a short
 * fallback form; configured, from the environment or a LoggingConfig; and shut down again. The
 * fixture resets the process-wide state around each test, namely the active configuration, the
 * level variable and the test's view of the global ring. Output is checked from two sides:
 * captured or file text goes through split_lines and is_line, while ring_for reads what reached
 * the ring. Before a test reads the log file it needs a flush, a line at warning level or above,
 * or a shutdown.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "logging/log_buffer.h"
#include "support/files.h"

namespace rivul {
namespace {

using logtest::read_file;
using logtest::TempDir;
using logtest::zstd_read_file;

// Source of the record that reset pushes to divide one test's ring entries from the previous
// test's. A test that logged under it would make ring_for drop its earlier records.
constexpr const char* kMarker = "test.marker";

// Every test starts and ends unconfigured, with RIVUL_LOG_LEVEL unset.
class Logging : public ::testing::Test {
 protected:
  // Resetting on both sides means that a test stopped early by an ASSERT still leaves the next one
  // unconfigured.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    logging::shutdown();
    ::unsetenv("RIVUL_LOG_LEVEL");
    // The ring is process-wide: later lookups only see records after this one.
    LogBuffer::global().push(LogRecord{0, "info", kMarker, ""});
  }
};

// gtest redirects the descriptor itself, so a sink created before the capture is caught too.
// Captures cannot nest, so body must not start another one.
std::string capture_stderr(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

// The ring's records of this source since the test began.
std::vector<LogRecord> ring_for(std::string_view source) {
  std::vector<LogRecord> out;
  for (auto& r : LogBuffer::global().tail(1024, "", 0, "")) {
    // Each marker discards what was gathered so far, leaving the records after the newest one. If
    // a test logs enough to push the marker out of the ring, everything still held is newer than
    // it, so no older record slips in.
    if (r.source == kMarker)
      out.clear();
    else if (r.source == source)
      out.push_back(r);
  }
  return out;
}

// One line of the logger pattern, without its timestamp.
struct Line {
  std::string name;
  std::string level;
  std::string message;
};

// "[YYYY-MM-DDTHH:MM:SS.mmm] " followed by "[name] [level] message".
bool is_line(std::string_view text, const Line& l) {
  // In the shape, 'd' stands for any digit and the other characters for themselves. What follows
  // these 26 characters must match exactly, so the "<no newline>" that split_lines appends makes a
  // line fail.
  constexpr std::string_view shape = "[dddd-dd-ddTdd:dd:dd.ddd] ";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which bytes above 0x7f
    // give where char is signed.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return text.substr(shape.size()) == "[" + l.name + "] [" + l.level + "] " + l.message;
}

// "a\nb" gives "a" and "b<no newline>", "a\n" gives just "a", and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no newline>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The text is exactly these lines, each ended by a newline.
bool has_lines(const std::string& text, const std::vector<Line>& lines) {
  const auto got = split_lines(text);
  if (got.size() != lines.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!is_line(got[i], lines[i])) return false;
  return true;
}

// Fields not set here keep their LoggingConfig defaults; tests that need asynchronous writing or
// rotation set them on the returned copy.
logging::LoggingConfig file_config(const std::string& path, const std::string& level) {
  logging::LoggingConfig c;
  c.level = level;
  c.console = false;
  c.file_path = path;
  return c;
}

TEST_F(Logging, FallbackLinesBeforeConfiguration) {
  EXPECT_EQ(logging::root_logger(), nullptr);
  EXPECT_EQ(logging::host_logger(), nullptr);
  struct Case {
    std::function<void()> emit;
    std::string source;
    std::string line;
    std::string level;
  };
  // Texts are written as they stand, braces included. Without a configuration nothing is filtered
  // by level, so debug and trace appear, trace being reported as debug. A severity outside the
  // enum counts as info.
  const std::vector<Case> cases = {
      {[] { log::info("coordinator.submit", "submitted {} job"); }, "coordinator.submit",
       "[info] coordinator.submit: submitted {} job\n", "info"},
      {[] { log::trace("fb.trace", "t"); }, "fb.trace", "[debug] fb.trace: t\n", "debug"},
      {[] { log::debug("fb.debug", "d"); }, "fb.debug", "[debug] fb.debug: d\n", "debug"},
      {[] { log::warn("fb.warn", "w"); }, "fb.warn", "[warn] fb.warn: w\n", "warn"},
      {[] { log::error("fb.error", "e"); }, "fb.error", "[error] fb.error: e\n", "error"},
      {[] { logging::op_log(nullptr, LogSeverity::error, "map-1", "boom"); }, "map-1", "[error] map-1: boom\n",
       "error"},
      {[] { logging::op_log(nullptr, LogSeverity::debug, "map-2", "d"); }, "map-2", "[debug] map-2: d\n", "debug"},
      {[] { logging::op_log(nullptr, static_cast<LogSeverity>(7), "map-3", "odd"); }, "map-3",
       "[info] map-3: odd\n", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(capture_stderr(c.emit), c.line);
    const auto records = ring_for(c.source);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    // Cuts the message out of the expected line. In "[warn] fb.warn: w\n" the separator is at 14
    // of 18 characters, so substr(16, 1) gives "w"; the 3 covers the separator and the newline.
    EXPECT_EQ(records[0].message, c.line.substr(c.line.find(": ") + 2, c.line.size() - c.line.find(": ") - 3));
  }
}

TEST_F(Logging, LevelFromEnvironment) {
  // Names match in lower case and without trimming: "WARN" and " warn" fall back to info, as do an
  // empty and an unset variable.
  const std::vector<std::pair<const char*, spdlog::level::level_enum>> cases = {
      {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},    {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},    {"warning", spdlog::level::warn},   {"err", spdlog::level::err},
      {"error", spdlog::level::err},    {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
      {"WARN", spdlog::level::info},    {"Debug", spdlog::level::info},     {" warn", spdlog::level::info},
      {"verbose", spdlog::level::info}, {"", spdlog::level::info},          {nullptr, spdlog::level::info},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? std::string("RIVUL_LOG_LEVEL=\"") + value + "\"" : "RIVUL_LOG_LEVEL unset");
    if (value)
      ::setenv("RIVUL_LOG_LEVEL", value, 1);
    else
      ::unsetenv("RIVUL_LOG_LEVEL");
    logging::init_from_env_if_unconfigured("");
    auto root = logging::root_logger();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name(), "rivul");
    EXPECT_EQ(root->level(), expected);
    // init_from_env_if_unconfigured does nothing once logging is set up, so without this the later
    // cases would still see the first case's level.
    logging::shutdown();
  }
}

TEST_F(Logging, EnvironmentDefaultsWriteUncolouredLinesToStandardError) {
  ::setenv("RIVUL_LOG_LEVEL", "warning", 1);
  logging::init_from_env_if_unconfigured("host");
  EXPECT_EQ(logging::root_logger()->name(), "host");
  EXPECT_EQ(logging::host_logger(), logging::root_logger().get());
  EXPECT_EQ(spdlog::default_logger(), logging::root_logger());

  const std::string err = capture_stderr([] {
    log::info("coordinator.checkpoint", "below the level");
    log::warn("coordinator.checkpoint", "finished text with {} braces");
    logging::init_from_env_if_unconfigured("other");  // already configured: nothing happens
  });
  EXPECT_TRUE(has_lines(err, {Line{"coordinator.checkpoint", "warning", "finished text with {} braces"}}))
      << err;
  EXPECT_EQ(logging::root_logger()->name(), "host");
}

TEST_F(Logging, FileLinesLevelsAndTheRing) {
  TempDir dir;
  const std::string path = dir / "logs/engine.log";
  logging::init(file_config(path, "warn"));

  const std::string err = capture_stderr([] {
    log::info("coordinator.checkpoint", "filtered");
    log::warn("coordinator.checkpoint", "finished text with {} braces");
  });
  EXPECT_EQ(err, "");  // no console sink
  // Warnings flush at once: the line is in the file without an explicit flush.
  EXPECT_TRUE(has_lines(read_file(path),
                            {Line{"coordinator.checkpoint", "warning", "finished text with {} braces"}}))
      << read_file(path);
  const auto records = ring_for("coordinator.checkpoint");
  ASSERT_EQ(records.size(), 1u);
  // The ring stores the short name "warn" where the file shows spdlog's "warning". The info record
  // is missing here too: once logging is configured, the level filter also decides what reaches
  // the ring.
  EXPECT_EQ(records[0].level, "warn");
  EXPECT_EQ(records[0].message, "finished text with {} braces");

  log::error("worker.commit", "e");
  EXPECT_EQ(ring_for("worker.commit").size(), 1u);
  EXPECT_EQ(spdlog::get("worker.commit"), logging::logger("worker.commit"));
}

TEST_F(Logging, NamedLoggersCopyTheRootLevelOnce) {
  logging::LoggingConfig c;
  c.console = false;
  logging::init(c);
  auto early = logging::logger("named.early");
  EXPECT_EQ(early->level(), spdlog::level::info);
  // A named logger takes the root's level when it is first requested and is then kept under its
  // name, so this change reaches "named.late" but not "named.early".
  logging::root_logger()->set_level(spdlog::level::err);
  auto late = logging::logger("named.late");
  EXPECT_EQ(early->level(), spdlog::level::info);
  EXPECT_EQ(late->level(), spdlog::level::err);
  EXPECT_EQ(logging::logger("named.early"), early);
  EXPECT_EQ(logging::logger("rivul"), logging::root_logger());

  log::info("named.early", "kept");
  log::info("named.late", "dropped");
  EXPECT_EQ(ring_for("named.early").size(), 1u);
  EXPECT_EQ(ring_for("named.late").size(), 0u);
}

TEST_F(Logging, OperatorMessagesUnderTheOperatorName) {
  TempDir dir;
  const std::string path = dir / "engine.log";
  logging::init(file_config(path, "info"));
  spdlog::logger* host = logging::host_logger();
  ASSERT_NE(host, nullptr);

  // op_log filters by the host logger's level and writes through its sinks, but puts the
  // operator's name on the line. The severity -1 is written as info.
  logging::op_log(host, LogSeverity::debug, "map-1", "below the level");
  logging::op_log(host, LogSeverity::info, "map-1", "rows {} in");
  logging::op_log(host, static_cast<LogSeverity>(-1), "map-1", "odd severity");
  logging::op_log(host, LogSeverity::error, "map-1", "boom");  // flushes
  // The flush caused by the error also brings the two earlier info lines into the file, which is
  // read while still open.
  EXPECT_TRUE(has_lines(read_file(path), {Line{"map-1", "info", "rows {} in"},
                                              Line{"map-1", "info", "odd severity"},
                                              Line{"map-1", "error", "boom"}}))
      << read_file(path);
  const auto records = ring_for("map-1");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].level, "info");
  EXPECT_EQ(records[2].level, "error");
  EXPECT_EQ(spdlog::get("map-1"), nullptr);  // nothing registered per operator

  host->set_level(spdlog::level::off);
  logging::op_log(host, LogSeverity::error, "map-1", "silenced");
  EXPECT_EQ(ring_for("map-1").size(), 3u);
}

// A field holding a line feed would end the line and let the rest pass for
// a line of its own: every field is written with its control bytes escaped.
TEST_F(Logging, ControlBytesInEveryFieldAreEscaped) {
  // Line feed, carriage return and tab get their short escapes, bytes 01 and 7f become \x and two
  // hex digits, and the UTF-8 bytes c3 a9 pass unchanged.
  const std::string message = "id=a\n[2026-01-01T00:00:00.000] [forged] [info] x\r\t\x01\x7f \xc3\xa9";
  const std::string escaped = "id=a\\n[2026-01-01T00:00:00.000] [forged] [info] x\\r\\t\\x01\\x7f \xc3\xa9";
  EXPECT_EQ(logging::escape_control_bytes(message), escaped);

  // Unconfigured: the fallback line and the ring.
  EXPECT_EQ(capture_stderr([&] { log::warn("fb\ncategory", message); }), "[warn] fb\\ncategory: " + escaped + "\n");
  EXPECT_EQ(capture_stderr([&] { logging::op_log(nullptr, LogSeverity::error, "map\n1", message); }),
            "[error] map\\n1: " + escaped + "\n");
  // Names are escaped before they reach the ring, so the lookup uses a backslash and an n instead
  // of the line feed passed in.
  for (const char* source : {"fb\\ncategory", "map\\n1"}) {
    const auto records = ring_for(source);
    ASSERT_EQ(records.size(), 1u) << source;
    EXPECT_EQ(records[0].message, escaped);
  }

  // Configured: the file's lines.
  TempDir dir;
  const std::string path = dir / "engine.log";
  logging::init(file_config(path, "info"));
  log::warn("coordinator.register", message);
  logging::op_log(logging::host_logger(), LogSeverity::warn, "map\n2", message);
  EXPECT_TRUE(has_lines(read_file(path), {Line{"coordinator.register", "warning", escaped},
                                          Line{"map\\n2", "warning", escaped}}))
      << read_file(path);
}

TEST_F(Logging, SecondInitOnlyWarnsAndInitWorksAfterShutdown) {
  TempDir dir;
  logging::init(file_config(dir / "first.log", "info"));
  logging::init(file_config(dir / "second.log", "trace"));
  logging::init(file_config(dir / "second.log", "trace"));
  EXPECT_EQ(logging::root_logger()->level(), spdlog::level::info);
  // The ignored calls do not open their file, so second.log does not exist yet; each leaves one
  // warning in the active log instead.
  EXPECT_FALSE(std::filesystem::exists(dir / "second.log"));
  const auto warning = Line{"rivul", "warning", "rivul::logging::init called more than once; ignoring"};
  EXPECT_TRUE(has_lines(read_file(dir / "first.log"), {warning, warning})) << read_file(dir / "first.log");

  logging::shutdown();
  EXPECT_EQ(logging::root_logger(), nullptr);
  EXPECT_EQ(capture_stderr([] { log::warn("after.shutdown", "x"); }), "[warn] after.shutdown: x\n");

  logging::init(file_config(dir / "second.log", "trace"));
  EXPECT_EQ(logging::root_logger()->level(), spdlog::level::trace);
  log::warn("after.reinit", "y");
  EXPECT_TRUE(has_lines(read_file(dir / "second.log"), {Line{"after.reinit", "warning", "y"}}));
}

TEST_F(Logging, UnopenableLogFileLeavesLoggingUnconfigured) {
  TempDir dir;
  // A regular file stands where a directory is needed, so the log cannot be opened. The throw must
  // leave no half-built setup behind: the fallback line still works afterwards.
  logtest::write_file(dir / "plain", "");
  EXPECT_THROW(logging::init(file_config(dir / "plain/engine.log", "info")), spdlog::spdlog_ex);
  EXPECT_EQ(logging::root_logger(), nullptr);
  EXPECT_EQ(capture_stderr([] { log::info("still.fallback", "x"); }), "[info] still.fallback: x\n");
}

TEST_F(Logging, UnconfiguredLoggerIsPrivateToTheCaller) {
  auto a = logging::logger("private.one");
  auto b = logging::logger("private.one");
  // Each call yields a separate logger that is not in spdlog's registry. It prints the full line
  // pattern, unlike the fallback form of the log functions.
  EXPECT_NE(a, b);
  EXPECT_EQ(spdlog::get("private.one"), nullptr);
  EXPECT_EQ(a->level(), spdlog::level::info);
  const std::string err = capture_stderr([&] { a->warn("w"); });
  EXPECT_TRUE(has_lines(err, {Line{"private.one", "warning", "w"}})) << err;
}

TEST_F(Logging, AsynchronousLoggingWritesEverythingByShutdown) {
  TempDir dir;
  auto c = file_config(dir / "engine.log", "info");
  c.async = true;
  logging::init(c);
  std::vector<Line> expected;
  for (int i = 0; i < 50; ++i) {
    log::info("async.cat", "m" + std::to_string(i));
    expected.push_back(Line{"async.cat", "info", "m" + std::to_string(i)});
  }
  // Operator messages go straight to the sinks on the calling thread.
  logging::op_log(logging::host_logger(), LogSeverity::info, "op.sync", "direct");
  EXPECT_EQ(ring_for("op.sync").size(), 1u);
  logging::shutdown();  // drains the queue and closes the file

  const std::string text = read_file(dir / "engine.log");
  // The operator line may land anywhere among the queued ones; the queued
  // lines keep their order.
  auto lines = split_lines(text);
  const Line op{"op.sync", "info", "direct"};
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return is_line(l, op); });
  // This has to stop the test before the erase, which is undefined for end(). With the operator
  // line gone, the rest can be compared position by position.
  ASSERT_NE(it, lines.end()) << text;
  lines.erase(it);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(is_line(lines[i], expected[i])) << lines[i];
}

TEST_F(Logging, MebibyteLimitRotatesIntoCompressedSegments) {
  TempDir dir;
  auto c = file_config(dir / "engine.log", "info");
  c.max_file_size_mb = 1;
  c.max_files = 2;
  logging::init(c);
  // Each line takes 26 + 14 + 1000 + 1 = 1041 bytes, so 1007 lines, or 1048287 bytes, fit into one
  // segment of 1048576. 3300 lines fill three segments and leave 279 lines in engine.log; with
  // max_files at 2, one of the three segments is dropped.
  const std::string payload(1000, 'p');
  for (int i = 0; i < 3300; ++i) log::info("bulk", payload);  // about 3.3 MB: three rotations
  logging::root_logger()->flush();

  EXPECT_EQ(logtest::list_dir(dir.path()),
            (std::vector<std::string>{"engine.1.log.zst", "engine.2.log.zst", "engine.log"}));
  for (const char* seg : {"engine.1.log.zst", "engine.2.log.zst"}) {
    const auto text = zstd_read_file(dir / seg);
    ASSERT_TRUE(text.has_value()) << seg;
    EXPECT_LE(text->size(), std::size_t{1} << 20);
    // A segment ends when the next line would not fit, so its unused room is less than one line of
    // 1041 bytes; 1100 leaves a little slack.
    EXPECT_GT(text->size(), (std::size_t{1} << 20) - 1100);
    EXPECT_EQ(text->back(), '\n');
    // The 15 counts the 14 characters of "[bulk] [info] " and the newline, so a match here shows
    // that the segment ends with a whole line.
    EXPECT_EQ(text->rfind("[bulk] [info] " + payload + "\n"), text->size() - payload.size() - 15);
  }
}

}  // namespace
}  // namespace rivul
