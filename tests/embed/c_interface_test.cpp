// The C interface as a host uses it: engines opened with options, scripts
// run, jobs waited for and cancelled, collect tables read as Arrow C streams.
// Jobs that must stay running read a FIFO the test holds open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/engine_handle.h"
#include "common/held_fifo.h"
#include "common/log_lines.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace {

using rivul::testing::Fifo;
using rivul::testing::TempDir;

using rivul::testing::Engine;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed open the
// caller gets an empty handle along with the recorded failure.
Engine open_engine(const rivul_engine_options* options = nullptr) {
  Engine engine(rivul_engine_open(options));
  EXPECT_NE(engine, nullptr) << rivul_open_error();
  return engine;
}

// Bids of the example data set, id i for i in [first, first + n).
std::string bid_lines(int first, int n) {
  // The price is ten times the id, so bid_lines(1, 2) gives ids 1 and 2 with prices 10 and 20, and
  // a filter on either column has a known result.
  std::string out;
  for (int i = first; i < first + n; ++i) {
    out += "{\"auction\":" + std::to_string(i) + ",\"price\":" + std::to_string(i * 10) + "}\n";
  }
  return out;
}

// Declares the source `bids` and one collect table, and submits no job. The input path goes into
// the SQL literal unescaped, so it must not hold a single quote. The file need not exist when the
// script runs; only a job that reads it needs it.
std::string tables(const std::string& input, const std::string& collect = "t") {
  return "CREATE TABLE bids (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" +
         input + "'); CREATE TABLE " + collect + " (auction BIGINT, price BIGINT) WITH (connector = 'collect');";
}

// The rows of a stream, or its error.
struct Drained {
  // Rows read before an error stay here, so a test can check both what arrived and how the stream
  // ended.
  std::vector<std::int64_t> auctions;
  std::string error;  // empty when the stream ended
};

