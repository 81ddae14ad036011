// The HA directory of a coordinator: a submitted job's manifest and plugin
// files, the TERMINAL marker and history record its completion leaves, the
// reload of the history by the next coordinator, and the field readers the
// records are read back with.

#include "coordinator/ha_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cluster/content_hash.h"
#include "cluster/operator_registry.h"
#include "common/control_peer.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "ha/coordination_store.h"
#include "coordinator/coordinator.h"
#include "plugin/plugin_cache.h"
#include "support/operator_spec.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;
using testing::op;
namespace fs = std::filesystem;

// Checks the records from both sides. Some tests drive a real coordinator with a scripted worker
// on loopback, others call the persist functions directly, and both then read the files back from
// disk or through the field readers. Expected texts are mostly spelled out byte for byte, so a
// change of key order, spacing or escaping shows up here. Each test that touches disk has its own
// temporary directory, so no state passes between tests. Inside a test the order matters: later
// steps overwrite, retire or fence what earlier ones wrote.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps only the permission bits; the file type is masked off. The zeroed struct makes a failed
// stat return 0 after recording the failure, and EXPECT is used because ASSERT cannot return from
// a non-void function.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Without the store's own lock files.
std::set<std::string> names_in(const fs::path& dir) {
  // A sorted set, so comparisons do not depend on the order the directory is read in.
  // Subdirectories are listed by name but not entered.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() != ".wlock") names.insert(e.path().filename().string());
  return names;
}

// Leaves content_hash as it is, so a test that expects a file name has to derive it from the bytes
// through hash_of.
PluginBinary plugin(std::string name, std::string_view bytes) {
  PluginBinary p;
  p.name = std::move(name);
  for (const char c : bytes) p.bytes.push_back(static_cast<std::byte>(c));
  return p;
}

// Hashes the bytes and ignores the content_hash field, which lets a test declare a wrong hash and
// still know the right file name.
std::string hash_of(const PluginBinary& p) { return fnv1a_64_hex(std::span<const std::byte>(p.bytes)); }

SubtaskFinishedMsg finished(std::uint64_t job, const std::string& role, std::uint32_t index, std::string error = {}) {
  SubtaskFinishedMsg msg;
  msg.job_id = job;
  msg.worker_id = "w";
  msg.role = role;
  msg.subtask_index = index;
  // Must be read before the move on the next line, after which the string's content is
  // unspecified.
  msg.had_error = !error.empty();
  msg.error = std::move(error);
  return msg;
}

