/*
 * Pins the capability manifest in its two forms, the text for people and the JSON for tools. Each
 * rendering takes build facts and a list of connector declarations; the tests pass either the list
 * held by the process-wide CapabilityRegistry or declarations made by hand, so that one field or
 * one character can be looked at alone. The fixture puts the registry back to the built-in set
 * around each of its tests. A last test, outside the fixture, checks the facts the running binary
 * reports and how one of them follows an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "json/json.h"
#include "connectors/capabilities/builtin_capabilities.h"
#include "support/registry_reset.h"

namespace rivul::connectors {
namespace {

// Forty lowercase hex digits, the same form the last test demands of the real build facts. Both
// expected manifests below spell the value out, so a change here has to be made there too.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// Facts that do not depend on how the test binary was built, so the expected manifests hold for
// each build. Fields not set here, such as tls, wasm and onnx, keep their defaults, which the
// manifests show as no or false.
BuildFacts fixed_facts() {
  BuildFacts f;
  f.version = "0.11.0";
  f.git_sha = kSha;
  f.git_clean = true;
  f.sql = true;
  f.http = true;
  f.allocator = "system";
  f.checkpoint_meta_version = 1;
  return f;
}

class ManifestTest : public ::testing::Test {
 protected:
  // Resets before the test as well as after it: a declaration left by an earlier test in the same
  // process would change the connector count and the body of both manifests.
  void SetUp() override { testing::reset_to_builtins(); }
  void TearDown() override { testing::reset_to_builtins(); }
};

// Compares the whole text at once, so column widths, blank lines, line order and wording are all
// fixed here. A new or changed built-in declaration has to be carried into this text and into the
// JSON of the next test.
TEST_F(ManifestTest, TextOfTheBuiltInConnectors) {
  // The raw string begins right after its opening bracket, so there is no leading newline, and its
  // last newline belongs to the manifest. Connectors stand in name order. The lines depend on the
  // declaration: boundedness, replayable and partition discovery appear for file, generator and
  // parquet, which have the source role, but not for the three pure sinks. The exactly-once needs
  // line appears only for the two connectors that list such options, and a connector with two
  // limitations gets two lines.
  const std::string expected = R"(rivul capability manifest
=========================
This manifest describes THIS BINARY, not the rivul project. A
connector absent here was not compiled in.

version                       0.11.0
built from                    0123456789abcdef0123456789abcdef01234567
sql frontend                  yes
http subsystem                yes
tls                           no
wasm udfs                     no
onnx inference                no
checkpoint metadata version   1
allocator                     system
fault injection compiled in   no
unverified checkpoints        no

connectors (6 declared)
------------------------------

blackhole  (sink, v1)
  delivery            no_durable_restart_guarantee
  checkpointed        no
  transactional       no
  formats             any
  auth                -   tls: no
  backpressure        yes   retries: no
  timeout options     -
  schema evolution    no
  surfaces            sql: yes   c++: yes
  build deps          -
  limitation          output is discarded; present for benchmarking and for draining a branch whose results are not wanted

file  (source+sink, v1)
  delivery            at_least_once
  boundedness         bounded
  replayable          yes (offsets: file_offset)
  partition discovery no
  checkpointed        yes
  transactional       no
  formats             text/lines, int64
  auth                filesystem-permissions   tls: no
  backpressure        yes   retries: no
  timeout options     -
  schema evolution    no
  surfaces            sql: yes   c++: yes
  build deps          -
  limitation          the plain sink appends as it goes, so a restart re-emits post-checkpoint records; use file_2pc for exactly-once output
  limitation          one file per subtask - parallelism > 1 suffixes the path

file_2pc  (sink, v1)
  delivery            exactly_once_two_phase_commit
  checkpointed        yes
  transactional       yes
  formats             text/lines
  auth                filesystem-permissions   tls: no
  backpressure        yes   retries: no
  timeout options     -
  schema evolution    no
  surfaces            sql: yes   c++: yes
  build deps          -
  exactly-once needs  dir|path
  limitation          a staging file for a checkpoint that never completed is left in staging/ for manual cleanup - recovery will not auto-abort it, because a half-written file cannot be told apart from a commit that failed

generator  (source, v1)
  delivery            at_least_once
  boundedness         bounded
  replayable          yes (offsets: file_offset)
  partition discovery no
  checkpointed        yes
  transactional       no
  formats             int64, text/lines
  auth                -   tls: no
  backpressure        yes   retries: no
  timeout options     -
  schema evolution    no
  surfaces            sql: no   c++: yes
  build deps          -
  limitation          a test and benchmark source; the record set is derived from the op params, not read from anywhere

parquet  (source+sink, v1)
  delivery            at_least_once
  boundedness         bounded
  replayable          yes (offsets: file_offset)
  partition discovery yes
  checkpointed        yes
  transactional       no
  formats             parquet
  auth                filesystem-permissions   tls: no
  backpressure        yes   retries: no
  timeout options     -
  schema evolution    yes
  surfaces            sql: yes   c++: yes
  build deps          arrow, parquet
  limitation          offset granularity is the record batch: a restore resumes at the next unread batch
  limitation          use parquet_2pc for checkpoint-tied output

parquet_2pc  (sink, v1)
  delivery            exactly_once_two_phase_commit
  checkpointed        yes
  transactional       yes
  formats             parquet
  auth                filesystem-permissions   tls: no
  backpressure        yes   retries: no
  timeout options     -
  schema evolution    no
  surfaces            sql: yes   c++: yes
  build deps          arrow, parquet
  exactly-once needs  dir|path
  limitation          same staging-file cleanup caveat as file_2pc
)";
  EXPECT_EQ(render_manifest_text(fixed_facts(), CapabilityRegistry::instance().all()), expected);
}

// Unlike the text, the JSON gives each connector the same set of keys and shows empty values as
// they are. The pure sink blackhole, for instance, still carries "boundedness":"either",
// "replayable":false and "max_message_bytes":0, so a reader can look up a key without first
// testing for the role.
TEST_F(ManifestTest, JsonOfTheBuiltInConnectors) {
  // Adjacent literals join with nothing between them, so this is one line with no spaces outside
  // the quoted strings. Some breaks fall inside a limitation; there the space before the break is
  // part of the expected text and must stay. A literal ends at the first closing bracket followed
  // by a quote, which limits where a break can go.
  const std::string expected =
      R"({"schema_version":1,"rivul_version":"0.11.0","build":{"git_sha":"0123456789abcdef0123456789abcdef01234567",)"
      R"("git_clean":true,"sql":true,"http":true,"tls":false,"wasm":false,"onnx":false,"fault_injection":false,)"
      R"("allocator":"system","allows_unverified_checkpoints":false,"checkpoint_meta_version":1},"connectors":[)"
      R"({"name":"blackhole","version":"1","source":false,"sink":true,"build_dependencies":[],)"
      R"("runtime_dependencies":[],"formats":["any"],"boundedness":"either","replayable":false,)"
      R"("offset_model":"none","checkpoint_integrated":false,"delivery_guarantee":"no_durable_restart_guarantee",)"
      R"("transactional":false,"idempotency_key_option":"","schema_evolution":false,"partition_discovery":false,)"
      R"("auth_methods":[],"tls":false,"backpressure":true,"retries":false,"timeout_options":[],)"
      R"("max_message_bytes":0,"available_in_sql":true,"available_in_cpp":true,)"
      R"("required_options_for_exactly_once":[],"limitations":["output is discarded; present for benchmarking )"
      R"(and for draining a branch whose results are not wanted"]},)"
      R"({"name":"file","version":"1","source":true,"sink":true,"build_dependencies":[],)"
      R"("runtime_dependencies":[],"formats":["text/lines","int64"],"boundedness":"bounded","replayable":true,)"
      R"("offset_model":"file_offset","checkpoint_integrated":true,"delivery_guarantee":"at_least_once",)"
      R"("transactional":false,"idempotency_key_option":"","schema_evolution":false,"partition_discovery":false,)"
      R"("auth_methods":["filesystem-permissions"],"tls":false,"backpressure":true,"retries":false,)"
      R"("timeout_options":[],"max_message_bytes":0,"available_in_sql":true,"available_in_cpp":true,)"
      R"("required_options_for_exactly_once":[],"limitations":["the plain sink appends as it goes, so a restart )"
      R"(re-emits post-checkpoint records; use file_2pc for exactly-once output","one file per subtask - )"
      R"(parallelism > 1 suffixes the path"]},)"
      R"({"name":"file_2pc","version":"1","source":false,"sink":true,"build_dependencies":[],)"
      R"("runtime_dependencies":[],"formats":["text/lines"],"boundedness":"either","replayable":false,)"
      R"("offset_model":"none","checkpoint_integrated":true,"delivery_guarantee":"exactly_once_two_phase_commit",)"
      R"("transactional":true,"idempotency_key_option":"","schema_evolution":false,"partition_discovery":false,)"
      R"("auth_methods":["filesystem-permissions"],"tls":false,"backpressure":true,"retries":false,)"
      R"("timeout_options":[],"max_message_bytes":0,"available_in_sql":true,"available_in_cpp":true,)"
      R"("required_options_for_exactly_once":["dir|path"],"limitations":["a staging file for a checkpoint that )"
      R"(never completed is left in staging/ for manual cleanup - recovery will not auto-abort it, because a )"
      R"(half-written file cannot be told apart from a commit that failed"]},)"
      R"({"name":"generator","version":"1","source":true,"sink":false,"build_dependencies":[],)"
      R"("runtime_dependencies":[],"formats":["int64","text/lines"],"boundedness":"bounded","replayable":true,)"
      R"("offset_model":"file_offset","checkpoint_integrated":true,"delivery_guarantee":"at_least_once",)"
      R"("transactional":false,"idempotency_key_option":"","schema_evolution":false,"partition_discovery":false,)"
      R"("auth_methods":[],"tls":false,"backpressure":true,"retries":false,"timeout_options":[],)"
      R"("max_message_bytes":0,"available_in_sql":false,"available_in_cpp":true,)"
      R"("required_options_for_exactly_once":[],"limitations":["a test and benchmark source; the record set is )"
      R"(derived from the op params, not read from anywhere"]},)"
      R"({"name":"parquet","version":"1","source":true,"sink":true,"build_dependencies":["arrow","parquet"],)"
      R"("runtime_dependencies":[],"formats":["parquet"],"boundedness":"bounded","replayable":true,)"
      R"("offset_model":"file_offset","checkpoint_integrated":true,"delivery_guarantee":"at_least_once",)"
      R"("transactional":false,"idempotency_key_option":"","schema_evolution":true,"partition_discovery":true,)"
      R"("auth_methods":["filesystem-permissions"],"tls":false,"backpressure":true,"retries":false,)"
      R"("timeout_options":[],"max_message_bytes":0,"available_in_sql":true,"available_in_cpp":true,)"
      R"("required_options_for_exactly_once":[],"limitations":["offset granularity is the record batch: a )"
      R"(restore resumes at the next unread batch","use parquet_2pc for checkpoint-tied output"]},)"
      R"({"name":"parquet_2pc","version":"1","source":false,"sink":true,"build_dependencies":["arrow","parquet"],)"
      R"("runtime_dependencies":[],"formats":["parquet"],"boundedness":"either","replayable":false,)"
      R"("offset_model":"none","checkpoint_integrated":true,"delivery_guarantee":"exactly_once_two_phase_commit",)"
      R"("transactional":true,"idempotency_key_option":"","schema_evolution":false,"partition_discovery":false,)"
      R"("auth_methods":["filesystem-permissions"],"tls":false,"backpressure":true,"retries":false,)"
      R"("timeout_options":[],"max_message_bytes":0,"available_in_sql":true,"available_in_cpp":true,)"
      R"("required_options_for_exactly_once":["dir|path"],"limitations":["same staging-file cleanup caveat as )"
      R"(file_2pc"]}]})";
  const std::string json = render_manifest_json(fixed_facts(), CapabilityRegistry::instance().all());
  EXPECT_EQ(json, expected);
  // The comparison above fixes the bytes; this shows that the project's own JSON parser accepts
  // them as a document.
  EXPECT_NO_THROW(config::parse(json));
}

// Covers what the built-in declarations never show: flags with a remark behind them, a manifest
// without connectors, a connector with no role, and the optional lines for a key, a size limit and
// a list of several options.
TEST_F(ManifestTest, EmptyListsRolesAndFlagRemarks) {
  BuildFacts facts = fixed_facts();
  // These three values differ from the fixed facts because each of them adds a remark in brackets
  // to its line of the text. A plain yes or no is covered by the first test.
  facts.git_clean = false;
  facts.fault_injection = true;
  facts.allows_unverified_checkpoints = true;
  const std::string none = render_manifest_text(facts, {});
  // The commit stays in full and the remark follows it, so the hash can still be copied from the
  // line when the tree was not clean.
  EXPECT_NE(none.find("built from                    " + kSha + " (tree had uncommitted changes)\n"),
            std::string::npos);
  EXPECT_NE(none.find("fault injection compiled in   yes   (test/debug surface; RIVUL_FAULT_INJECT is live)\n"),
            std::string::npos);
  // The two newlines at the end show that this is the last line of the build section, with a blank
  // line before the connector list.
  EXPECT_NE(none.find("unverified checkpoints        yes   (RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS is set - recovery "
                      "integrity is WEAKENED)\n\n"),
            std::string::npos);
  // An empty list still gets its heading with a count of 0 and a line of its own, so a reader can
  // tell it from output that was cut short.
  EXPECT_TRUE(none.ends_with("connectors (0 declared)\n------------------------------\n"
                             "(none declared in this binary)\n"));
  // The bracket that closes the document directly after the empty array shows that connectors is
  // the last key.
  EXPECT_NE(render_manifest_json(facts, {}).find(R"("connectors":[]})"), std::string::npos);

  // Neither source nor sink is set. The renderer does not refuse such a declaration, though
  // self_check would report it, and the heading then shows a dash in place of the role.
  ConnectorCapabilities odd;
  odd.name = "odd";
  odd.version = "3";
  odd.idempotency_key_option = "row_key";
  odd.max_message_bytes = 1024;
  // Two entries, the second holding two alternatives. The text joins entries with a comma and
  // leaves the bar inside an entry alone, which gives "a, b|c".
  odd.required_options_for_exactly_once = {"a", "b|c"};
  const std::string text = render_manifest_text(facts, {odd});
  EXPECT_NE(text.find("\nodd  (-, v3)\n  delivery            no_durable_restart_guarantee\n  checkpointed        no\n"),
            std::string::npos);
  // The search covers the whole text, which works because the build section does not contain the
  // word either.
  EXPECT_EQ(text.find("boundedness"), std::string::npos);  // no source lines without the source role
  // Each optional line is searched for together with the line after it, which fixes its place: the
  // key comes directly before formats, and the size limit directly before schema evolution. The
  // empty formats list prints as a dash here and as [] in the JSON.
  EXPECT_NE(text.find("  idempotency key     row_key (required)\n  formats             -\n"), std::string::npos);
  EXPECT_NE(text.find("  max message bytes   1024\n  schema evolution    no\n"), std::string::npos);
  EXPECT_NE(text.find("  exactly-once needs  a, b|c\n"), std::string::npos);
  const std::string json = render_manifest_json(facts, {odd});
  EXPECT_NE(json.find(R"("formats":[],)"), std::string::npos);
  EXPECT_NE(json.find(R"("idempotency_key_option":"row_key",)"), std::string::npos);
  EXPECT_NE(json.find(R"("max_message_bytes":1024,)"), std::string::npos);
}

// The two forms treat special characters differently. JSON has to escape them to stay valid, while
// the text passes them on unchanged, even where a newline splits a limitation over two lines.
TEST_F(ManifestTest, JsonEscapesEveryControlCharacterAndTextKeepsItsBytes) {
  ConnectorCapabilities c;
  // The pieces are joined at run time because a hex escape in C++ takes as many hex digits as
  // follow it: "\x01b" in one literal would be the single character 0x1b, and "\x08c" would be
  // read as 0x8c. The last two bytes are the UTF-8 form of one accented letter.
  c.name = std::string("a\x01") + "b\x08" + "c\x7f" + "\xc3\xa9";
  c.sink = true;
  c.limitations = {"say \"no\"\nthen\ttab\\"};
  const std::string json = render_manifest_json(fixed_facts(), {c});
  EXPECT_NE(json.find(R"("name":"a\u0001b\bc)" "\x7f\xc3\xa9\""), std::string::npos) << json;
  EXPECT_NE(json.find(R"("limitations":["say \"no\"\nthen\ttab\\"])"), std::string::npos) << json;
  // Reading the name back must give the same eight bytes, which shows that the escapes lose
  // nothing.
  EXPECT_EQ(config::parse(json).at("connectors").get<config::JsonValue::Array>()[0].string_or("name", ""), c.name);

  const std::string text = render_manifest_text(fixed_facts(), {c});
  EXPECT_NE(text.find("  limitation          say \"no\"\nthen\ttab\\\n"), std::string::npos);
}

// Needs no fixture, as it does not touch the registry. The environment variable is shared by the
// whole process, so it is cleared before the first check, whatever the caller's shell had set, and
// again at the end.
TEST(CurrentBuildFactsTest, FixedFactsAndTheUnverifiedCheckpointSwitch) {
  ::unsetenv("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS");
  const BuildFacts f = current_build_facts();
  EXPECT_EQ(f.version, "0.11.0");
  // An assertion rather than an expectation: the digit check below says little about a string of
  // another length, and an empty one would pass it.
  ASSERT_EQ(f.git_sha.size(), 40u);
  EXPECT_EQ(f.git_sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(f.git_clean && f.http);
  EXPECT_FALSE(f.tls || f.wasm || f.onnx || f.fault_injection || f.allows_unverified_checkpoints);
  EXPECT_EQ(f.allocator, "system");
  EXPECT_EQ(f.checkpoint_meta_version, 1u);

  // The switch is off for an empty value, "0" and "false", and on for the other values tried. The
  // comparison respects case, so "FALSE" turns it on.
  const struct {
    const char* value;
    bool allows;
  } cases[] = {{"", false}, {"0", false}, {"false", false}, {"1", true}, {"yes", true}, {"FALSE", true}};
  for (const auto& c : cases) {
    ::setenv("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", c.value, 1);
    // The facts are read again after each setenv. A result kept from the first call, made with the
    // variable unset, would fail at the case "1".
    EXPECT_EQ(current_build_facts().allows_unverified_checkpoints, c.allows) << '"' << c.value << '"';
  }
  ::unsetenv("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS");
}

}  // namespace
}  // namespace rivul::connectors