// Owns one Arrow C stream and releases it at the end of its scope. It cannot be copied, since two
// copies would release the same stream twice. Tests hand &raw to rivul_collect_stream to have it
// filled.
class Stream {
 public:
  Stream() = default;
  ~Stream() {
    if (raw.release) raw.release(&raw);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads up to `batches` batches (all when negative).
  Drained read(int batches = -1) {
    Drained out;
    ArrowSchema schema{};
    EXPECT_EQ(raw.get_schema(&raw, &schema), 0);
    auto imported = rivul::columnar::ImportSchema(&schema);
    EXPECT_TRUE(imported.ok());
    for (int i = 0; batches < 0 || i < batches; ++i) {
      ArrowArray array{};
      if (raw.get_next(&raw, &array) != 0) {
        // The text belongs to the stream and holds only until the next call on it, so it is copied
        // into the result at once.
        out.error = raw.get_last_error(&raw);
        break;
      }
      // In the Arrow C stream interface a successful get_next that leaves the array released marks
      // the end of the stream, which is not an error.
      if (!array.release) break;
      auto batch = rivul::columnar::ImportRecordBatch(&array, *imported);
      EXPECT_TRUE(batch.ok());
      // The unchecked cast requires the first column to be a BIGINT, as `auction` is in the
      // collect tables of these tests. Other columns are not looked at.
      const auto& column = static_cast<const rivul::columnar::Int64Array&>(*(*batch)->column(0));
      for (std::int64_t r = 0; r < column.length(); ++r) out.auctions.push_back(column.Value(r));
    }
    return out;
  }

  // Zeroed so that release is null until a stream is filled in; the destructor then does nothing
  // for a stream that was refused.
  ArrowArrayStream raw{};
};

// The second argument is a count, not an end: range(10, 5) is 10 to 14. It takes the same
// arguments as bid_lines, so the expected ids of an input are written the same way.
std::vector<std::int64_t> range(int first, int n) {
  std::vector<std::int64_t> out;
  for (int i = first; i < first + n; ++i) out.push_back(i);
  return out;
}

// With a null handle, calls that return a status give -1, counts and ids give 0, and the error
// text is empty but not null. The two calls without a result must simply return. The version
// literals have to be changed together with the library's version.
TEST(CInterface, VersionsAndNullHandles) {
  EXPECT_EQ(rivul_abi_version(), 2);
  EXPECT_STREQ(rivul_version(), "0.11.0");
  ArrowArrayStream stream{};
  EXPECT_EQ(rivul_exec(nullptr, "SELECT 1"), -1);
  EXPECT_STREQ(rivul_last_error(nullptr), "");
  EXPECT_EQ(rivul_job_count(nullptr), 0u);
  EXPECT_EQ(rivul_job_id_at(nullptr, 0), 0u);
  EXPECT_EQ(rivul_job_wait(nullptr, 1, 0), -1);
  EXPECT_EQ(rivul_job_cancel(nullptr, 1), -1);
  EXPECT_EQ(rivul_await_all(nullptr, 0), -1);
  EXPECT_EQ(rivul_collect_stream(nullptr, "t", &stream), -1);
  rivul_cancel_all(nullptr);
  rivul_engine_close(nullptr);
}

TEST(CInterface, OpenRefusalsNameTheirCauseOnTheFailingThreadOnly) {
  TempDir dir;
  const std::string file = (dir.path() / "not-a-dir").string();
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    rivul_engine_options options;
    // Compared as a prefix only, so the part of a message that depends on the system may vary. An
    // empty prefix accepts any text that is not empty.
    std::string error_prefix;
  };
  rivul_engine_options zero = RIVUL_ENGINE_OPTIONS_INIT;
  zero.struct_size = 0;
  rivul_engine_options negative = RIVUL_ENGINE_OPTIONS_INIT;
  negative.parallelism = -2;
  rivul_engine_options catalog_file = RIVUL_ENGINE_OPTIONS_INIT;
  // The options hold bare pointers, so the strings behind them are locals that live until the end
  // of the test, past the copies made for the cases and the short structs.
  catalog_file.catalog_dir = file.c_str();
  const std::string missing_plugin = (dir.path() / "missing_plugin.so").string();
  rivul_engine_options plugin_missing = RIVUL_ENGINE_OPTIONS_INIT;
  plugin_missing.plugins = missing_plugin.c_str();
  const std::vector<Case> cases = {
      {"struct_size 0", zero,
       "rivul_engine_open: rivul_engine_options.struct_size is 0; initialise the struct with "
       "RIVUL_ENGINE_OPTIONS_INIT (or set struct_size = sizeof(rivul_engine_options))"},
      {"negative parallelism", negative, "rivul_engine_open: rivul_engine_options.parallelism must not be negative"},
      {"catalog file", catalog_file, ""},
      {"a plugin that does not load", plugin_missing,
       "EmbeddedEngine: plugin " + missing_plugin + " was not loaded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rivul_engine_open(&c.options), nullptr);
    const std::string error = rivul_open_error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix);
    std::string elsewhere = "unset";
    // A thread that never opened an engine must see an empty text, which shows that the error is
    // kept per thread. The join comes before the comparison, so the string is not read while it is
    // written.
    std::thread([&] { elsewhere = rivul_open_error(); }).join();
    EXPECT_EQ(elsewhere, "");
  }
  // struct_size 8 reads nothing behind it, whatever the memory holds.
  rivul_engine_options short_struct = negative;
  // The parallelism of -2 is still in the struct but lies beyond the stated size, so this open
  // succeeds where the full struct was refused.
  short_struct.struct_size = 8;
  Engine engine = open_engine(&short_struct);
  // The last refusal of the loop left its text on this thread; the open that succeeded has cleared
  // it.
  EXPECT_STREQ(rivul_open_error(), "");
  // A host built before the plugin list (struct_size 56) loads none.
  rivul_engine_options before_plugins = plugin_missing;
  before_plugins.struct_size = 56;
  Engine without_plugins = open_engine(&before_plugins);
  EXPECT_STREQ(rivul_open_error(), "");
}