// A submitted job with two plugins writes its manifest (one line, keys in
// order, the graph's awkward bytes escaped) and the plugin files; when it
// fails, only TERMINAL stays and its history record is written. Files 0600,
// directories 0700.
TEST(HaRecordsTest, SubmissionWritesTheManifestAndCompletionRetiresIt) {
  testing::TempDir dir;
  const fs::path ha = dir.path() / "ha";
  Coordinator::Config config;
  config.heartbeat_timeout = 60s;  // the scripted worker sends no heartbeats
  Coordinator coordinator(config);
  coordinator.set_ha_dir(ha.string());
  // Setting the directory is enough to lay it out: neither start nor a submission has happened
  // yet.
  EXPECT_EQ(names_in(ha), (std::set<std::string>{"epoch", "history", "jobs"}));
  EXPECT_EQ(mode_of(ha / "epoch"), 0600u);
  EXPECT_EQ(mode_of(ha / "jobs"), 0700u);
  const std::uint16_t port = coordinator.start(0);

  ControlPeer w(port);
  RegisterMsg reg = testing::make_register("w", "");
  reg.data_host = "127.0.0.1";
  reg.slots = 2;
  ASSERT_TRUE(w.send(MessageKind::Register, reg));
  ASSERT_TRUE(w.expect(MessageKind::RegisterAck, decode_register_ack));

  OperatorRegistry operators;
  operators.register_source("src", {"int64", nullptr});
  operators.register_sink("sink", {"int64", nullptr});
  JobGraphSpec graph;
  graph.name = "manifested";
  graph.ops = {op("source", "src", {}), op("k", "sink", {"source"})};
  // Bytes the manifest's JSON must escape, in a parameter: names may hold none.
  graph.ops[0].params["text"] = std::string("quote\" backslash\\ tab\t lf\n one\x01 end");
  const std::vector<PluginBinary> plugins = {plugin("first.so", "AAAA"), plugin("second.so", "BBBB")};
  const std::uint64_t job = coordinator.submit_job(graph, operators, plugins, CheckpointConfig{});
  const auto deploy = w.expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);

  const fs::path job_dir = ha / "jobs" / std::to_string(job);
  // Read without polling: the manifest has to be on disk by the time submit_job has returned and
  // the worker holds its Deploy.
  const std::string manifest = slurp(job_dir / "manifest.json");
  const std::string graph_json = graph.to_json();
  // The graph is JSON stored as a JSON string, so its own quotes are escaped again by js_quote.
  // Plugins keep the order they were submitted in, and the epoch is 1 because this is the first
  // coordinator on a fresh directory.
  EXPECT_EQ(manifest, "{\"graph_json\":" + js_quote(graph_json) +
                          ",\"checkpoint_dir\":\"\",\"state_backend_uri\":\"\",\"interval_ms\":0,"
                          "\"restore_from_dir\":\"\",\"requires_commit_confirmation\":false,"
                          "\"restore_from_checkpoint_id\":0,\"max_restarts_on_worker_loss\":4294967295,"
                          "\"plugins\":[{\"name\":\"first.so\",\"content_hash\":\"" +
                          hash_of(plugins[0]) + "\"},{\"name\":\"second.so\",\"content_hash\":\"" +
                          hash_of(plugins[1]) + "\"}],\"coordinator_epoch\":1}");
  EXPECT_EQ(manifest.find('\n'), std::string::npos);
  EXPECT_NE(manifest.find("\\u0001"), std::string::npos);
  // Reading the field takes off exactly one level of escaping and gives back the text that to_json
  // produced.
  EXPECT_EQ(read_string_field(manifest, "graph_json"), graph_json);
  // The limit of -1 is stored as its unsigned 32-bit value, 4294967295. A reader has to narrow it
  // to int32 to get -1 back; as a plain uint64 it would look like a huge limit.
  EXPECT_EQ(static_cast<std::int32_t>(read_uint_field(manifest, "max_restarts_on_worker_loss")), -1);
  EXPECT_EQ(slurp(job_dir / ("plugin-" + hash_of(plugins[0]) + ".so")), "AAAA");
  EXPECT_EQ(slurp(job_dir / ("plugin-" + hash_of(plugins[1]) + ".so")), "BBBB");
  EXPECT_EQ(mode_of(job_dir / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(job_dir / ("plugin-" + hash_of(plugins[0]) + ".so")), 0600u);
  EXPECT_EQ(mode_of(job_dir), 0700u);

  // Only subtask index 0 reports an error; any other index ends without one, and the job must
  // still be recorded as failed.
  for (const auto& task : deploy->tasks)
    ASSERT_TRUE(w.send(MessageKind::SubtaskFinished,
                       finished(job, task.role, task.subtask_idx, task.subtask_idx == 0 ? "boom" : "")));
  ASSERT_TRUE(coordinator.await_job_completion(job, 10s));
  const fs::path history = ha / "history" / (std::to_string(job) + ".json");
  // The job's completion can be seen before its files are, so both are polled for.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(job_dir / "TERMINAL") && fs::exists(history); }, 10s));
  // A separate wait, because TERMINAL may already exist while the manifest and plugins are still
  // being removed.
  ASSERT_TRUE(testing::wait_until([&] { return names_in(job_dir).size() == 1; }, 10s)) << "the other files go";
  EXPECT_EQ(names_in(job_dir), std::set<std::string>{"TERMINAL"});
  EXPECT_EQ(slurp(job_dir / "TERMINAL"), "{\"status\":\"failed\"}");
  const std::string record = slurp(history);
  EXPECT_EQ(mode_of(history), 0600u);
  const auto kept = coordinator.job_history(job);
  ASSERT_TRUE(kept);
  // The file must equal the body built from the record in memory, so the history on disk and the
  // one served by job_history cannot drift apart.
  EXPECT_EQ(record, history_record_body(*kept, 1));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(record.rfind("{\"job_id\":" + std::to_string(job) + ",\"status\":\"failed\",\"errors\":[\"", 0), 0u)
      << record;
  EXPECT_NE(record.find(",\"coordinator_epoch\":1}"), std::string::npos) << record;

  // A job whose manifest a coordinator of a newer epoch rewrote is not
  // retired by this one when it ends here.
  ASSERT_TRUE(w.expect(MessageKind::CancelJob, decode_cancel_job)) << "the failure cancels job 1's subtasks";
  const std::uint64_t taken = coordinator.submit_job(graph, operators, {}, CheckpointConfig{});
  const auto second = w.expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(second);
  // Plays a later coordinator that took over while the job still runs here: epoch 7 against this
  // coordinator's 1.
  JobManifestInput newer;
  newer.graph_json = graph_json;
  newer.epoch = 7;
  persist_job_manifest_(ha.string(), taken, newer);
  for (const auto& task : second->tasks)
    ASSERT_TRUE(w.send(MessageKind::SubtaskFinished, finished(taken, task.role, task.subtask_idx, "boom")));
  ASSERT_TRUE(coordinator.await_job_completion(taken, 10s));
  const fs::path taken_dir = ha / "jobs" / std::to_string(taken);
  // The history record is still written. Only the job's directory holds a record of a newer epoch,
  // so only its retirement is refused.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(ha / "history" / (std::to_string(taken) + ".json")); }, 10s));
  // That something does not happen cannot be polled for, so the coordinator is stopped before the
  // directory is read.
  coordinator.stop();
  EXPECT_EQ(names_in(taken_dir), std::set<std::string>{"manifest.json"}) << "no TERMINAL, nothing removed";
  EXPECT_EQ(metadata_epoch_in_body(slurp(taken_dir / "manifest.json")), 7u);
}

