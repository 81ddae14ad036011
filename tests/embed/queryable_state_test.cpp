// Queryable state of a running GROUP BY: a second job of the same engine
// reads the groups through a connector='queryable_state' table, from the
// engine's loopback endpoint, which asks for the bearer token when one is
// set and for a token of the engine's own when none is, and which listens
// only once a job serves or reads queryable state.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/held_fifo.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "embed/engine.h"
#include "http/http_client.h"
#include "rivul/rivul.h"

namespace rivul::embed::queryable_state_test {
namespace {

using rivul::testing::Fifo;
using rivul::testing::TempDir;

// Runs GROUP BY jobs over a few hand-written bids and compares the groups they serve, or the
// changelog they emit, with exact expected counts. Where a running job is needed, its bids come
// through a fifo that stays open, so the groups can be read while the job is live. A test first
// waits, on the changelog or by repeated scans, until its rows are folded, then reads the groups
// through SQL or HTTP. It closes the fifo last, since the job's input ends only then. This script
// reads FROM bids, so a bids_over() statement has to run before it.
const char kGroupBy[] =
    "CREATE TABLE counts (auction BIGINT, n BIGINT) WITH (connector = 'collect');"
    "INSERT INTO counts SELECT auction, COUNT(*) AS n FROM bids GROUP BY auction;";

// Each line is a batch of its own: none waits in the source for more.
std::string bids_over(const std::string& path) {
  // The statement carries its own closing semicolon, so callers append kGroupBy or another
  // statement directly. The path goes between the quotes as it is.
  return "CREATE TABLE bids (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" +
         path + "', batch_size = '1');";
}

// auction -> n of every row of a collect stream of (auction, n).
std::map<std::int64_t, std::int64_t> read_counts(ArrowArrayStream& stream) {
  std::map<std::int64_t, std::int64_t> out;
  auto reader = columnar::ImportRecordBatchReader(&stream);
  // EXPECT and a plain return stand here because gtest's ASSERT macros return without a value,
  // which a function returning a map cannot do. On a failure the caller gets the rows read so far,
  // possibly none.
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  if (!reader.ok()) return out;
  for (;;) {
    auto next = (*reader)->Next();
    EXPECT_TRUE(next.ok()) << next.status().ToString();
    // A null batch with an ok status is the end of the stream; an error ends the loop too, after
    // the EXPECT above has recorded it.
    if (!next.ok() || !*next) return out;
    const auto& batch = **next;
    // The casts are unchecked: both columns must exist and be BIGINT, as the collect tables passed
    // in here declare them.
    const auto& auction = static_cast<const columnar::Int64Array&>(*batch.GetColumnByName("auction"));
    const auto& n = static_cast<const columnar::Int64Array&>(*batch.GetColumnByName("n"));
    // A later row for the same auction overwrites the earlier one, and the row kind is not looked
    // at. That suits a stream of plain inserts; a changelog with update_before rows needs the
    // folding done in TwoGroupBysChainedInOneSubtaskRun.
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) out[auction.Value(r)] = n.Value(r);
  }
}

TEST(QueryableState, ASecondJobReadsTheGroupsOfARunningGroupBy) {
  // Locals are destroyed in reverse order, so the engine closes before the fifo and the directory
  // go, also when an ASSERT leaves the test early.
  TempDir dir;
  Fifo fifo((dir.path() / "bids.fifo").string());
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(nullptr), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  ASSERT_EQ(rivul_exec(engine.get(), (bids_over(fifo.path()) + kGroupBy).c_str()), 0) << rivul_last_error(engine.get());
  // The script holds one INSERT, hence one job, at index 0; the reading job started further down
  // is at index 1.
  const std::uint64_t group_by = rivul_job_id_at(engine.get(), 0);
  fifo.write("{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n{\"auction\":1,\"price\":9}\n");

  // The GROUP BY's own changelog says when it has folded the three rows:
  // insert 1, insert 2, then update_before and update_after of 1.
  ArrowArrayStream changes{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "counts", &changes), 0) << rivul_last_error(engine.get());
  auto changelog = columnar::ImportRecordBatchReader(&changes);
  ASSERT_TRUE(changelog.ok()) << changelog.status().ToString();
  // Rows are counted, not batches, because the four changes may be split over batches in different
  // ways. Going on after only two rows could let the second job read auction 1 with n still 1.
  for (std::int64_t seen = 0; seen < 4;) {
    auto next = (*changelog)->Next();
    ASSERT_TRUE(next.ok() && *next) << "the GROUP BY's changelog ended early";
    seen += (*next)->num_rows();
  }