TEST(CInterface, ScriptsSubmitJobsAndStopAtTheFirstFailingStatement) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 3);
  Engine engine = open_engine();

  ASSERT_EQ(rivul_exec(engine.get(), tables(input).c_str()), 0) << rivul_last_error(engine.get());
  EXPECT_EQ(rivul_job_count(engine.get()), 0u);

  // The first INSERT compiles and is submitted before the second fails on the unknown column. The
  // failure does not take it back: one job is counted below, and it runs to its end.
  const int status = rivul_exec(engine.get(),
                                "INSERT INTO t SELECT auction, price FROM bids; INSERT INTO t SELECT nope FROM bids;");
  EXPECT_NE(status, 0);
  EXPECT_EQ(std::string(rivul_last_error(engine.get())).rfind("compile error at line 1, column ", 0), 0u)
      << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_job_count(engine.get()), 1u);
  const std::uint64_t job = rivul_job_id_at(engine.get(), 0);
  EXPECT_NE(job, 0u);
  // An index past the last job gives 0, which cannot be mistaken for a job because real ids are
  // not 0.
  EXPECT_EQ(rivul_job_id_at(engine.get(), 1), 0u);
  EXPECT_EQ(rivul_job_wait(engine.get(), job, -1), 0);
  EXPECT_STREQ(rivul_last_error(engine.get()), "");
  EXPECT_EQ(rivul_await_all(engine.get(), -1), 0);

  // Ids the engine never submitted.
  EXPECT_EQ(rivul_job_cancel(engine.get(), job + 100), -1);
  EXPECT_STREQ(rivul_last_error(engine.get()), "no such job");
  EXPECT_EQ(rivul_job_wait(engine.get(), job + 100, -1), -1);

  // The stream is opened only after the job has finished and still gives every row, so the collect
  // table keeps rows until a reader comes.
  Stream stream;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0) << rivul_last_error(engine.get());
  const auto rows = stream.read();
  EXPECT_EQ(rows.error, "");
  EXPECT_EQ(rows.auctions, range(1, 3));
}

// What a script that succeeded warns goes to the log at warning level, not
// into the handle, where the next call would drop it unread.
TEST(CInterface, TheWarningsOfAScriptThatSucceededGoToTheLog) {
  TempDir dir;
  Engine engine = open_engine();
  // Taken before the script runs, so that the search of the log starts early enough to include its
  // warning.
  const std::int64_t since = rivul::testing::wall_ms();
  ASSERT_EQ(rivul_exec(engine.get(), tables((dir.path() / "bids.jsonl").string()).c_str()), 0);
  EXPECT_STREQ(rivul_last_error(engine.get()), "");
  EXPECT_TRUE(rivul::testing::logged(since, "embed.script",
                                     "no INSERT / SELECT statement found; 2 statement(s) processed"));
  // This script fails on purpose: its error text must hold its own cause and nothing of the
  // earlier script's warning.
  EXPECT_NE(rivul_exec(engine.get(), "INSERT INTO t SELECT nope FROM bids;"), 0);
  EXPECT_EQ(std::string(rivul_last_error(engine.get())).find("no INSERT"), std::string::npos);
}