// A plugin file is named by its bytes' hash and never rewritten; a manifest
// without a run floor has no such key, one with it lists it; a retired job
// keeps no manifest written late.
TEST(HaRecordsTest, PluginFilesAreWrittenOnceAndTheRunFloorOnlyWhenSet) {
  testing::TempDir dir;
  const std::string ha = dir.path().string();
  std::vector<PluginBinary> plugins = {plugin("p.so", "bytes")};
  plugins[0].content_hash = "not-a-hash/../x";  // a declared hash names nothing
  JobManifestInput in;
  // The input holds a pointer to the vector, which therefore has to outlive every persist call
  // made with it.
  in.plugins = &plugins;
  persist_job_manifest_(ha, 9, in);
  const fs::path file = dir.path() / "jobs" / "9" / ("plugin-" + hash_of(plugins[0]) + ".so");
  ASSERT_EQ(slurp(file), "bytes");
  // Different bytes are planted under the same name, since rewriting identical ones would go
  // unnoticed. The temporary stream closes at the end of the statement, so "kept" is on disk
  // before the next persist.
  std::ofstream(file, std::ios::trunc) << "kept";
  in.checkpoint.run_checkpoint_floor = 41;
  persist_job_manifest_(ha, 9, in);
  EXPECT_EQ(slurp(file), "kept");
  // The manifest and one plugin file: persisting the same job again adds no second copy.
  EXPECT_EQ(names_in(dir.path() / "jobs" / "9").size(), 2u);
  const std::string manifest = slurp(dir.path() / "jobs" / "9" / "manifest.json");
  EXPECT_NE(manifest.find(",\"restore_from_checkpoint_id\":0,\"run_checkpoint_floor\":41,"), std::string::npos);
  EXPECT_EQ(job_manifest_body(JobManifestInput{}).find("run_checkpoint_floor"), std::string::npos);

  // A manifest that lands after the job was retired goes again.
  make_coordination_store(ha)->put("jobs/9/TERMINAL", terminal_marker_body("ok"));
  // The plugin files go along with the late manifest, although this call passes them again.
  persist_job_manifest_(ha, 9, in);
  EXPECT_EQ(names_in(dir.path() / "jobs" / "9"), std::set<std::string>{"TERMINAL"});

  persist_job_manifest_("", 10, in);  // no HA directory: nothing
  EXPECT_FALSE(fs::exists(dir.path() / "jobs" / "10"));
}

