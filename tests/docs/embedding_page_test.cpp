// The host functions of docs/embedding.md, compiled from the page, doing
// what the page says of the functions they call: a job's rows read from a
// collect table once, a refusal naming its statement, a cancelled job whose
// stream ends cleanly, a stream that outlives its engine, and a
// checkpoint directory that a finished job is not run again from and that
// refuses the same job under another plan.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/held_fifo.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "support/markdown.h"
#include "test_paths.h"

// The page's functions.
extern "C" {
int check_library(void);
// The directory may be null, which opens an engine without checkpoints. The caller owns the engine
// and has to close it.
rivul_engine* open_engine(const char* dir);
int run(rivul_engine* engine, const char* sql);
int wait_for_jobs(rivul_engine* engine);
int stop_last_job(rivul_engine* engine);
int check_jobs(rivul_engine* engine);
// Takes the one reader a table allows, so it works once for each table of an engine.
int64_t count_rows(rivul_engine* engine, const char* table);
}

namespace rivul::docs_test {
namespace {

// Builds one text of three statements: the file source, the collect table and the INSERT that
// makes the job. Both arguments are pasted in unescaped, so the path must not contain a single
// quote. Another condition makes another plan for the same tables.
std::string script(const std::string& input, const std::string& where = "price > 0") {
  return "CREATE TABLE bids (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" +
         input +
         "');"
         "CREATE TABLE shown (auction BIGINT, price BIGINT) WITH (connector = 'collect');"
         "INSERT INTO shown SELECT auction, price FROM bids WHERE " +
         where + ";";
}

// Closes the engine when a test ends, also when an ASSERT returns early. The tests declare the
// engine after the temporary directory, so it is closed before the directory goes.
struct Closer {
  void operator()(rivul_engine* e) const { rivul_engine_close(e); }
};
using Engine = std::unique_ptr<rivul_engine, Closer>;

TEST(EmbeddingPage, AJobsRowsAreReadOnceAndARefusalNamesItsStatement) {
  EXPECT_EQ(check_library(), 0);
  testing::TempDir dir;
  const std::string input = dir / "bids.jsonl";
  // The stream is a temporary that closes at the end of this statement, so the lines are in the
  // file before the job opens it.
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n{\"auction\":3,\"price\":0}\n";
  Engine engine(open_engine((dir / "checkpoints").c_str()));
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(run(engine.get(), script(input).c_str()), 0);
  // Prices 5 and 7 pass the condition and 0 does not.
  EXPECT_EQ(count_rows(engine.get(), "shown"), 2);
  // One reader per table.
  ArrowArrayStream second{};
  EXPECT_EQ(rivul_collect_stream(engine.get(), "shown", &second), -1);
  EXPECT_STREQ(rivul_last_error(engine.get()),
               "Invalid: collect_reader: table 'shown' already has a consumer (one reader per table)");
  EXPECT_EQ(wait_for_jobs(engine.get()), 0);
  EXPECT_EQ(check_jobs(engine.get()), 0);

  EXPECT_NE(run(engine.get(), "SELECT nope FROM bids;"), 0);
  const std::string error = rivul_last_error(engine.get());
  EXPECT_NE(error.find("in the statement at line 1: SELECT nope FROM bids;"), std::string::npos) << error;
}

TEST(EmbeddingPage, ACancelledJobEndsItsStreamCleanly) {
  testing::TempDir dir;
  testing::Fifo fifo(dir / "bids.fifo");
  fifo.write("{\"auction\":1,\"price\":5}\n");
  Engine engine(open_engine(nullptr));
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(run(engine.get(), script(fifo.path()).c_str()), 0);
  ASSERT_EQ(stop_last_job(engine.get()), 0);
  EXPECT_EQ(wait_for_jobs(engine.get()), 0);
  // How many rows got through before the cancel depends on timing, so any count from zero up is
  // accepted.
  EXPECT_GE(count_rows(engine.get(), "shown"), 0);
  // Not a failure, however far its subtasks had come when the cancel came.
  EXPECT_EQ(check_jobs(engine.get()), 0) << rivul_last_error(engine.get());

  // Every job has ended: nothing can write a table no job wrote.
  ASSERT_EQ(run(engine.get(), "CREATE TABLE idle (a BIGINT) WITH (connector = 'collect');"), 0);
  ArrowArrayStream stream{};
  // Opening the stream succeeds even though no job writes the table; the error comes with the
  // first get_next.
  ASSERT_EQ(rivul_collect_stream(engine.get(), "idle", &stream), 0) << rivul_last_error(engine.get());
  ArrowArray batch{};
  EXPECT_NE(stream.get_next(&stream, &batch), 0);
  // The error text belongs to the stream, so it is read before the release below.
  EXPECT_STREQ(stream.get_last_error(&stream),
               "Invalid: collect stream of table 'idle': no job of this engine writes it (every job submitted has "
               "ended, none of them inserting into 'idle')");
  stream.release(&stream);
}

TEST(EmbeddingPage, StreamsOutliveTheEngineAndFailOnceTheirRowsAreRead) {
  testing::TempDir dir;
  const std::string input = dir / "bids.jsonl";
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n";
  Engine engine(open_engine(nullptr));
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(run(engine.get(), script(input).c_str()), 0);
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "shown", &stream), 0) << rivul_last_error(engine.get());
  // Waiting first makes sure both rows are in the table before the engine closes; otherwise the
  // abort could come ahead of them.
  EXPECT_EQ(wait_for_jobs(engine.get()), 0);
  engine.reset();
  int64_t rows = 0;
  ArrowArray batch{};
  // In the Arrow stream interface a nonzero result is an error, while zero with a null release
  // marks the ordinary end. This stream is expected to stop by the error, after its rows. Each
  // batch belongs to the reader, who has to release it.
  while (stream.get_next(&stream, &batch) == 0 && batch.release != nullptr) {
    rows += batch.length;
    batch.release(&batch);
  }
  EXPECT_EQ(rows, 2);
  EXPECT_STREQ(stream.get_last_error(&stream), "Cancelled: collect stream aborted: the engine closed");
  stream.release(&stream);
}

TEST(EmbeddingPage, AFinishedJobIsNotRunAgainAndAnotherPlanIsRefused) {
  testing::TempDir dir;
  const std::string input = dir / "bids.jsonl";
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n";
  const std::string checkpoints = dir / "checkpoints";
  {
    // The inner scope closes this engine before the next one opens the same checkpoint directory.
    Engine engine(open_engine(checkpoints.c_str()));
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(run(engine.get(), script(input).c_str()), 0);
    EXPECT_EQ(count_rows(engine.get(), "shown"), 2);
    EXPECT_EQ(check_jobs(engine.get()), 0);
  }
  {
    // Submitted as finished: completed at once, its sink writing nothing.
    Engine engine(open_engine(checkpoints.c_str()));
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(run(engine.get(), script(input).c_str()), 0);
    // The job is still accepted and counted, although it does not run again.
    EXPECT_EQ(rivul_job_count(engine.get()), 1u);
    EXPECT_EQ(count_rows(engine.get(), "shown"), 0);
    EXPECT_EQ(wait_for_jobs(engine.get()), 0);
    EXPECT_EQ(check_jobs(engine.get()), 0);
  }
  Engine engine(open_engine(checkpoints.c_str()));
  ASSERT_NE(engine, nullptr);
  // The first job of a new engine is job 1 again, so it meets the finished job 1 in the directory,
  // but now under a changed condition.
  EXPECT_NE(run(engine.get(), script(input, "price > 6").c_str()), 0);
  const std::string error = rivul_last_error(engine.get());
  // Only parts of the message are compared, because the checkpoint number between them is not
  // fixed by the test.
  EXPECT_NE(error.find("refusing to run job 1 again from " + checkpoints +
                       ": it finished in its last run there (checkpoint "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Use a new checkpoint directory, or start this job fresh (fresh_start)."), std::string::npos)
      << error;
}

// Every "RIVUL_..." text of src/ names a setting the library reads from the
// environment, but for the build flags of connectors ("RIVUL_WITH_...").
TEST(EmbeddingPage, TheEnvironmentTableNamesEverySettingTheLibraryReads) {
  std::set<std::string> read;
  // The quotes are part of the pattern, so a name counts only where it is a whole string literal;
  // a mention in a comment or inside a longer text is passed over.
  const std::regex name("\"(RIVUL_[A-Z0-9_]+)\"");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(RIVUL_SOURCE_DIR) + "/src")) {
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    // The match iterators point into this string, so it has to be a named copy that lives through
    // the loop.
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), name), end; it != end; ++it) {
      if (!(*it)[1].str().starts_with("RIVUL_WITH_")) read.insert((*it)[1].str());
    }
  }
  std::set<std::string> listed;
  for (const auto& line : lines_of(read_page("embedding.md"))) {
    const auto cells = row_cells(line);
    // Only rows of three cells are considered; other lines of the page and tables of another width
    // are skipped.
    if (cells.size() != 3) continue;
    // One cell may name several settings, so all its code spans are looked at.
    for (const auto& span : code_spans(cells.front())) {
      if (span.starts_with("RIVUL_")) listed.insert(span);
    }
  }
  // Both directions are checked: a setting added to the sources needs a row in the table, and a
  // row must go when its setting does.
  for (const auto& n : read) EXPECT_TRUE(listed.contains(n)) << n << " is read by the library but not in the table";
  for (const auto& n : listed) EXPECT_TRUE(read.contains(n)) << n << " is in the table but the library does not read it";
}

}  // namespace
}  // namespace rivul::docs_test