// A host that runs a job and closes its engine sees no warning: the end of
// the worker's control session that the close asks for is no fault.
TEST(CInterface, AJobAndTheCloseOfItsEngineLogNoWarning) {
  TempDir dir;
  std::ofstream(dir.path() / "bids.jsonl") << bid_lines(1, 3);
  const std::int64_t since = rivul::testing::wall_ms();
  {
    // The inner block closes the engine before the log is read, so that warnings logged during the
    // close are counted too.
    Engine engine = open_engine();
    const std::string script = tables((dir.path() / "bids.jsonl").string()) +
                               "CREATE TABLE copy (auction BIGINT, price BIGINT) WITH (connector = 'file', "
                               "format = 'json', path = '" + (dir.path() / "copy.jsonl").string() +
                               "'); INSERT INTO copy SELECT auction, price FROM bids;";
    ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
    ASSERT_EQ(rivul_await_all(engine.get(), 60000), 0) << rivul_last_error(engine.get());
  }
  std::vector<std::string> warnings;
  for (const auto& r : rivul::LogBuffer::global().tail(1024, "warn", since - 1, "")) {
    warnings.push_back(r.source + ": " + r.message);
  }
  // Comparing with an empty list, rather than asking for its size, makes a failure print the
  // warnings that were found.
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

// The stream of a collect table that no job writes ends with an error naming
// the table once every job of the engine has ended, instead of waiting for a
// writer that cannot come; a stream opened before its writer is submitted
// still waits for it.
TEST(CInterface, AStreamOfATableNoJobWritesEndsOnceNoJobCanWriteIt) {
  TempDir dir;
  std::ofstream(dir.path() / "bids.jsonl") << bid_lines(1, 3);
  Engine engine = open_engine();
  ASSERT_EQ(rivul_exec(engine.get(), (tables((dir.path() / "bids.jsonl").string()) +
                                      "CREATE TABLE u (auction BIGINT, price BIGINT) WITH (connector = 'collect');")
                                         .c_str()),
            0)
      << rivul_last_error(engine.get());
  // Opened before any job: waits, then reads what the job writes.
  Stream t;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &t.raw), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_exec(engine.get(), "INSERT INTO t SELECT auction, price FROM bids;"), 0)
      << rivul_last_error(engine.get());
  EXPECT_EQ(t.read().auctions, range(1, 3));
  // All jobs have ended from here on and none of them wrote `u`, which is the state in which the
  // next stream has to end by itself.
  ASSERT_EQ(rivul_await_all(engine.get(), 60000), 0) << rivul_last_error(engine.get());

  Stream u;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "u", &u.raw), 0) << rivul_last_error(engine.get());
  // Read on another thread, because a stream that never ends would otherwise hang the test. After
  // 60 seconds the failure is recorded and the engine closed, so that get() below can return. `u`
  // is declared before the future and so outlives the thread that uses it.
  auto drained = std::async(std::launch::async, [&u] { return u.read(); });
  if (drained.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the stream of a table no job writes did not end";
    engine.reset();  // ends the stream
  }
  EXPECT_EQ(drained.get().error,
            "Invalid: collect stream of table 'u': no job of this engine writes it (every job submitted has ended, "
            "none of them inserting into 'u')");
}

// A projection that throws at the 1000th row of a source it reads over a
// bridge: its peers then lose their stream too, and may report that first,
// but the job's first error is the projection's, every time.
TEST(CInterface, AJobsFirstErrorIsItsCauseNotThePeersItTookWithIt) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 5000);
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 2;
  const std::string cause = "[project_row] ELEMENT() requires a collection of at most one element, got 2";
  // Which subtask reports first depends on timing, so a single run could pass by chance. Each run
  // opens a new engine, which is why the job is number 1 every time.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Engine engine = open_engine(&options);
    ASSERT_EQ(rivul_exec(engine.get(), (tables(input) + "INSERT INTO t SELECT auction, CASE WHEN auction = 1000 THEN "
                                                        "element(ARRAY[1, 2]) ELSE price END FROM bids;")
                                           .c_str()),
              0)
        << rivul_last_error(engine.get());
    Stream stream;
    ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0) << rivul_last_error(engine.get());
    EXPECT_EQ(rivul_await_all(engine.get(), -1), -1);
    const std::string error = rivul_last_error(engine.get());
    // The text can list several failures, each further one starting with "; job ". Cutting at the
    // first of these leaves the first error; when there is only one, find gives npos and the whole
    // text is kept.
    const std::string first = error.substr(0, error.find("; job "));
    EXPECT_EQ(first.rfind("job 1: ", 0), 0u) << error;
    EXPECT_NE(first.find("subtask operator failure: " + cause), std::string::npos) << error;
    const std::string read = stream.read().error;
    // A text that is not found gives npos, the largest value. The check therefore passes when
    // "transport" is absent or comes after the cause, and fails when the cause itself is missing.
    EXPECT_LT(read.find(cause), read.find("transport")) << read;
  }
}

// A collect table takes rows whatever its columns: one column without
// format='json' too.
TEST(CInterface, AOneColumnCollectTableTakesRows) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 4);
  Engine engine = open_engine();
  // Of the prices 10, 20, 30 and 40 the filter drops only the first, which leaves the ids 2 to 4,
  // that is range(2, 3).
  ASSERT_EQ(rivul_exec(engine.get(), (tables(input) + "CREATE TABLE one (auction BIGINT) WITH (connector = 'collect');"
                                                      "INSERT INTO one SELECT auction FROM bids WHERE price > 10;")
                                         .c_str()),
            0)
      << rivul_last_error(engine.get());
  EXPECT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
  Stream stream;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "one", &stream.raw), 0) << rivul_last_error(engine.get());
  const auto rows = stream.read();
  EXPECT_EQ(rows.error, "");
  EXPECT_EQ(rows.auctions, range(2, 3));
}

