// The queryable-state source built by kind and run on the local executor
// against an HTTP server on loopback: the request it sends, the replies it
// takes and refuses, the bearer token, and a restore after its scan that
// emits nothing twice behind the exactly-once line sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/fake_http_server.h"
#include "common/gate.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "sql/rows/row_json_codec.h"
#include "state/file_state_backend.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using testing::no_key;

using testing::error_of;
using testing::errors_of;
using testing::FakeHttpServer;
using testing::LineJob;
using testing::Params;
using testing::ScopedEnv;
using Names = std::vector<std::string>;

std::string row_json(const sql::Row& row) { return config::JsonValue(sql::to_json_object(row)).serialize(0); }

// A server answering every request with one status and body, keeping the
// raw request target and the authorization header of each.
struct ScanServer {
  struct Seen {
    std::string target;
    std::string authorization;
  };

  // The handler captures `this` and runs on the server's side while the test uses the object, so
  // the list is guarded by `mu` and the object has to stay where it was built.
  ScanServer(int status, std::string body)
      : server([this, status, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu);
            // A missing header reads as an empty string, which is why the cases write "" when no
            // authorization is expected.
            seen.push_back({req.target, req.get_header_value("Authorization")});
          }
          res.status = status;
          res.set_content(body, "application/json");
        }) {}

  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  // The mutex and the list are declared before the server: they exist before a request can come
  // in, and the server is destroyed first, while they are still usable by its handler.
  std::mutex mu;
  std::vector<Seen> seen;
  FakeHttpServer server;
};

struct Scan {
  std::vector<std::string> errors;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> rows;
};

Scan run_scan(Params params) {
  testing::register_line_kinds();
  // row_json gives the recorder its text form of a row, the same one used for `rows` below, so
  // that expected rows can be written as plain JSON.
  auto sink = std::make_shared<testing::RecordingSink<sql::Row>>(row_json);
  LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("queryable_state_row_source", std::move(params)), {sink},
                        no_key);
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  Scan scan{errors_of(executor), {}, {}};
  for (const std::string& element : sink->seen()) {
    if (element.starts_with("d:")) {
      // A recorded batch is "d:" followed by its rows with '|' between them, so three rows have
      // two bars. This holds only while no row contains a '|' itself.
      scan.batch_sizes.push_back(static_cast<std::size_t>(std::count(element.begin(), element.end(), '|')) + 1);
    }
  }
  for (const sql::Row& row : sink->values()) scan.rows.push_back(row_json(row));
  return scan;
}

Params scan_params(std::uint16_t port, Params more = {}) {
  // emplace does not replace an existing key, so a port or job id already in `more` would win over
  // these defaults.
  more.emplace("coordinator_port", std::to_string(port));
  more.emplace("job_id", "42");
  return more;
}

std::string entries(int n) {
  std::string body = "{\"entries\":[";
  // The explicit std::string is needed: the separator and the literal are both plain character
  // pointers, which cannot be added. entries(2) yields two elements, {"i":0} and {"i":1}, under
  // the same key "k", so rows sharing a key must not be merged.
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + std::string("{\"key\":\"k\",\"value\":{\"i\":") + std::to_string(i) + "}}";
  return body + "]}";
}

TEST(QueryableStateSource, TheRequestNamesJobRoleAndSlotAsPathSegments) {
  struct Case {
    const char* name;
    Params params;
    std::optional<std::string> token;
    std::string target;
    std::string authorization;
  };
  // A limit of -1 wraps to the largest 64-bit number, 18446744073709551615, and " 12abc" is read
  // as 12, skipping the blank and stopping at the letter. A slash in the role becomes "%2F", so
  // "a/../b" stays one segment and cannot climb up the path.
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, "/api/v1/queryable_state/job/42/op/__rivul_subtask/json/agg/scan?limit=100000", ""},
      {"an empty token sends none", {}, "", "/api/v1/queryable_state/job/42/op/__rivul_subtask/json/agg/scan?limit=100000", ""},
      {"a token", {}, "s3cret", "/api/v1/queryable_state/job/42/op/__rivul_subtask/json/agg/scan?limit=100000",
       "Bearer s3cret"},
      {"escaped segments",
       {{"role", "a/../b"}, {"slot", "x y?z"}, {"limit", "-1"}},
       std::nullopt,
       "/api/v1/queryable_state/job/42/op/a%2F..%2Fb/json/x%20y%3Fz/scan?limit=18446744073709551615",
       ""},
      {"numbers read as they stand", {{"limit", " 12abc"}, {"coordinator_host", "localhost"}}, std::nullopt,
       "/api/v1/queryable_state/job/42/op/__rivul_subtask/json/agg/scan?limit=12", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanServer server(200, "{\"entries\":[]}");
    // Set for each case, including those without a token, so that a variable from the surrounding
    // environment does not decide the result.
    ScopedEnv token("RIVUL_AUTH_TOKEN", c.token);
    const Scan scan = run_scan(scan_params(server.server.port(), c.params));
    EXPECT_EQ(scan.errors, Names{});
    const auto seen = server.requests();
    // One request per scan: the source neither asks for a second page nor repeats the call. The
    // server is new for each case, so earlier requests are not counted.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].authorization, c.authorization);
  }
}