  const std::string script = "CREATE TABLE state (auction BIGINT, n BIGINT) WITH (connector = 'queryable_state', "
                             "job_id = '" + std::to_string(group_by) + "');"
                             "CREATE TABLE got (auction BIGINT, n BIGINT) WITH (connector = 'collect');"
                             "INSERT INTO got SELECT auction, n FROM state;";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  const std::uint64_t reader = rivul_job_id_at(engine.get(), 1);
  // The reading job has to end by itself while the GROUP BY goes on: it reads the groups present
  // and finishes, although the fifo is still open.
  ASSERT_EQ(rivul_job_wait(engine.get(), reader, 30000), 0) << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "got", &stream), 0) << rivul_last_error(engine.get());
  // Auction 1 was bid on twice and auction 2 once, hence {1, 2} and {2, 1}.
  EXPECT_EQ(read_counts(stream), (std::map<std::int64_t, std::int64_t>{{1, 2}, {2, 1}}));
  // With a timeout of 0 this only asks: 1 means the job is still running. It must come before
  // fifo.close(), after which the job is free to end.
  EXPECT_EQ(rivul_job_wait(engine.get(), group_by, 0), 1) << "the GROUP BY ended before it was read";

  // Closing the writing side ends the source's input; until then the GROUP BY has more to wait for
  // and the await below could not succeed.
  fifo.close();
  EXPECT_EQ(rivul_await_all(engine.get(), 30000), 0) << rivul_last_error(engine.get());
}

// Options whose script output stays in the test.
EngineOptions quiet(std::ostringstream& out, std::ostringstream& err) {
  // The options keep only the addresses of the two streams, so callers declare the streams before
  // the engine and they outlive it.
  EngineOptions options;
  options.out = &out;
  options.err = &err;
  return options;
}

TEST(QueryableState, TheEndpointWantsTheTokenAndBoundsEveryScan) {
  rivul::testing::ScopedEnv token("RIVUL_AUTH_TOKEN", "a-secret");
  TempDir dir;
  Fifo fifo((dir.path() / "bids.fifo").string());
  std::ostringstream out, err;
  EmbeddedEngine engine(quiet(out, err));
  ASSERT_EQ(engine.execute_script(bids_over(fifo.path()) + kGroupBy), 0) << err.str();
  const std::string job = std::to_string(engine.job_ids().at(0));
  fifo.write("{\"auction\":4,\"price\":5}\n");
  // The limit is left open at the end so that each request appends its own; the bare form serves
  // below as a request with an empty limit.
  const std::string scan = "/api/v1/queryable_state/job/" + job + "/op/__rivul_subtask/json/agg/scan?limit=";

  // The port is asked for after the script has started the GROUP BY, because it is 0 until a job
  // needs the endpoint.
  http::HttpClient client("127.0.0.1", engine.queryable_state_port());
  EXPECT_EQ(client.get(scan + "10").status, 401);
  // Only the case of the last letter differs from the real token, so a comparison that ignores
  // case or stops early would let this request through.
  client.set_bearer_token("a-secreT");
  EXPECT_EQ(client.get(scan + "10").status, 401);
  client.set_bearer_token("a-secret");
  // Once the GROUP BY's changelog holds the row, its group is served.
  auto changelog = engine.collect_reader("counts");
  ASSERT_TRUE(changelog.ok()) << changelog.status().ToString();
  auto first = (*changelog)->Next();
  ASSERT_TRUE(first.ok() && *first);
  const http::HttpClientResponse reply = client.get(scan + "10");
  EXPECT_EQ(reply.status, 200);
  // The key is a JSON string while the columns in the value are numbers. One group fits under the
  // limit of 10, so truncated is false.
  EXPECT_EQ(reply.body, R"({"entries":[{"key":"4","value":{"auction":4,"n":1}}],"truncated":false})");
  // A limit of 0 is valid: it returns no entry, and truncated is true because the group of auction
  // 4 was left out. An empty or negative limit is a 400 instead.
  EXPECT_EQ(client.get(scan + "0").body, R"({"entries":[],"truncated":true})");

  // The client still carries the right token, so these statuses come from the request itself and
  // not from the token check. A limit that is missing or negative gives 400; an unknown slot, a
  // job id that is not a number, an action other than scan and a route outside queryable state
  // give 404.
  const struct {
    std::string target;
    int status;
  } refused[] = {
      {scan, 400},
      {scan + "-1", 400},
      {"/api/v1/queryable_state/job/" + job + "/op/__rivul_subtask/json/nothing/scan?limit=1", 404},
      {"/api/v1/queryable_state/job/x" + job + "/op/__rivul_subtask/json/agg/scan?limit=1", 404},
      {"/api/v1/queryable_state/job/" + job + "/op/__rivul_subtask/json/agg/lookup?limit=1", 404},
      {"/api/v1/jobs", 404},
  };
  for (const auto& r : refused) EXPECT_EQ(client.get(r.target).status, r.status) << r.target;
  fifo.close();
  EXPECT_TRUE(engine.await_all([] { return false; }));
}