// The sinks of a finished job closed before its stream was read: the stream
// ends after its last batch without waiting out the reader's poll of 100 ms.
TEST(CInterface, TheStreamsOfFinishedJobsEndWithoutWaitingOutAPoll) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 50);
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 2;
  Engine engine = open_engine(&options);
  constexpr int kTables = 5;
  std::string script = tables(input);
  for (int i = 0; i < kTables; ++i) {
    const std::string table = "t" + std::to_string(i);
    script += "CREATE TABLE " + table + " (auction BIGINT, price BIGINT) WITH (connector = 'collect'); INSERT INTO " +
              table + " SELECT auction, price FROM bids;";
  }
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  // The jobs end before the clock starts, so the time measured is that of opening and reading the
  // streams alone.
  ASSERT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kTables; ++i) {
    Stream stream;
    ASSERT_EQ(rivul_collect_stream(engine.get(), ("t" + std::to_string(i)).c_str(), &stream.raw), 0);
    auto rows = stream.read();
    EXPECT_EQ(rows.error, "");
    // With a parallelism of 2 the rows may arrive in another order than the file's, so they are
    // sorted before the comparison.
    std::sort(rows.auctions.begin(), rows.auctions.end());
    EXPECT_EQ(rows.auctions, range(1, 50));
  }
  // Five streams that each waited out one poll would need at least 500 ms together, so staying
  // below that shows that not all of them did.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100 * kTables));
}

TEST(CInterface, CollectStreamRefusals) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  Engine engine = open_engine();
  ASSERT_EQ(rivul_exec(engine.get(), tables(input).c_str()), 0);
  // Takes the table's only reader place and keeps it during the loop, which the last case depends
  // on.
  Stream first;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &first.raw), 0);
  struct Case {
    const char* table;
    std::string error;
  };
  for (const Case& c : {Case{"nope", "Key error: collect_reader: no table named 'nope' in the engine catalog"},
                        Case{"bids", "Invalid: collect_reader: table 'bids' is not a connector='collect' table"},
                        Case{"t", "Invalid: collect_reader: table 't' already has a consumer (one reader per table)"}}) {
    Stream stream;
    EXPECT_EQ(rivul_collect_stream(engine.get(), c.table, &stream.raw), -1);
    EXPECT_EQ(rivul_last_error(engine.get()), c.error);
  }
  // Releasing sets raw.release to null, so the destructor does not release the stream again. The
  // table stays taken even so: the next attempt is refused as well.
  if (first.raw.release) first.raw.release(&first.raw);
  Stream again;
  EXPECT_EQ(rivul_collect_stream(engine.get(), "t", &again.raw), -1);
}

TEST(CInterface, AFailingFeederFailsItsStreamAndAwaitAll) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.jsonl").string();
  Engine engine = open_engine();
  // The script succeeds although the input is missing, because the file is opened by the running
  // job. The failure therefore shows up later, in the stream and in rivul_await_all.
  ASSERT_EQ(rivul_exec(engine.get(), (tables(missing) + "INSERT INTO t SELECT auction, price FROM bids;").c_str()), 0)
      << rivul_last_error(engine.get());
  Stream stream;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0);
  const auto rows = stream.read();
  EXPECT_EQ(rows.error.rfind("Invalid: the job writing this table failed: ", 0), 0u) << rows.error;
  const std::string job = std::to_string(rivul_job_id_at(engine.get(), 0));
  EXPECT_EQ(rivul_await_all(engine.get(), -1), -1);
  EXPECT_EQ(std::string(rivul_last_error(engine.get())).rfind("job " + job + ": ", 0), 0u)
      << rivul_last_error(engine.get());
}