// A rescaled job's manifest names where its operators' state lies: its
// layout after the last rescale and the one before, up to the checkpoint the
// rescale came after. Any byte may be in an operator id; a layout that does
// not parse is refused.
TEST(HaRecordsTest, TheLayoutsOfARescaledJobAreReadBackForTheCheckpointRestored) {
  // The id contains the layout's own separators, comma, colon and semicolon, so only its length
  // prefix can tell where it ends. The explicit 12 is the byte count that the prefix must show.
  const std::string odd = std::string("a,b:c;d\"e\\f\n", 12);
  JobManifestInput in;
  in.layout = {{"src", {0, 2}}, {"scale", {10, 4}}, {odd, {4, 3}}};
  in.pre_rescale_layout = {{"src", {0, 2}}, {"scale", {2, 2}}, {odd, {4, 3}}};
  in.pre_rescale_checkpoint = 7;
  in.epoch = 3;
  const std::string body = job_manifest_body(in);
  // Entries are "number,number,id length:id;" and come out sorted by id, not in the order given
  // above: the odd id starts with 'a', then scale (5 bytes), then src (3 bytes).
  EXPECT_NE(body.find("],\"subtask_layout\":" + js_quote("4,3,12:" + odd + ";10,4,5:scale;0,2,3:src;") + ","),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(",\"pre_rescale_checkpoint\":7,\"coordinator_epoch\":3}"), std::string::npos) << body;
  EXPECT_EQ(metadata_epoch_in_body(body), 3u);
  struct Case {
    std::uint64_t checkpoint;
    std::optional<SubtaskLayout> layout;
  };
  // The bound is inclusive: checkpoint 7 still uses the layout from before the rescale, 8 the
  // current one. Checkpoint 0 also gets the current layout, although it is below 7.
  for (const Case& c : {Case{8, in.layout}, Case{7, in.pre_rescale_layout}, Case{2, in.pre_rescale_layout},
                        Case{0, in.layout}}) {
    SCOPED_TRACE(c.checkpoint);
    EXPECT_EQ(manifest_layout_at(body, c.checkpoint), c.layout);
  }
  // Without an earlier layout even checkpoint 2, below the bound of 7, falls back to the current
  // one.
  JobManifestInput after_one = in;
  after_one.pre_rescale_layout.clear();
  EXPECT_EQ(manifest_layout_at(job_manifest_body(after_one), 2), in.layout);
  EXPECT_EQ(job_manifest_body(JobManifestInput{}).find("layout"), std::string::npos);
  // A manifest with no layout gives nullopt, unlike a malformed layout, which throws below.
  EXPECT_EQ(manifest_layout_at(job_manifest_body(JobManifestInput{}), 5), std::nullopt);

  // In order: missing fields, a length that swallows the final semicolon, a zero second number, a
  // non-number, no closing semicolon, a duplicate id, and a length running past the end.
  for (const char* text : {"1,2", "1,2,3:ab;", "1,0,1:a;", "x,2,1:a;", "1,2,1:a", "1,2,1:a;1,2,1:a;", "1,2,9:a;"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_subtask_layout(text), std::nullopt);
    EXPECT_THROW(manifest_layout_at("{\"subtask_layout\":" + js_quote(text) + "}", 5), std::runtime_error);
  }
  // Empty text is a valid layout with no entries, not a parse failure.
  EXPECT_EQ(parse_subtask_layout(""), SubtaskLayout{});
}