TEST(QueryableStateSource, RepliesBecomeBatchesOfRowsOrFailTheScan) {
  // A body of 100 KiB, far more than an error message should carry; the check at the end wants the
  // whole message under 1,024 characters.
  std::string big_error(100 * 1024, 'e');
  struct Case {
    const char* name;
    int status;
    std::string body;
    Params params;
    std::vector<std::size_t> batches;
    std::vector<std::string> rows;  // checked when not empty
    std::string error;              // the end of the one error, when not empty
  };
  // The default batch is 256 rows, so 600 entries split into 256, 256 and 88. A batch size of -1
  // wraps to a huge number and gives one batch. An entry needs an object as its value: 1, a
  // missing value and [1] are skipped, while {} counts as an empty row. A declared i32 column
  // turns 3.0 into 3 but leaves 2.5 as it is.
  const std::vector<Case> cases = {
      {"no entries", 200, "{\"entries\":[]}", {}, {}, {}, ""},
      {"600 entries", 200, entries(600), {}, {256, 256, 88}, {}, ""},
      {"batch size 0 is the default", 200, entries(300), {{"batch_size", "0"}}, {256, 44}, {}, ""},
      {"a negative batch size is one batch", 200, entries(300), {{"batch_size", "-1"}}, {300}, {}, ""},
      {"unusable elements are skipped", 200,
       "{\"entries\":[1,{\"key\":1},{\"value\":[1]},{\"value\":{}},{\"value\":{\"b\":\"x\",\"a\":1},\"key\":2}]}",
       {},
       {2},
       {"{}", "{\"a\":1,\"b\":\"x\"}"},
       ""},
      {"declared numeric columns", 200, "{\"entries\":[{\"value\":{\"n\":3.0}},{\"value\":{\"n\":2.5}}]}",
       {{"schema_columns", "n:i32"}}, {2}, {"{\"n\":3}", "{\"n\":2.5}"}, ""},
      {"no entries member", 200, "{\"rows\":[]}", {}, {}, {}, "queryable_state source: malformed scan response"},
      {"entries an object", 200, "{\"entries\":{}}", {}, {}, {}, "queryable_state source: malformed scan response"},
      {"a top-level array", 200, "[]", {}, {}, {}, "queryable_state source: malformed scan response"},
      {"404", 404, "not found", {}, {}, {},
       "queryable_state source: coordinator scan for job 42 op __rivul_subtask returned status 404: not found"},
      {"500 without a body", 500, "", {}, {}, {},
       "queryable_state source: coordinator scan for job 42 op __rivul_subtask returned status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanServer server(c.status, c.body);
    const Scan scan = run_scan(scan_params(server.server.port(), c.params));
    if (c.error.empty()) {
      EXPECT_EQ(scan.errors, Names{});
    } else {
      ASSERT_EQ(scan.errors.size(), 1u);
      // Only the end is compared, which leaves room for text put in front of the source's own
      // message.
      EXPECT_TRUE(scan.errors[0].ends_with(c.error)) << scan.errors[0];
    }
    // The failing cases expect no batches, so this also checks that a refused reply hands no rows
    // on.
    EXPECT_EQ(scan.batch_sizes, c.batches);
    if (!c.rows.empty()) {
      EXPECT_EQ(scan.rows, c.rows);
    }
    // Comparing with a std::string compares the text; two character pointers would compare
    // addresses. The last row shows that order is kept across the three batches.
    if (c.name == std::string("600 entries")) {
      ASSERT_EQ(scan.rows.size(), 600u);
      EXPECT_EQ(scan.rows[599], "{\"i\":599}");
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // Text that is not JSON, and a long error body cut short.
  {
    // The body breaks off after the opening bracket. It must end the job with an error and not
    // pass for an empty scan.
    ScanServer server(200, "{\"entries\":[");
    EXPECT_EQ(run_scan(scan_params(server.server.port())).errors.size(), 1u);
  }
  {
    ScanServer server(503, big_error);
    const Scan scan = run_scan(scan_params(server.server.port()));
    ASSERT_EQ(scan.errors.size(), 1u);
    EXPECT_NE(scan.errors[0].find("returned status 503: eeee"), std::string::npos);
    EXPECT_LT(scan.errors[0].size(), 1024u);
  }
}

TEST(QueryableStateSource, ACoordinatorThatDoesNotListenGivesStatusZero) {
  std::uint16_t port = 0;
  {
    ScanServer gone(200, "{}");
    // Leaving the scope destroys the server, so the port was valid a moment ago but has no
    // listener now. With no reply there is neither a status nor a body, hence the 0 and a message
    // that ends there.
    port = gone.server.port();
  }
  const Scan scan = run_scan(scan_params(port));
  ASSERT_EQ(scan.errors.size(), 1u);
  EXPECT_TRUE(scan.errors[0].ends_with(
      "queryable_state source: coordinator scan for job 42 op __rivul_subtask returned status 0"))
      << scan.errors[0];
}

TEST(QueryableStateSource, ATokenGoesToNoCoordinatorBeyondThisMachine) {
  // The refusal depends on the token being set: what may not leave the machine is the token, as
  // the expected message says. The earlier case with a token passes because its server is on
  // loopback.
  ScopedEnv token("RIVUL_AUTH_TOKEN", "s3cret");
  // A documentation address: nothing would answer, and nothing is asked.
  const Scan scan = run_scan({{"coordinator_host", "192.0.2.7"}, {"coordinator_port", "80"}, {"job_id", "42"}});
  ASSERT_EQ(scan.errors.size(), 1u);
  EXPECT_TRUE(scan.errors[0].ends_with("queryable_state source: the bearer token goes in the clear only to a loopback "
                                       "coordinator, not to 192.0.2.7"))
      << scan.errors[0];
}

TEST(QueryableStateSource, BuildRefusals) {
  testing::register_line_kinds();
  const std::string port_error =
      "queryable_state source: 'coordinator_port' param is required (the Coordinator's HTTP port)";
  struct Case {
    Params params;
    std::string error;
  };
  // A port has to lie between 1 and 65535, so 0 and 65536 fail on either side, and "http" has no
  // digits to read. "8080x" is read as 8080 and accepted, which error_of reports as "<no error>".
  // "." and ".." are refused as whole segments, because escaping leaves dots alone and they would
  // alter the path.
  const std::vector<Case> cases = {
      {{{"job_id", "1"}}, port_error},
      {{{"job_id", "1"}, {"coordinator_port", "0"}}, port_error},
      {{{"job_id", "1"}, {"coordinator_port", "65536"}}, port_error},
      {{{"job_id", "1"}, {"coordinator_port", "http"}}, port_error},
      {{{"job_id", "1"}, {"coordinator_port", "8080x"}}, "<no error>"},
      {{{"coordinator_port", "8080"}}, "queryable_state source: 'job_id' param is required"},
      {{{"coordinator_port", "8080"}, {"job_id", ".."}}, "queryable_state source: 'job_id' may not be '..'"},
      {{{"coordinator_port", "8080"}, {"job_id", "1"}, {"role", "."}}, "queryable_state source: 'role' may not be '.'"},
      {{{"coordinator_port", "8080"}, {"job_id", "1"}, {"slot", ".."}}, "queryable_state source: 'slot' may not be '..'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { testing::source_by_kind<sql::Row>("queryable_state_row_source", c.params); }), c.error);
  }
}

// The scan held in the server until barrier 1 is injected, so the
// checkpoint follows the scan; then a cancel before commit 1 (or a run to
// the end), and a restore from checkpoint 1.
class QueryableStateRestore : public ::testing::Test {
 protected:
  std::unique_ptr<FakeHttpServer> held_server(testing::Gate& release) {
    // The gate is captured by reference and has to outlive the server, so run() declares it first.
    // Once opened it stays open, and a second scan after the restore would be answered at once and
    // show up in the request count.
    return std::make_unique<FakeHttpServer>([&release](const httplib::Request&, httplib::Response& res) {
      release.wait();
      res.set_content(entries(40), "application/json");
    });
  }

  LineJob<sql::Row> job(std::uint16_t port, const std::string& out) {
    testing::register_line_kinds();
    // A batch size of 16 splits the 40 entries into 16, 16 and 8, so the rows reach the sink in
    // more than one batch.
    return LineJob<sql::Row>(
        testing::source_by_kind<sql::Row>("queryable_state_row_source", scan_params(port, {{"batch_size", "16"}})),
        {testing::sink_by_kind<sql::Row>("file_2pc_sink_row", {{"dir", out}})}, no_key);
  }

  JobConfig config(const std::string& out, testing::Acks* acks) {
    JobConfig config;
    // The state lives under the output directory, so the restored job, given the same `out`, opens
    // the files in which the first one stored checkpoint 1.
    config.state_backend = std::make_shared<FileBackedStateBackend>(std::filesystem::path(out) / "state");
    if (acks != nullptr) config.on_checkpoint_ack = acks->callback();
    return config;
  }

  // Returns the requests the server saw.
  std::size_t run(const std::string& out, bool cancel_before_commit) {
    testing::Gate release;
    auto server = held_server(release);
    LineJob<sql::Row> j = job(server->port(), out);
    // Collected before the dag is moved out of `j`; `j.sinks` is still used afterwards to commit.
    auto injectors = j.injectors();
    testing::Acks acks;
    LocalExecutor executor(std::move(j.dag), config(out, &acks));
    executor.start();
    // Waits until the request has arrived, so the source is inside its scan when the barrier is
    // injected. Opening the gate before injecting could let the bounded job finish without taking
    // the barrier.
    server->wait_for(1);
    for (const auto& inject : injectors) inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    release.open();
    EXPECT_TRUE(acks.wait_for(1));
    // The acknowledgement means the checkpoint is complete, but the sink has not been told to
    // commit. Cancelling in this gap leaves the rows prepared only, and the restored job has to
    // bring them to "committed". In the other branch the test delivers the commit itself.
    if (cancel_before_commit) {
      executor.cancel();
    } else {
      for (const auto& sink : j.sinks) sink->on_commit(1);
    }
    executor.await_termination();
    if (!cancel_before_commit) {
      EXPECT_EQ(errors_of(executor), Names{});
    }
    if (cancel_before_commit) {
      JobConfig restore = config(out, nullptr);
      // Snapshot and id name the same checkpoint. The snapshot carries no data of its own; the
      // backend built by config() points at the stored state.
      restore.restore_snapshot = Snapshot{CheckpointId(1), {}};
      restore.restore_from_checkpoint_id = 1;
      LineJob<sql::Row> again = job(server->port(), out);
      LocalExecutor restored(std::move(again.dag), std::move(restore));
      restored.run();
      EXPECT_EQ(errors_of(restored), Names{});
    }
    // Counted over both jobs, so a result of 1 after a restore means that the finished scan was
    // remembered and not sent again.
    return server->requests().size();
  }

  testing::TempDir dir_;
};

// Keyed by file name, so comparing two runs compares the names as well as the bytes.
std::map<std::string, std::string> committed(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& name : testing::names_in(dir / "committed")) files[name] = testing::read_file(dir / "committed" / name);
  return files;
}

TEST_F(QueryableStateRestore, ARestoreAfterTheScanEmitsNothingAgain) {
  const std::string whole = dir_ / "whole";
  const std::string cut = dir_ / "cut";
  EXPECT_EQ(run(whole, false), 1u);
  // The cut run has to end up like the whole one, in its own directory, and with a single request:
  // rows sent twice would alter the files, and a repeated scan would raise the count.
  EXPECT_EQ(run(cut, true), 1u);
  const auto files = committed(whole);
  EXPECT_EQ(committed(cut), files);
  std::string all;
  for (const auto& [name, bytes] : files) all += bytes;
  // Guards against both runs being equally empty or equally short: 40 entries must give 40 lines.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 40);
}

}  // namespace
}  // namespace rivul