TEST(QueryableState, WithoutATokenSetTheEndpointAsksForItsOwnAndListensOnlyForQueryableState) {
  // The variable is removed, not just left alone, so a token set in the environment that runs the
  // tests cannot change the outcome.
  rivul::testing::ScopedEnv unset("RIVUL_AUTH_TOKEN", std::nullopt);
  TempDir dir;
  const std::string lines = (dir.path() / "bids.jsonl").string();
  // The temporary stream is closed at the end of this statement, so the whole line is in the file
  // before a job opens it.
  std::ofstream(lines) << "{\"auction\":3,\"price\":5}\n";
  Fifo fifo((dir.path() / "bids.fifo").string());
  std::ostringstream out, err;
  EmbeddedEngine engine(quiet(out, err));
  ASSERT_TRUE(engine.execute_update(bids_over(lines) +
                                    "CREATE TABLE copied (auction BIGINT, price BIGINT) WITH (connector = 'blackhole');"
                                    "INSERT INTO copied SELECT auction, price FROM bids;")
                  .ok());
  // Port 0 stands for an endpoint that is not listening. The check has to come before the GROUP BY
  // below, which opens it.
  EXPECT_EQ(engine.queryable_state_port(), 0) << "a job without queryable state opened the endpoint";

  // The name bids is taken by the table over the regular file, and kGroupBy reads from that name,
  // so the table is dropped and declared again over the fifo.
  ASSERT_EQ(engine.execute_script("DROP TABLE bids;" + bids_over(fifo.path()) + kGroupBy), 0) << err.str();
  // The copying job came first, so the GROUP BY is the last id in the list and not the one at
  // index 0.
  const std::string job = std::to_string(engine.job_ids().back());
  ASSERT_NE(engine.queryable_state_port(), 0);
  fifo.write("{\"auction\":4,\"price\":5}\n");
  auto changelog = engine.collect_reader("counts");
  ASSERT_TRUE(changelog.ok()) << changelog.status().ToString();
  auto first = (*changelog)->Next();
  ASSERT_TRUE(first.ok() && *first);

  // Another local user knows the port, not the token.
  http::HttpClient client("127.0.0.1", engine.queryable_state_port());
  const std::string scan = "/api/v1/queryable_state/job/" + job + "/op/__rivul_subtask/json/agg/scan?limit=10";
  // The client sends no token at all, and is refused although RIVUL_AUTH_TOKEN is unset.
  EXPECT_EQ(client.get(scan).status, 401);
  // A job of the engine reads the groups all the same.
  ASSERT_EQ(engine.execute_script("CREATE TABLE state (auction BIGINT, n BIGINT) WITH (connector = "
                                  "'queryable_state', job_id = '" + job + "');"
                                  "CREATE TABLE got (auction BIGINT, n BIGINT) WITH (connector = 'file', format = "
                                  "'json', path = '" + (dir.path() / "got.jsonl").string() + "');"
                                  "INSERT INTO got SELECT auction, n FROM state;"),
            0)
      << err.str();
  const std::uint64_t reader = engine.job_ids().back();
  // The output file is read only after the reading job has ended, when its line has been written
  // out.
  ASSERT_TRUE(engine.await_job(reader, 30000));
  EXPECT_EQ(engine.job_errors(reader), std::vector<std::string>{});
  std::ifstream got(dir.path() / "got.jsonl");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "{\"auction\":4,\"n\":1}\n");
  fifo.close();
  EXPECT_TRUE(engine.await_all([] { return false; }));
}