// 200 stored records: the next coordinator keeps the newest 128 by
// completion second and job id, ascending; other files and records without
// a job id are ignored; errors come back unescaped.
TEST(HaRecordsTest, ANewCoordinatorReloadsTheNewest128HistoryRecords) {
  testing::TempDir dir;
  const std::string ha = dir.path().string();
  for (std::uint64_t id = 1; id <= 200; ++id) {
    CompletedJobRecord r;
    r.job_id = id;
    r.status = id % 2 ? "ok" : "failed";
    // Jobs 100 to 200 complete in pairs (100, 101 and 102 share one second).
    r.completed_at_unix_seconds = 1000 + (id > 100 ? 100 + (id - 101) / 2 : id);
    // By the formula above, jobs 100, 101 and 102 complete at 1100, job 103 at 1101, and jobs 199
    // and 200 both at 1149, so some neighbours can be ordered only by id.
    r.duration_ms = id * 10;
    r.restart_attempts = 3;
    r.latest_completed_checkpoint_id = id + 7;
    if (id == 200) r.errors = {"say \"hi\"", "back\\slash", "tab\there"};
    persist_history_record_(ha, r, 5);
  }
  const auto store = make_coordination_store(ha);
  // All three decoys carry a completion second far above the real ones. If one were accepted, it
  // would sort last and push a real record out of the 128.
  store->put("history/notes.txt", "{\"job_id\":999,\"completed_at_unix_seconds\":99999}");
  store->put("history/zero.json", "{\"job_id\":0,\"completed_at_unix_seconds\":99999}");
  store->put("history/none.json", "{\"completed_at_unix_seconds\":99999}");

  Coordinator::Config config;
  Coordinator coordinator(config);
  coordinator.set_ha_dir(ha);
  const std::vector<CompletedJobRecord> history = coordinator.job_history();
  ASSERT_EQ(history.size(), Coordinator::kRetainedFinishedJobs);
  // Pairs compare the second first and the job id next, which is the order the history must have.
  std::vector<std::pair<std::int64_t, std::uint64_t>> order;
  for (const auto& r : history) order.emplace_back(static_cast<std::int64_t>(r.completed_at_unix_seconds), r.job_id);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(history.back().job_id, 200u);
  EXPECT_EQ(history[history.size() - 2].job_id, 199u) << "equal seconds: by job id";
  // Of 200 records the oldest 72 are dropped, leaving 73 to 200; index 28 is therefore job 73 + 28
  // = 101.
  EXPECT_EQ(history.front().job_id, 73u);
  EXPECT_EQ(history[28].job_id, 101u) << "100, 101 and 102 share a second";
  const auto job_200 = coordinator.job_history(200);
  ASSERT_TRUE(job_200);
  EXPECT_EQ(job_200->status, "failed");
  EXPECT_EQ(job_200->errors, (std::vector<std::string>{"say \"hi\"", "back\\slash", "tab\there"}));
  EXPECT_EQ(job_200->duration_ms, 2000u);
  EXPECT_EQ(job_200->restart_attempts, 3u);
  EXPECT_EQ(job_200->latest_completed_checkpoint_id, 207u);
  EXPECT_FALSE(coordinator.job_history(72)) << "older than the 128 kept";
  EXPECT_TRUE(coordinator.job_history(73));
  EXPECT_FALSE(coordinator.job_history(999));
}

// Coordinators taking one HA directory at once each claim their own epoch,
// above every one before; a record written at a newer epoch refuses an
// older writer.
TEST(HaRecordsTest, EachCoordinatorTakesItsOwnEpochAndOlderOnesAreFenced) {
  testing::TempDir dir;
  const std::string ha = dir.path().string();
  Coordinator first{Coordinator::Config{}};
  first.set_ha_dir(ha);
  // An absent record would read as epoch 0 and fail the comparison instead of dereferencing an
  // empty optional.
  EXPECT_EQ(metadata_epoch_in_body(make_coordination_store(ha)->get("epoch").value_or("")), 1u);

  constexpr int kClaims = 8;
  // Sized up front so that each thread writes its own element without a lock; the elements are
  // read only after the joins.
  std::vector<std::uint64_t> claimed(kClaims);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaims; ++i)
      threads.emplace_back([&, i] { claimed[i] = claim_coordinator_epoch(*make_coordination_store(ha)); });
    for (auto& t : threads) t.join();
  }
  std::sort(claimed.begin(), claimed.end());
  // Epoch 1 is taken, so eight claims must yield exactly 2 to 9: a duplicate or a skipped number
  // fails here, whichever thread got which.
  for (int i = 0; i < kClaims; ++i) EXPECT_EQ(claimed[i], static_cast<std::uint64_t>(i + 2));

  JobManifestInput newer;
  newer.graph_json = "newer";
  newer.epoch = 9;
  persist_job_manifest_(ha, 4, newer);
  JobManifestInput deposed;
  deposed.graph_json = "deposed";
  deposed.epoch = 1;
  // The refused write returns without throwing and leaves the stored manifest as it was.
  persist_job_manifest_(ha, 4, deposed);
  EXPECT_EQ(read_string_field(slurp(dir.path() / "jobs" / "4" / "manifest.json"), "graph_json"), "newer");
  CompletedJobRecord record;
  record.job_id = 4;
  record.status = "ok";
  persist_history_record_(ha, record, 9);
  // The same record with another status, so the value read back tells which of the two writes
  // stayed.
  record.status = "failed";
  persist_history_record_(ha, record, 1);
  EXPECT_EQ(read_string_field(slurp(dir.path() / "history" / "4.json"), "status"), "ok");
}

