// The upsert and net-changelog sinks, built by kind behind file_json_source
// on the local executor: the lines each fold of changes leaves and their
// order, the key texts, the parameters, the per-subtask file and its
// durable publish, and a publish that fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "runtime/base/runtime_context.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_pool.h"
#include "state/remote_read_backend.h"
#include "state/state_backend_factory.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"

namespace rivul {
namespace {

namespace fs = std::filesystem;
using testing::errors_of;
using testing::LineJob;
using testing::Params;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// gtest makes a new fixture for each test, so tests do not share a directory, while the cases
// inside one test overwrite the same files.
class TableFileSinks : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_line_kinds(); }

  // The input lines through file_json_source into one sink subtask; the run's errors.
  std::vector<std::string> run(const std::string& kind, Params params, const Lines& input,
                               std::uint32_t subtask = 0, std::uint32_t parallelism = 1) {
    write_file(dir_ / "in.jsonl", joined(input));
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "in.jsonl"}, {"batch_size", "2"}}),
        {testing::sink_by_kind<sql::Row>(kind, std::move(params), subtask, parallelism)},
        [](const sql::Row&) { return std::uint64_t{0}; });
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    return errors_of(executor);
  }

  TempDir dir_;
};

// Lines come out in dense order: a new key goes to the end, a known key is replaced where it
// stands, and a delete fills its gap with the last row. In the second case the delete of 1 turns
// ids 1, 2, 3 into 3, 2; update_before of 2 is ignored, update_after turns b into B, and the
// delete of the unknown id 4 changes nothing.
TEST_F(TableFileSinks, UpsertKeepsTheLastRowOfEachKeyInDenseOrder) {
  struct Case {
    const char* name;
    // Split at commas, with blanks around a name dropped and empty names skipped, so the list in
    // the null-key case names the columns a and b.
    std::string primary_key;
    Lines input;
    Lines output;
  };
  // A later row replaces the whole earlier one, cells are not merged: in the null-key case the row
  // with v 2 is written without a b cell. Key cells compare by type and value, so "1" and 1 give
  // two lines, while 1.0 finds the entry of 1 and is printed as 1.
  const std::vector<Case> cases = {
      {"a key seen again keeps its place",
       "id",
       {R"({"id":1,"v":"a"})", R"({"id":2,"v":"b"})", R"({"id":1,"v":"c"})"},
       {R"({"id":1,"v":"c"})", R"({"id":2,"v":"b"})"}},
      {"a delete moves the last row into its place; update_before changes nothing; update_after replaces in place",
       "id",
       {R"({"id":1,"v":"a"})", R"({"id":2,"v":"b"})", R"({"id":3,"v":"c"})",
        R"({"id":1,"__row_kind":"delete"})", R"({"id":2,"v":"b","__row_kind":"update_before"})",
        R"({"id":2,"v":"B","__row_kind":"update_after"})", R"({"id":4,"__row_kind":"delete"})"},
       {R"({"id":3,"v":"c"})", R"({"id":2,"v":"B"})"}},
      {"a null key cell and a missing one are the same key",
       " a , \tb,,",
       {R"({"a":"x","b":null,"v":1})", R"({"a":"x","v":2})", R"({"a":"x","b":"y","v":3})"},
       {R"({"a":"x","v":2})", R"({"a":"x","b":"y","v":3})"}},
      {"a string and a number are different keys, 1 and 1.0 the same",
       "k",
       {R"({"k":"1","v":1})", R"({"k":1,"v":2})", R"({"k":1.0,"v":3})"},
       {R"({"k":"1","v":1})", R"({"k":1,"v":3})"}},
      {"no input replaces the target with an empty file", "id", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / "out.jsonl";
    // Old content in the target shows that the file is replaced, not appended to, even by a run
    // without rows.
    write_file(out, "stale\n");
    ASSERT_EQ(run("file_json_upsert_sink", {{"path", out}, {"primary_key", c.primary_key}}, c.input),
              std::vector<std::string>{});
    EXPECT_EQ(read_file(out), joined(c.output));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }
}

// The sink counts whole rows: insert and update_after add one, delete and update_before take one
// away, so update_before matters here, unlike in the upsert sink. X twice and then one delete
// counts 1, 2, 1, and X is written once.
TEST_F(TableFileSinks, NetChangelogKeepsEachRowWhileItsCountIsPositive) {
  const std::string x = R"({"id":1,"v":"x"})";
  const std::string y = R"({"id":2,"v":"y"})";
  // Puts the kind column in place of the closing brace; the leading comma means that the row must
  // have at least one cell.
  const auto as = [](const std::string& row, const char* kind) {
    return row.substr(0, row.size() - 1) + R"(,"__row_kind":")" + kind + "\"}";
  };
  struct Case {
    const char* name;
    Lines input;
    Lines output;
  };
  // A retraction of a row that is not there leaves no debt: after the early delete, the insert
  // still takes X from 0 to 1. Rows match on all their cells, so deleting X spares the row with
  // the extra w. In the update pair X drops out and x2 enters at the end, after Y.
  const std::vector<Case> cases = {
      {"insert X, insert Y, delete X", {x, y, as(x, "delete")}, {y}},
      {"X twice, then one delete", {x, as(x, "update_after"), as(x, "delete")}, {x}},
      {"X twice, then two deletes", {x, x, as(x, "delete"), as(x, "delete")}, {}},
      {"a delete before its insert does not cancel it", {as(x, "delete"), x}, {x}},
      {"an update pair replaces the row",
       {x, y, as(x, "update_before"), as(R"({"id":1,"v":"x2"})", "update_after")},
       {y, R"({"id":1,"v":"x2"})"}},
      {"a row with one more column is another row", {x, R"({"id":1,"v":"x","w":0})", as(x, "delete")},
       {R"({"id":1,"v":"x","w":0})"}},
      {"only retractions", {as(x, "delete"), as(y, "update_before")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / "net.jsonl";
    write_file(out, "stale\n");
    ASSERT_EQ(run("changelog_net_sink", {{"path", out}}, c.input), std::vector<std::string>{});
    EXPECT_EQ(read_file(out), joined(c.output));
  }
}

TEST_F(TableFileSinks, ParametersAreCheckedWhenTheSinkIsBuilt) {
  using testing::error_of;
  struct Case {
    const char* kind;
    Params params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file_json_upsert_sink", {{"primary_key", "id"}}, "file_json_upsert_sink: 'path' param is required"},
      {"file_json_upsert_sink", {{"path", "/x"}}, "file_json_upsert_sink: 'primary_key' is required"},
      {"file_json_upsert_sink", {{"path", "/x"}, {"primary_key", " ,\t, "}},
       "file_json_upsert_sink: 'primary_key' is required"},
      {"changelog_net_sink", {}, "changelog_net_sink: 'path' param is required"},
      {"changelog_net_sink", {{"path", "/x"}, {"json_non_finite", "nan"}},
       "changelog_net_sink: json_non_finite='nan' is not one of 'null', 'string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { testing::sink_by_kind<sql::Row>(c.kind, c.params); }), c.error);
  }
}

// Decimal columns are written at their scale, as the JSON-line row format does.
TEST_F(TableFileSinks, LinesAreWrittenInTheJsonLineRowFormat) {
  const std::string out = dir_ / "out.jsonl";
  ASSERT_EQ(run("file_json_upsert_sink",
                {{"path", out}, {"primary_key", "id"}, {"decimal_columns", "p:2"}},
                {R"({"id":1,"p":1.5})"}),
            std::vector<std::string>{});
  EXPECT_EQ(read_file(out), "{\"id\":1,\"p\":1.50}\n");
}

// Subtask 2 of 3 adds its index to the path, so subtasks given one path do not overwrite each
// other. With a parallelism of 1, as in the other tests, the path is used as it stands.
TEST_F(TableFileSinks, EachSubtaskPublishesItsOwnFileDurablyThroughATemporaryOne) {
  for (const char* kind : {"file_json_upsert_sink", "changelog_net_sink"}) {
    SCOPED_TRACE(kind);
    const std::string out = dir_ / (std::string(kind) + ".jsonl");
    testing::FsyncLog log;
    ASSERT_EQ(run(kind, {{"path", out}, {"primary_key", "id"}}, {R"({"id":1})"}, 2, 3), std::vector<std::string>{});
    EXPECT_EQ(read_file(out + ".2"), "{\"id\":1}\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".2.tmp"));
    const std::vector<std::string> flushed = log.paths();
    // The rows must reach the disk before the directory entry that names them, or a crash could
    // leave the final name on a file without its content. Both searches must succeed before the
    // iterators can be compared as positions.
    const auto file = std::find(flushed.begin(), flushed.end(), out + ".2.tmp");
    const auto dir = std::find(flushed.begin(), flushed.end(), dir_.path().string());
    ASSERT_NE(file, flushed.end());
    ASSERT_NE(dir, flushed.end());
    EXPECT_LT(file, dir);
  }
}

TEST_F(TableFileSinks, AFailedPublishNamesTheFileAndLeavesTheTargetAsItWas) {
  for (const char* kind : {"file_json_upsert_sink", "changelog_net_sink"}) {
    SCOPED_TRACE(kind);
    const std::string out = dir_ / "kept.jsonl";
    write_file(out, "{\"id\":0}\n");
    // The fault strikes when the temporary file is closed, after the rows went to it but before
    // the target is replaced.
    testing::CloseFailure failure(".jsonl.tmp");
    const std::vector<std::string> errors = run(kind, {{"path", out}, {"primary_key", "id"}}, {R"({"id":1})"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::string(kind) + ": write failed for " + out + ".tmp: Input/output error"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(read_file(out), "{\"id\":0}\n");
  }
}


// Least significant byte first: le_bytes(100, 4) is 64 00 00 00, and -2 with width 8 is fe and
// seven times ff. The width may be at most 8, since a shift by 64 bits is undefined.
std::string le_bytes(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// What a restored sink finds in keyed state: values too short for their
// length field, and net counts of 0 or less, are skipped; text that is not
// JSON fails the open.
TEST_F(TableFileSinks, RestoredEntriesThatDoNotDecodeAreSkipped) {
  const std::string row = R"({"id":3})";
  struct Case {
    const char* kind;
    const char* slot;
    std::vector<std::pair<std::string, std::string>> stored;  // key, raw value
  };
  // An upsert value is a 4-byte length and that much row text; a net value has an 8-byte signed
  // count in front. So "ab" cannot hold a length, 100 promises more than the two bytes that
  // follow, and "tail" after a complete row is ignored. For the net sink "xy" cuts the length
  // short, counts 0 and -2 are dropped, and a count of 2 still gives one line.
  const std::vector<Case> cases = {
      {"file_json_upsert_sink",
       "upsert",
       {{"1", "ab"}, {"2", le_bytes(100, 4) + "{}"}, {"3", le_bytes(row.size(), 4) + row + "tail"}}},
      {"changelog_net_sink",
       "net",
       {{"a", le_bytes(1, 8) + "xy"},
        {"b", le_bytes(0, 8) + le_bytes(8, 4) + R"({"id":0})"},
        {"c", le_bytes(static_cast<std::uint64_t>(-2), 8) + le_bytes(8, 4) + R"({"id":1})"},
        {row, le_bytes(2, 8) + le_bytes(row.size(), 4) + row}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string out = dir_ / (std::string(c.kind) + ".jsonl");
    InMemoryStateBackend backend;
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(5);
    // Writes under the operator id and slot that the sink reads through ctx in open(), so the
    // entries look like state from an earlier run.
    KeyedState<std::string, std::string> raw(backend, ctx.operator_id, c.slot, string_codec(), string_codec());
    for (const auto& [key, value] : c.stored) raw.put(key, value);
    auto sink = testing::sink_by_kind<sql::Row>(c.kind, {{"path", out}, {"primary_key", "id"}});
    sink->set_context(&ctx);
    sink->open();
    sink->flush();
    sink->close();
    EXPECT_EQ(read_file(out), row + "\n");

    // The length 3 fits the text, so the entry passes the length checks and fails as JSON. The net
    // entry needs a positive count, or it would be skipped instead.
    raw.put("9", std::string(c.slot) == "net" ? le_bytes(1, 8) + le_bytes(3, 4) + "{x}" : le_bytes(3, 4) + "{x}");
    auto failing = testing::sink_by_kind<sql::Row>(c.kind, {{"path", out}, {"primary_key", "id"}});
    failing->set_context(&ctx);
    EXPECT_THROW(failing->open(), config::ParseError);
  }
}

// A job cancelled after checkpoint 2 and restored from it, on each kind of
// state backend, publishes the lines of an uninterrupted run: the table comes
// back from keyed state and the source replays what followed the checkpoint.
struct BackendKind {
  const char* name;
  const char* scheme;
  bool on_disk;  // restores through the factory, else from the kept bytes
};

// gtest prints the test parameter with this; without it a failure would show the struct as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const BackendKind& k) { return os << k.name; }

class TableFileSinkRestore : public ::testing::TestWithParam<std::tuple<BackendKind, const char*>> {
 protected:
  TableFileSinkRestore() {
    testing::register_line_kinds();
    // A remote-read backend over one pool per directory, which outlives the
    // backends as a pool outside the process would.
    factory_.register_scheme("disagg-shared", [this](const StateBackendSpec& s) {
      // Keyed by the path part of the URI, which spec() keeps the same for every generation, so
      // the backend built for the restore finds the pool that the cancelled run filled.
      std::shared_ptr<RemotePool>& pool = pools_[std::string(state::split_uri(s.uri).second)];
      if (!pool) pool = std::make_shared<InMemoryRemotePool>();
      // No restore snapshot comes from this scheme, so its kind has on_disk false and the test
      // passes on the kept bytes.
      return BuiltStateBackend{std::make_shared<RemoteReadBackend>(pool, 1, 256), std::nullopt};
    });
  }

  const BackendKind& kind() const { return std::get<0>(GetParam()); }
  std::string sink() const { return std::get<1>(GetParam()); }

  StateBackendSpec spec(std::uint32_t generation) const {
    StateBackendSpec s;
    s.uri = std::string(kind().scheme) + "://" + (dir_ / "state");
    s.generation = generation;
    return s;
  }

  // file_json_source (two lines a batch) into the sink; with `kill`, barriers
  // 1 and 2 after the first and third batch, one more batch, then a cancel.
  std::vector<std::string> run(const std::string& out, std::shared_ptr<StateBackend> backend, bool kill,
                               std::optional<Snapshot> restore = std::nullopt) {
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "in.jsonl"}, {"batch_size", "2"}}),
        {testing::sink_by_kind<sql::Row>(sink(), {{"path", out}, {"primary_key", "id"}})},
        [](const sql::Row&) { return std::uint64_t{0}; }, kill ? 0 : testing::PacedSource<sql::Row>::kUnlimited);
    auto inject = job.injectors().front();
    // Declared before the executor, and so destroyed after it, because the executor's config holds
    // a callback from it.
    testing::Acks acks;
    JobConfig config;
    config.state_backend = std::move(backend);
    config.on_checkpoint_ack = acks.callback();
    if (restore) {
      config.restore_snapshot = std::move(restore);
      config.restore_from_checkpoint_id = 2;
    }
    LocalExecutor executor(std::move(job.dag), std::move(config));
    if (!kill) {
      executor.run();
      return errors_of(executor);
    }
    executor.start();
    // Waiting for a call number fixes where each barrier falls. The source is held in call 1 when
    // barrier 1 goes in, so the barrier follows batch 1; allow(2) then lets calls 1 and 2 through.
    // Likewise barrier 2 follows batch 3 and covers the first six lines. EXPECT is used because
    // ASSERT needs a function returning void.
    EXPECT_TRUE(job.source->wait_entered(1));
    inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(2);
    EXPECT_TRUE(job.source->wait_entered(3));
    inject(CheckpointBarrier{2, false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(4);
    EXPECT_TRUE(acks.wait_for(2));
    // Call 5 means that batch 4 went out after the checkpoint. If the restore kept its effects,
    // the replay would count id 6 twice, and the net sink would still write it after its delete.
    EXPECT_TRUE(job.source->wait_entered(5));
    executor.cancel();
    executor.await_termination();
    return errors_of(executor);
  }

  static std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      lines.push_back(text.substr(begin, nl - begin));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  testing::ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  TempDir dir_;
  StateBackendFactory factory_;
  std::map<std::string, std::shared_ptr<RemotePool>> pools_;
};

// The repeated line for id 3 sets the sinks apart. The upsert sink drops id 3 at its delete and
// ends with ids 2, 4, 5, 7 and 8; the net sink goes from 2 to 1 and writes id 3 too, which after a
// restore needs the count of 2 from the checkpoint.
TEST_P(TableFileSinkRestore, ACancelledJobRestoredFromItsCheckpointPublishesWhatAnUninterruptedRunDoes) {
  // Before checkpoint 2: ids 1 to 5, id 3 twice. After it: changes to rows
  // of both sides of the checkpoint.
  write_file(dir_ / "in.jsonl", joined({
                                    R"({"id":1,"v":"a"})", R"({"id":2,"v":"b"})", R"({"id":3,"v":"c"})",
                                    R"({"id":3,"v":"c"})", R"({"id":4,"v":"d"})", R"({"id":5,"v":"e"})",
                                    R"({"id":1,"v":"a","__row_kind":"delete"})", R"({"id":6,"v":"f"})",
                                    R"({"id":3,"v":"c","__row_kind":"delete"})",
                                    R"({"id":2,"v":"b","__row_kind":"update_before"})",
                                    R"({"id":2,"v":"B","__row_kind":"update_after"})", R"({"id":7,"v":"g"})",
                                    R"({"id":6,"v":"f","__row_kind":"delete"})", R"({"id":8,"v":"h"})",
                                }));
  const std::string whole = dir_ / "whole.jsonl";
  ASSERT_EQ(run(whole, factory_.build(spec(1)).backend, false), std::vector<std::string>{});
  const std::string expected = read_file(whole);
  ASSERT_FALSE(expected.empty());

  const std::string out = dir_ / "out.jsonl";
  auto killed = std::make_shared<testing::KeepingBackend>(factory_.build(spec(1)).backend);
  ASSERT_EQ(run(out, killed, true), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(out));  // a cancelled run publishes nothing

  std::shared_ptr<StateBackend> backend;
  std::optional<Snapshot> snapshot;
  // On disk the factory finds checkpoint 2 through the URI, so the stored files are tested too;
  // for the other kinds the snapshot comes from the wrapper around the first backend.
  if (kind().on_disk) {
    StateBackendSpec s = spec(2);
    s.restore_uri = s.uri;
    s.restore_checkpoint_id = 2;
    BuiltStateBackend built = factory_.build(s);
    backend = built.backend;
    snapshot = built.restore_snapshot;
  } else {
    backend = factory_.build(spec(2)).backend;
    snapshot = killed->kept(2);
  }
  ASSERT_TRUE(snapshot);
  killed.reset();
  ASSERT_EQ(run(out, backend, false, snapshot), std::vector<std::string>{});
  // Compared sorted, since a table rebuilt from keyed state need not list its rows in the order of
  // the uninterrupted run.
  EXPECT_EQ(sorted_lines(read_file(out)), sorted_lines(expected));
}

const BackendKind kKinds[] = {
    {"memory", "memory", false},   {"sharded", "memory+sharded", false}, {"file", "file", true},
    {"changelog", "changelog", false}, {"remote_read", "disagg-shared", false},
};

INSTANTIATE_TEST_SUITE_P(Backends, TableFileSinkRestore,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::Values("file_json_upsert_sink", "changelog_net_sink")),
                         [](const auto& info) {
                           // gtest takes letters, digits and underscores in these names, so a
                           // scheme such as memory+sharded could not be used here.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  (std::string(std::get<1>(info.param)) == "changelog_net_sink" ? "net" : "upsert");
                         });

}  // namespace
}  // namespace rivul