TEST(CInterface, WaitsOnARunningJobAndCancelsEndItsStreamCleanly) {
  for (const bool cancel_all : {false, true}) {
    SCOPED_TRACE(cancel_all ? "cancel all" : "cancel one");
    TempDir dir;
    Fifo fifo((dir.path() / "bids.fifo").string());
    Engine engine = open_engine();
    ASSERT_EQ(rivul_exec(engine.get(), (tables(fifo.path()) + "INSERT INTO t SELECT auction, price FROM bids;").c_str()),
              0)
        << rivul_last_error(engine.get());
    const std::uint64_t job = rivul_job_id_at(engine.get(), 0);
    Stream stream;
    ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0);
    fifo.write(bid_lines(1, 2));
    const auto before = std::chrono::steady_clock::now();
    // A timeout of 0 asks without waiting, and 1 means the job is still running. The limit of five
    // seconds below only has to tell this from a call that blocks.
    EXPECT_EQ(rivul_job_wait(engine.get(), job, 0), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(rivul_await_all(engine.get(), 0), 1);

    if (cancel_all) {
      rivul_cancel_all(engine.get());
    } else {
      EXPECT_EQ(rivul_job_cancel(engine.get(), job), 0) << rivul_last_error(engine.get());
    }
    fifo.close();  // a source blocked in its read sees the end and the cancel
    // A cancelled job counts as ended without error, so the wait gives 0 and not -1. The rows are
    // not compared, because how many of the two bids got through before the cancel is not fixed.
    EXPECT_EQ(rivul_job_wait(engine.get(), job, -1), 0);
    const auto rest = stream.read();
    EXPECT_EQ(rest.error, "");
  }
}

TEST(CInterface, ACancelEndsAJobWhoseSourceWaitsOnAPipe) {
  // No writer yet: the source's open must not wait for one. A writer that
  // sends a few lines and then nothing: the source's read waits for more.
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a writer that went quiet" : "no writer yet");
    TempDir dir;
    const std::string path = (dir.path() / "bids.fifo").string();
    std::optional<Fifo> fifo;
    if (writer) {
      fifo.emplace(path);
    } else {
      // Only creates the pipe; the test opens no writing end, which is the case of a source that
      // finds no writer.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    // Whatever happens below, the input ends before the engine closes.
    struct EndInput {
      const std::string& path;
      ~EndInput() {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    } end_input{path};
    Engine engine = open_engine();
    ASSERT_EQ(rivul_exec(engine.get(), (tables(path) + "INSERT INTO t SELECT auction, price FROM bids;").c_str()), 0)
        << rivul_last_error(engine.get());
    const std::uint64_t job = rivul_job_id_at(engine.get(), 0);
    Stream stream;
    ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0);
    if (writer) fifo->write(bid_lines(1, 2));
    // Waiting 200 ms gives the source time to reach its open or read before the cancel comes. The
    // result 1 confirms that the job has not ended by itself.
    EXPECT_EQ(rivul_job_wait(engine.get(), job, 200), 1);  // still waiting for input
    EXPECT_EQ(rivul_job_cancel(engine.get(), job), 0) << rivul_last_error(engine.get());
    // The pipe is not closed before this wait, so the cancel alone must wake the source. The limit
    // of 20 seconds turns a cancel that does not get through into a failure instead of a hang.
    EXPECT_EQ(rivul_job_wait(engine.get(), job, 20000), 0);
    EXPECT_EQ(stream.read().error, "");
  }
}

TEST(CInterface, StreamsOutliveTheEngineAndEndWithTheEngineClosed) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(10, 5);
  // Declared outside the block so that it outlives the engine. The job has ended before the engine
  // closes, so all five rows are waiting and are still delivered; only then does the stream report
  // the closed engine.
  Stream stream;
  {
    Engine engine = open_engine();
    ASSERT_EQ(rivul_exec(engine.get(), (tables(input) + "INSERT INTO t SELECT auction, price FROM bids;").c_str()), 0);
    ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0);
    ASSERT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), -1), 0);
  }
  const auto rows = stream.read();
  EXPECT_EQ(rows.auctions, range(10, 5));
  EXPECT_EQ(rows.error, "Cancelled: collect stream aborted: the engine closed");
}