TEST(HaRecordsTest, FieldReaders) {
  struct UintCase {
    const char* body;
    const char* field;
    std::uint64_t want;
  };
  // A missing, quoted, malformed or overflowing number reads as 0, so a caller cannot tell these
  // from a stored 0. A space after the colon is accepted, and -1 wraps to the largest uint64.
  const UintCase uints[] = {
      {"{\"a\":12,\"b\":3}", "a", 12},
      {"{\"a\": 12}", "a", 12},
      {"{\"a\":\"12\"}", "a", 0},
      {"{\"a\":x12}", "a", 0},
      {"{\"b\":12}", "a", 0},
      {"{\"a\":", "a", 0},
      {"{\"a\":99999999999999999999}", "a", 0},
      {"{\"a\":-1}", "a", 18446744073709551615u},
      {"{\"a\":4294967295}", "a", 4294967295u},
  };
  for (const auto& c : uints) EXPECT_EQ(read_uint_field(c.body, c.field), c.want) << c.body;

  struct StringCase {
    std::string body;
    std::string want;
  };
  const StringCase strings[] = {
      {"{\"s\":\"plain\",\"t\":\"x\"}", "plain"},
      {"{\"s\":\"q\\\"b\\\\s\\/n\\nr\\rt\\t\"}", "q\"b\\s/n\nr\rt\t"},
      {"{\"s\":\"\\u00e9\\u20ac\"}", "\xE9\xAC"},
      {"{\"s\":\"\\u0001x\"}", std::string("\x01x")},
      {"{\"s\":\"\\uzzzzx\"}", "x"},
      {"{\"s\":\"ab\\u00", "ab" "u00"},
      {"{\"s\":\"cut off", "cut off"},
      {"{\"s\":\"end\\", "end\\"},
      {"{\"s\":12}", ""},
      {"{}", ""},
  };
  for (const auto& c : strings) EXPECT_EQ(read_string_field(c.body, "s"), c.want) << c.body;

  EXPECT_EQ(metadata_epoch_in_body("{\"x\":1,\"coordinator_epoch\":17}"), 17u);
  // A body without an epoch, like a missing file below, counts as 0, lower than the first epoch a
  // coordinator claims, which is 1.
  EXPECT_EQ(metadata_epoch_in_body("{\"x\":1}"), 0u);
  testing::TempDir dir;
  std::ofstream(dir.path() / "m.json") << "{\"coordinator_epoch\":8}";
  EXPECT_EQ(metadata_stored_epoch((dir.path() / "m.json").string()), 8u);
  EXPECT_EQ(metadata_stored_epoch((dir.path() / "missing").string()), 0u);

  CheckpointConfig set;
  set.state_backend_uri = "file:///mine";
  apply_default_state_backend(set, "memory://");
  EXPECT_EQ(set.state_backend_uri, "file:///mine");
  CheckpointConfig unset;
  // An empty default leaves the setting empty, so the next call can still fill it in.
  apply_default_state_backend(unset, "");
  EXPECT_EQ(unset.state_backend_uri, "");
  apply_default_state_backend(unset, "memory://");
  EXPECT_EQ(unset.state_backend_uri, "memory://");

  struct PinCase {
    const char* uri;
    const char* checkpoint_dir;
    const char* want;
  };
  const PinCase pins[] = {
      {"", "/ckpt", "/ckpt"},
      {"", "", "memory://"},
      {"file:///state", "/ckpt", "file:///state"},
  };
  for (const auto& c : pins) {
    CheckpointConfig recovered;
    recovered.state_backend_uri = c.uri;
    recovered.checkpoint_dir = c.checkpoint_dir;
    pin_recovered_state_backend(recovered);
    EXPECT_EQ(recovered.state_backend_uri, c.want) << c.uri << " " << c.checkpoint_dir;
  }
}

}  // namespace
}  // namespace rivul::cluster