// Two GROUP BYs of one job at parallelism 1 run chained in one subtask, both
// composing one endpoint name: the job runs, and the outer one's changelog
// folds to the counts of the inner one's results.
TEST(QueryableState, TwoGroupBysChainedInOneSubtaskRun) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n{\"auction\":1,\"price\":9}\n";
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(nullptr), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const std::string script =
      bids_over(input) +
      "CREATE TABLE sizes (n BIGINT, auctions BIGINT) WITH (connector = 'collect');"
      "INSERT INTO sizes SELECT n, COUNT(*) AS auctions FROM "
      "(SELECT auction, COUNT(*) AS n FROM bids GROUP BY auction) AS per_auction GROUP BY n;";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  // The input is a regular file, so the job reaches its end without help, and the stream read
  // below holds the complete changelog.
  ASSERT_EQ(rivul_await_all(engine.get(), 30000), 0) << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "sizes", &stream), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  std::map<std::int64_t, std::int64_t> sizes;  // n -> auctions, as the changelog leaves them
  for (;;) {
    auto next = (*reader)->Next();
    ASSERT_TRUE(next.ok()) << next.status().ToString();
    if (!*next) break;
    const auto& kinds = static_cast<const columnar::StringArray&>(*(*next)->GetColumnByName("row_kind"));
    const auto& n = static_cast<const columnar::Int64Array&>(*(*next)->GetColumnByName("n"));
    const auto& auctions = static_cast<const columnar::Int64Array&>(*(*next)->GetColumnByName("auctions"));
    for (std::int64_t r = 0; r < (*next)->num_rows(); ++r) {
      const std::string kind(kinds.GetView(r));
      // Insert and update_after put a row in, any other kind takes one out. When auction 1 goes
      // from one bid to two, the outer GROUP BY takes it from the group n = 1 and adds it to n =
      // 2.
      if (kind == "insert" || kind == "update_after") {
        // emplace does not overwrite, so a new row for an n whose old row was not taken out first
        // fails here instead of hiding a lost update_before.
        EXPECT_TRUE(sizes.emplace(n.Value(r), auctions.Value(r)).second) << "a second row for n " << n.Value(r);
      } else {
        EXPECT_EQ(sizes.erase(n.Value(r)), 1u) << kind << " of a row not there";
      }
    }
  }
  // Auction 2 has one bid and auction 1 has two, so one auction stands under each n.
  EXPECT_EQ(sizes, (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 1}}));
}

// Chained into one subtask, each of two GROUP BYs is served under its own
// plan node's slot; the plain slot serves the one that opened first.
TEST(QueryableState, TwoGroupBysChainedInOneSubtaskAreEachServed) {
  rivul::testing::ScopedEnv token("RIVUL_AUTH_TOKEN", "a-secret");
  TempDir dir;
  Fifo fifo((dir.path() / "bids.fifo").string());
  std::ostringstream out, err;
  EmbeddedEngine engine(quiet(out, err));
  ASSERT_EQ(engine.execute_script(bids_over(fifo.path()) +
                                  "CREATE TABLE sizes (n BIGINT, auctions BIGINT) WITH (connector = 'collect');"
                                  "INSERT INTO sizes SELECT n, COUNT(*) AS auctions FROM "
                                  "(SELECT auction, COUNT(*) AS n FROM bids GROUP BY auction) AS per_auction "
                                  "GROUP BY n;"),
            0)
      << err.str();
  const std::string job = std::to_string(engine.job_ids().at(0));
  fifo.write("{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n{\"auction\":1,\"price\":9}\n");
  http::HttpClient client("127.0.0.1", engine.queryable_state_port());
  client.set_bearer_token("a-secret");
  const auto scan = [&](const std::string& slot) {
    return client.get("/api/v1/queryable_state/job/" + job + "/op/__rivul_subtask/json/" + slot + "/scan?limit=10");
  };
  const std::string inner =
      R"({"entries":[{"key":"1","value":{"auction":1,"n":2}},{"key":"2","value":{"auction":2,"n":1}}],)"
      R"("truncated":false})";
  // The outer groups are keyed by n. In the value, auctions stands before n although the SELECT
  // lists n first, and the bodies are compared as text, so this order matters.
  const std::string outer =
      R"({"entries":[{"key":"1","value":{"auctions":1,"n":1}},{"key":"2","value":{"auctions":1,"n":2}}],)"
      R"("truncated":false})";
  // The planner numbers the inner GROUP BY's node before the outer one's.
  const std::string inner_slot = "agg.agg_2", outer_slot = "agg.agg_4";
  // The scans themselves are repeated until both groupings are complete; a half-folded state, such
  // as auction 1 with n 1, only causes another round. After 30 seconds the loop gives up and the
  // checks below show what was served.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((scan(inner_slot).body != inner || scan(outer_slot).body != outer) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(scan(inner_slot).body, inner);
  EXPECT_EQ(scan(outer_slot).body, outer);
  const http::HttpClientResponse plain = scan("agg");
  EXPECT_EQ(plain.status, 200);
  // Either grouping may have opened first, so both are accepted, but the body must be one of them
  // whole, not a mix.
  EXPECT_TRUE(plain.body == inner || plain.body == outer) << plain.body;
  // The number lies between those of the two GROUP BYs but belongs to neither, so no slot is
  // served under it.
  EXPECT_EQ(scan("agg.agg_3").status, 404);
  fifo.close();
  EXPECT_TRUE(engine.await_all([] { return false; }));
}

}  // namespace
}  // namespace rivul::embed::queryable_state_test