TEST(CInterface, HandlesAreIndependentAndACatalogDirSurvivesReopening) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 4);
  const std::string catalog = (dir.path() / "catalog").string();
  ASSERT_TRUE(std::filesystem::create_directory(catalog));
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.catalog_dir = catalog.c_str();
  {
    Engine persisted = open_engine(&options);
    ASSERT_EQ(rivul_exec(persisted.get(), tables(input).c_str()), 0) << rivul_last_error(persisted.get());
  }
  // No tables are declared on this handle; the INSERT below compiles only because the catalog
  // directory brought them back.
  Engine reopened = open_engine(&options);
  Engine other = open_engine();
  // The other engine has none of the tables.
  EXPECT_NE(rivul_exec(other.get(), "INSERT INTO t SELECT auction, price FROM bids;"), 0);
  EXPECT_EQ(rivul_job_count(other.get()), 0u);
  ASSERT_EQ(rivul_exec(other.get(), (tables(input, "u") + "INSERT INTO u SELECT auction, price FROM bids WHERE "
                                                           "auction > 2;")
                                        .c_str()),
            0);
  ASSERT_EQ(rivul_exec(reopened.get(), "INSERT INTO t SELECT auction, price FROM bids WHERE auction < 3;"), 0)
      << rivul_last_error(reopened.get());
  Stream from_reopened;
  Stream from_other;
  ASSERT_EQ(rivul_collect_stream(reopened.get(), "t", &from_reopened.raw), 0);
  ASSERT_EQ(rivul_collect_stream(other.get(), "u", &from_other.raw), 0);
  // Ids 1 and 2 come from the filter below 3, ids 3 and 4 from the one above 2. The two filters
  // share no id, so a row that reached the wrong engine would show.
  EXPECT_EQ(from_reopened.read().auctions, range(1, 2));
  EXPECT_EQ(from_other.read().auctions, range(3, 2));
}

}  // namespace

namespace {

TEST(CInterface, AJobWithCheckpointsGivesTheSameRows) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 50);
  const std::string checkpoints = (dir.path() / "checkpoints").string();
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.checkpoint_dir = checkpoints.c_str();
  // A short interval, so that checkpoints can fall within a short job; the rows must come out once
  // each and in order all the same.
  options.checkpoint_interval_ms = 50;
  Engine engine = open_engine(&options);
  ASSERT_EQ(rivul_exec(engine.get(), (tables(input) + "INSERT INTO t SELECT auction, price FROM bids;").c_str()), 0)
      << rivul_last_error(engine.get());
  Stream stream;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0);
  const auto rows = stream.read();
  EXPECT_EQ(rows.error, "");
  EXPECT_EQ(rows.auctions, range(1, 50));
  EXPECT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
}

// rivul_await_all reports a job done only once its clean finish is on
// record in the checkpoint directory: a host killed right after it returned
// and started again must not run the job a second time.
TEST(CInterface, AwaitAllReturnsOnlyOnceTheCleanFinishIsOnRecord) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << bid_lines(1, 20);
  const std::string checkpoints = (dir.path() / "checkpoints").string();
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.checkpoint_dir = checkpoints.c_str();
  options.checkpoint_interval_ms = 50;
  Engine engine = open_engine(&options);
  // Set up before the job is submitted, since a short job could otherwise record its finish before
  // the hold is in place.
  rivul::testing::FsyncHold hold("FINISHED");
  ASSERT_EQ(rivul_exec(engine.get(), (tables(input) + "INSERT INTO t SELECT auction, price FROM bids;").c_str()), 0)
      << rivul_last_error(engine.get());
  Stream stream;
  ASSERT_EQ(rivul_collect_stream(engine.get(), "t", &stream.raw), 0);
  // The wait runs on another thread because it must stay blocked while this one holds the record
  // back and later releases it.
  auto waited = std::async(std::launch::async, [&] { return rivul_await_all(engine.get(), -1); });
  ASSERT_TRUE(hold.wait_held(30s)) << "the job's finish was never recorded";
  // Several of the wait's poll steps pass while the record is held.
  EXPECT_EQ(waited.wait_for(700ms), std::future_status::timeout) << "reported done before its finish was recorded";
  hold.release();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0) << rivul_last_error(engine.get());
  EXPECT_EQ(stream.read().auctions, range(1, 20));
  bool recorded = false;
  // Searches the whole tree, so the test does not depend on where below the checkpoint directory
  // the record is kept.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(checkpoints))
    recorded = recorded || entry.path().filename() == "FINISHED";
  EXPECT_TRUE(recorded);
}

}  // namespace
