/*
 * Checks how the delivery guarantee of a job is worked out and when a submission is refused.
 * pipeline_facts_from_graph reduces a job graph and a checkpoint configuration to plain facts,
 * analyse_pipeline turns facts into a report with a level, a limiting factor, reasons, warnings
 * and rejections, and check_delivery_guarantee goes the whole way and returns an empty string or a
 * refusal. Some tests start from a graph, others build the facts directly to isolate one rule.
 * Connector declarations come from the process-wide registry, so the fixture sets it up anew for
 * each test.
 */
#include "connectors/delivery_guarantee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/checkpoint_config.h"
#include "cluster/job_graph.h"
#include "cluster/pipeline_facts.h"
#include "json/json.h"
#include "support/registry_reset.h"

namespace rivul::connectors {
namespace {

using cluster::CheckpointConfig;
using cluster::JobGraphSpec;
using cluster::OperatorSpec;
using G = DeliveryGuarantee;
using L = EndToEndGuarantee;
using Strings = std::vector<std::string>;

// Inputs name upstream operators by id. An id may carry a suffix for one branch, as in "split.0",
// or for a side output, as in "tagger::late".
OperatorSpec op(std::string id, std::string type, Strings inputs = {}, std::map<std::string, std::string> params = {}) {
  OperatorSpec o;
  o.id = std::move(id);
  o.type = std::move(type);
  o.inputs = std::move(inputs);
  o.params = std::move(params);
  return o;
}

JobGraphSpec graph(std::vector<OperatorSpec> ops) {
  JobGraphSpec g;
  g.ops = std::move(ops);
  return g;
}

// Checkpointing needs both the directory and an interval above zero. The state backend address is
// left at its default, in which case the directory also makes the state durable.
CheckpointConfig durable() {
  CheckpointConfig c;
  c.checkpoint_dir = "/ck";
  c.interval_ms = 1000;
  return c;
}

// Declares a connector with one role. The offset model follows from replayable, and an idempotent
// sink gets a key option, because self_check would otherwise report the declaration as
// inconsistent.
void declare(std::string name, bool source, G guarantee, bool replayable = false, bool integrated = true) {
  ConnectorCapabilities c;
  c.name = std::move(name);
  c.source = source;
  c.sink = !source;
  c.delivery_guarantee = guarantee;
  c.replayable = replayable;
  c.offset_model = replayable ? OffsetModel::log_offset : OffsetModel::none;
  c.checkpoint_integrated = integrated;
  if (guarantee == G::effectively_once_idempotent) c.idempotency_key_option = "key";
  CapabilityRegistry::instance().declare(std::move(c));
}

// Builds by hand the entry that a graph would yield. The connector name is looked up in the
// registry at this moment, so the declaration must already be there: "alo_sink" gives "alo"
// because the fixture declared it, while "gone_sink" gives an empty name and is marked undeclared.
PipelineConnector connector(std::string op_type, bool source, Strings options = {}) {
  PipelineConnector c;
  c.op_type = op_type;
  c.connector = cluster::connector_name_for_op_type(op_type);
  c.undeclared = c.connector.empty();
  c.is_source = source;
  c.supplied_options = std::move(options);
  return c;
}

// The favourable starting point: checkpointing on, determinism declared, and durable state unless
// the caller says otherwise. Each test then worsens one thing, so a lower level or a warning can
// be traced to that change.
PipelineFacts facts(std::vector<PipelineConnector> connectors, bool durable_state = true) {
  PipelineFacts f;
  f.connectors = std::move(connectors);
  f.checkpointing_enabled = true;
  f.durable_state = durable_state;
  f.determinism_declared = true;
  return f;
}

class GuaranteeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_to_builtins();
    declare("kafka", true, G::at_least_once, true, false);  // replays, but not tied to checkpoints
    // Together with the built-in two-phase-commit sinks, these four give one sink for each
    // strength above zero, so tests can mix weak and strong outputs.
    declare("amo", false, G::at_most_once);
    declare("alo", false, G::at_least_once);
    declare("idem", false, G::effectively_once_idempotent);
    declare("atomic", false, G::exactly_once_atomic_publish);
  }
  void TearDown() override { testing::reset_to_builtins(); }
};

TEST_F(GuaranteeTest, AKindIsCoveredByTheDeclarationOfItsConnector) {
  // The name of an operator type is matched to the most specific declaration. "file_2pc_sink_row"
  // must give file_2pc although it also begins with file, since the plain connector promises less.
  // A type that fits no declaration gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file_2pc_sink_row", "file_2pc"},
      {"file_json_sink", "file"},
      {"parquet_row_sink", "parquet"},
      // The exactly-once kind of SQL rows names its record type first.
      {"parquet_row_2pc_sink", "parquet_2pc"},
      {"parquet_row_source", "parquet"},
      {"frobnicate", ""},
  };
  for (const auto& [kind, declared] : cases) EXPECT_EQ(cluster::connector_name_for_op_type(kind), declared) << kind;
}

TEST_F(GuaranteeTest, FactsOfAGraph) {
  // One graph with many cases at once: a source, a splitter, a side output, a sink without a
  // declaration, and four different requests for a guarantee. The order of the operators matters,
  // because connectors, notes and undeclared operators are all reported in that order.
  auto g = graph({op("src", "generator_source", {}, {{"determinism", "deterministic"}}),
                  op("split", "split_row", {"src"}, {{"determinism", "deterministic"}}),
                  op("left", "map_row", {"split.0"}, {{"determinism", "nondeterministic:clock"}}),
                  op("tagger", "map_row", {"split.1"}, {{"determinism", "nondeterministic"}}),
                  op("late", "file_2pc_sink", {"tagger::late"}, {{"commit_group", "g"}, {"path", "/o"}}),
                  op("out", "mystery_sink", {"left"}),
                  op("lonely", "parquet_source", {}, {{"delivery_guarantee", "at_least_once"}}),
                  op("req", "alo_sink", {"lonely"}, {{"delivery_guarantee", "exactly_once"}}),
                  op("req2", "alo_sink", {"lonely"}, {{"delivery_guarantee", "exactly_once_atomic_publish"}}),
                  op("bad", "alo_sink", {"lonely"}, {{"delivery_guarantee", "EXACTLY_ONCE"}})});
  const PipelineFacts f = cluster::pipeline_facts_from_graph(g, durable());

  Strings kinds;
  for (const auto& c : f.connectors) {
    kinds.push_back((c.is_source ? "source " : "sink ") + c.op_type + "=" + c.connector);
  }
  // split and tagger are consumed through a numbered branch and a side output.
  EXPECT_EQ(kinds, (Strings{"source generator_source=generator", "sink file_2pc_sink=file_2pc",
                            "sink mystery_sink=", "source parquet_source=parquet", "sink alo_sink=alo",
                            "sink alo_sink=alo", "sink alo_sink=alo"}));
  // Only the names of the options are kept, not their values, which is enough to tell whether a
  // required option was supplied.
  EXPECT_EQ(f.connectors[1].supplied_options, (Strings{"commit_group", "path"}));
  EXPECT_EQ(f.connectors[1].commit_group, "g");
  EXPECT_TRUE(f.connectors[2].undeclared);
  // The requests are at_least_once, exactly_once, exactly_once_atomic_publish and EXACTLY_ONCE.
  // The second is the short spelling of two-phase commit and outranks the first; the third ranks
  // equal, so it does not replace it; the last is not a known spelling and does not count.
  EXPECT_EQ(f.requested_guarantee, G::exactly_once_two_phase_commit);  // strongest, first of equals
  EXPECT_TRUE(f.checkpointing_enabled && f.durable_state);
  EXPECT_TRUE(f.nondeterministic_code);
  EXPECT_FALSE(f.external_calls);
  // Text after the colon becomes the reason in the note. Without a colon the operator is still
  // reported, just with no reason.
  EXPECT_EQ(f.nondeterminism_notes, (Strings{"operator 'left' declares itself nondeterministic: clock",
                                             "operator 'tagger' declares itself nondeterministic"}));
  EXPECT_FALSE(f.determinism_declared);
  // The first four operators carry a determinism parameter, whatever its value, so they count as
  // declared. The other six do not, and "late" is the first of them in graph order.
  EXPECT_EQ(f.undeclared_operators.front(), "late (file_2pc_sink)");
  EXPECT_EQ(f.undeclared_operators.size(), 6u);

  // Coverage by the planner speaks for the whole graph, so the same six operators no longer need a
  // parameter of their own.
  g.determinism_coverage = "sql-planner";
  const PipelineFacts planned = cluster::pipeline_facts_from_graph(g, durable());
  EXPECT_TRUE(planned.determinism_declared);
  EXPECT_TRUE(planned.undeclared_operators.empty());
}

TEST_F(GuaranteeTest, ExternalCallsAndWasmAreNondeterministic) {
  // Of the two model operators, only the one served over http is noted as a remote call. Both
  // lookup operators are noted for their type alone; the function name is added to the note when
  // there is one.
  auto g = graph({op("ml", "ml_predict_row", {}, {{"model.provider", "http"}, {"model_name", "m1"}}),
                  op("ml2", "ml_predict_row", {"ml"}, {{"model.provider", "onnx"}}),
                  op("lk", "async_lookup_join_row", {"ml2"}, {{"function_name", "geo"}}),
                  op("lk2", "async_lookup_row", {"lk"})});
  cluster::UdfSpec wasm;
  wasm.name = "f";
  // The language is compared with case: "WASM" leads to a note, "Wasm" in the second function does
  // not.
  wasm.language = "WASM";
  cluster::UdfSpec python;
  python.name = "p";
  python.language = "Wasm";
  g.udfs = {wasm, python};
  // Each operator claims to be deterministic. The claims satisfy determinism_declared, but they do
  // not cancel what the types and the function already show, so the external calls and the notes
  // remain.
  for (auto& o : g.ops) o.params["determinism"] = "deterministic";
  const PipelineFacts f = cluster::pipeline_facts_from_graph(g, durable());
  EXPECT_TRUE(f.external_calls && f.nondeterministic_code && f.determinism_declared);
  EXPECT_EQ(f.nondeterminism_notes,
            (Strings{"ML_PREDICT over http (model 'm1') calls a remote inference service",
                     "async lookup 'geo' reads an external system whose answers can change between runs",
                     "async lookup reads an external system whose answers can change between runs",
                     "UDF 'f' (LANGUAGE WASM) is native guest code with no determinism declaration"}));
}

TEST_F(GuaranteeTest, CheckpointingAndDurabilityFromTheConfiguration) {
  const struct {
    const char* dir;
    std::int64_t interval;
    const char* uri;
    bool checkpointing;
    bool durable;
  } cases[] = {
      {"/ck", 1000, "", true, true},           {"", 1000, "", false, false},
      {"/ck", 0, "", false, true},             {"/ck", 1000, "memory://", true, false},
      {"", 0, "memoryless", false, false},     {"/ck", 1000, "rocksdb:///x", true, true},
      {"", 0, "rocksdb:///x", false, true},
  };
  for (const auto& c : cases) {
    CheckpointConfig cfg;
    cfg.checkpoint_dir = c.dir;
    cfg.interval_ms = c.interval;
    cfg.state_backend_uri = c.uri;
    // The empty graph keeps operators out of the result, so just the configuration is tested.
    const PipelineFacts f = cluster::pipeline_facts_from_graph(JobGraphSpec{}, cfg);
    EXPECT_EQ(f.checkpointing_enabled, c.checkpointing) << c.dir << " " << c.interval << " " << c.uri;
    EXPECT_EQ(f.durable_state, c.durable) << c.dir << " " << c.interval << " " << c.uri;
    EXPECT_TRUE(f.connectors.empty());
    EXPECT_FALSE(f.determinism_declared);  // no operators and no planner coverage
  }
}

TEST_F(GuaranteeTest, NothingToGuaranteeWithoutConnectors) {
  // With no sources and no sinks, the level is the middle one with nothing named as its limit. The
  // external call adds no warning here, as there is no output it could change.
  PipelineFacts f = facts({});
  f.external_calls = true;
  const GuaranteeReport r = analyse_pipeline(f);
  EXPECT_EQ(r.level, L::state_exactly_once_output_at_least_once);
  EXPECT_EQ(r.limiting_factor, "");
  EXPECT_EQ(r.reasons, (Strings{"checkpointing is enabled", "the state backend is durable across a process restart",
                                "no declared sources in the plan",
                                "no sinks in the plan, so there is no external output to guarantee"}));
  EXPECT_TRUE(r.warnings.empty());
  // Lost state is a limit in its own right and is named even when no sink depends on it.
  EXPECT_EQ(analyse_pipeline(facts({}, false)).limiting_factor, "non-durable state backend");
}

TEST_F(GuaranteeTest, CheckpointingOffRejectsOnlyRequestsAboveAtMostOnce) {
  // The requests have strengths 0 and 1, which are accepted, and 2 and above, which are rejected.
  // Without checkpoints the level is the same for each of them; only the rejection depends on the
  // request.
  for (const G request : {G::at_most_once, G::no_durable_restart_guarantee, G::at_least_once, G::exactly_once_atomic_publish}) {
    PipelineFacts f = facts({connector("file_source", true), connector("file_sink", false)});
    f.checkpointing_enabled = false;
    f.requested_guarantee = request;
    const GuaranteeReport r = analyse_pipeline(f);
    EXPECT_EQ(r.level, L::no_recovery_guarantee);
    EXPECT_EQ(r.limiting_factor, "checkpointing disabled");
    // This is the sole reason in the list although the plan has a source and a sink: the analysis
    // ends here, because connector properties cannot help when there is no point to resume from.
    EXPECT_EQ(r.reasons, Strings{"checkpointing is not enabled, so there is no point a restart can resume from"});
    if (strength(request) > 1) {
      EXPECT_EQ(r.rejections,
                Strings{"requested " + std::string(to_string(request)) +
                        " but checkpointing is disabled; enable periodic checkpointing (checkpoint_dir + interval) "
                        "or drop the requested guarantee"});
    } else {
      EXPECT_TRUE(r.rejections.empty()) << to_string(request);
    }
  }
}

TEST_F(GuaranteeTest, TheLastSourceThatCannotReplayLimits) {
  // The kafka declaration says replayable but is not tied to checkpoints, and both are needed to
  // replay from a checkpointed position. The first and third sources therefore fail, the second
  // passes, and the limiting factor names the third, the last one that failed.
  PipelineFacts f = facts({connector("kafka_source", true), connector("file_source", true),
                           connector("kafka_source_string", true), connector("file_sink", false)});
  f.requested_guarantee = G::at_least_once;
  const GuaranteeReport r = analyse_pipeline(f);
  EXPECT_EQ(r.level, L::at_most_once_source);
  EXPECT_EQ(r.limiting_factor, "source 'kafka_source_string'");
  // Entries 0 and 1 are about checkpointing and the state backend, then the sources follow in plan
  // order, so the second source is at 3 and the third at 4.
  EXPECT_EQ(r.reasons[3], "source 'file_source' replays from file_offset");
  EXPECT_EQ(r.reasons[4], "source 'kafka_source_string' cannot be replayed from a checkpointed position");
  EXPECT_EQ(r.rejections, Strings{"requested at_least_once but source 'kafka_source_string' cannot replay from a "
                                  "checkpointed position; records in flight at the moment of failure are lost, so "
                                  "no stronger guarantee is achievable"});

  // An undeclared source is treated as the worst case, like one known not to replay. An undeclared
  // sink is instead assumed to give at-least-once, as a later test shows.
  const GuaranteeReport undeclared = analyse_pipeline(facts({connector("zz_source", true)}));
  EXPECT_EQ(undeclared.reasons.back(), "source 'zz_source' has no capability declaration, so its replayability "
                                       "cannot be established and is assumed absent");
  EXPECT_EQ(undeclared.limiting_factor, "source 'zz_source'");
}

TEST_F(GuaranteeTest, TheWeakestSinkSetsTheLevel) {
  // The weakest sink decides, and among equals the first is named. In the second row amo has
  // strength 1 and the undeclared sink counts as 2, so amo is the limit. In the third row both
  // count as 2, so the undeclared one is named because it comes first. Where all sinks give
  // exactly-once, the limiting factor is empty.
  const struct {
    std::vector<PipelineConnector> sinks;
    L level;
    std::string limiting;
    Strings warnings;
  } cases[] = {
      {{connector("file_2pc_sink", false, {"path"}), connector("amo_sink", false)},
       L::state_exactly_once_output_at_least_once, "sink 'amo_sink'",
       {"sink 'amo_sink' offers no restart guarantee of its own"}},
      {{connector("amo_sink", false), connector("nobody_sink", false)},
       L::state_exactly_once_output_at_least_once, "sink 'amo_sink'",
       {"sink 'amo_sink' offers no restart guarantee of its own"}},
      {{connector("nobody_sink", false), connector("alo_sink", false)},
       L::state_exactly_once_output_at_least_once, "sink 'nobody_sink'", {}},
      {{connector("atomic_sink", false), connector("idem_sink", false, {"key"})},
       L::effectively_once_requires_idempotent_key, "sink 'idem_sink'",
       {"sink 'idem_sink' collapses duplicates only if the configured key uniquely identifies a row; rivul cannot "
        "verify that"}},
      {{connector("atomic_sink", false)}, L::end_to_end_exactly_once, "", {}},
      // Only the second of two alternatives is supplied: the entry is met.
      {{connector("parquet_2pc_sink", false, {"delivery_guarantee", "path"})}, L::end_to_end_exactly_once, "", {}},
  };
  for (const auto& c : cases) {
    // The file source replays from its offsets, so it does not lower the level and the sinks alone
    // decide.
    std::vector<PipelineConnector> all{connector("file_source", true)};
    all.insert(all.end(), c.sinks.begin(), c.sinks.end());
    const GuaranteeReport r = analyse_pipeline(facts(all));
    EXPECT_EQ(r.level, c.level) << c.limiting;
    EXPECT_EQ(r.limiting_factor, c.limiting);
    EXPECT_EQ(r.warnings, c.warnings) << c.limiting;
    EXPECT_TRUE(r.rejections.empty());
  }
}

TEST_F(GuaranteeTest, SinkReasonsExplainDegradation) {
  // Three ways for a sink to end at at-least-once: a required option not supplied, a key option
  // not supplied, and no declaration at all. A sink that falls short of its declaration gets two
  // reasons, why it fell and what it still provides. The stored requirement "dir|path" is spelled
  // out as two alternatives.
  const GuaranteeReport r = analyse_pipeline(facts({connector("file_2pc_sink", false), connector("idem_sink", false),
                                                    connector("gone_sink", false)}));
  EXPECT_EQ(r.reasons, (Strings{
                           "checkpointing is enabled",
                           "the state backend is durable across a process restart",
                           "no declared sources in the plan",
                           "sink 'file_2pc_sink' declares exactly_once_two_phase_commit but option 'dir' or 'path' "
                           "was not supplied, so it degrades to at-least-once",
                           "sink 'file_2pc_sink' provides at_least_once",
                           "sink 'idem_sink' is idempotent-upsert but 'key' was not supplied, so duplicates would "
                           "not collapse",
                           "sink 'idem_sink' provides at_least_once",
                           "sink 'gone_sink' has no capability declaration; assuming at-least-once",
                       }));
  // The order matters. The entry takes its connector name while alo is declared and keeps it after
  // the declaration is removed, so the analysis looks up a name that is no longer there. That
  // gives another message than an entry with no name.
  PipelineConnector stale = connector("alo_sink", false);
  CapabilityRegistry::instance().undeclare("alo");
  EXPECT_EQ(analyse_pipeline(facts({stale})).reasons.back(),
            "sink 'alo_sink' is not in the capability registry; assuming at-least-once");
}

TEST_F(GuaranteeTest, DeterminismWarnings) {
  PipelineFacts f = facts({connector("file_source", true), connector("atomic_sink", false)});
  // No notes were collected, so the warning says "unspecified" where it would list the causes.
  f.nondeterministic_code = true;
  GuaranteeReport r = analyse_pipeline(f);
  EXPECT_EQ(r.warnings, Strings{"this job contains non-deterministic operations (unspecified), so a replay from a "
                                "checkpoint can produce different output than the original run even where each "
                                "record is committed once"});
  // Two separate promises: each record is committed once, but a replay may compute different
  // records. The level speaks of the first only, so this reason is added beside it.
  EXPECT_EQ(r.reasons.back(), "delivery is exactly-once, but the OUTPUT is not reproducible across a replay");

  f.nondeterministic_code = false;
  f.determinism_declared = false;
  // One more than the warning prints: four names are listed and the fifth becomes "+1 more", while
  // the count in the text stays 5.
  f.undeclared_operators = {"a (x)", "b (x)", "c (x)", "d (x)", "e (x)"};
  r = analyse_pipeline(f);
  EXPECT_EQ(r.warnings, Strings{"replay determinism is UNKNOWN: 5 operator(s) carry native code with no determinism "
                                "declaration (a (x), b (x), c (x), d (x), +1 more); declare each with "
                                "params[\"determinism\"] = \"deterministic\" or \"nondeterministic:<reason>\""});
}

TEST_F(GuaranteeTest, TwoTransactionalSinksAreWarnedAbout) {
  // The control case: a single transactional sink has no other output to disagree with, so the
  // warning must not appear.
  const GuaranteeReport one = analyse_pipeline(facts({connector("atomic_sink", false)}));
  EXPECT_TRUE(one.warnings.empty());
  const GuaranteeReport two = analyse_pipeline(facts({connector("atomic_sink", false),
                                                      connector("file_2pc_sink", false, {"dir"})}));
  // The warning does not lower the level, because each sink still commits each record once; what
  // is lacking is a commit that spans both. The names in the warning are operator types in plan
  // order.
  EXPECT_EQ(two.level, L::end_to_end_exactly_once);
  ASSERT_EQ(two.warnings.size(), 1u);
  EXPECT_TRUE(two.warnings[0].starts_with(
      "this job has 2 transactional sinks (atomic_sink, file_2pc_sink). Each is exactly-once on its own"));
  EXPECT_TRUE(two.warnings[0].ends_with("A commit_group does NOT change this, and setting one to avoid it will not work."));
}

TEST_F(GuaranteeTest, RequestsTheLevelCannotMeetAreRejected) {
  // Both sinks could give exactly-once, so the false at the end, state that does not survive a
  // restart, is all that holds the level down. The limiting factor names the backend and not a
  // sink.
  PipelineFacts f = facts({connector("atomic_sink", false), connector("file_2pc_sink", false, {"dir"})}, false);
  f.requested_guarantee = G::exactly_once_two_phase_commit;
  GuaranteeReport r = analyse_pipeline(f);
  EXPECT_EQ(r.level, L::state_exactly_once_output_at_least_once);
  EXPECT_EQ(r.warnings.front(), "state is held in a backend that does not survive a restart, so the 'state exactly "
                                "once' half of this label applies only within a single process lifetime");
  EXPECT_EQ(r.rejections, Strings{"requested exactly_once_two_phase_commit but the strongest guarantee this pipeline "
                                  "can provide is STATE_EXACTLY_ONCE_OUTPUT_AT_LEAST_ONCE, limited by non-durable "
                                  "state backend"});

  // A request for idempotent upserts is judged by the sinks: one that gives this guarantee meets
  // it, and so does a stronger exactly-once sink, which needs no key. An at-least-once sink does
  // not, and its rejection has its own wording.
  const struct {
    PipelineConnector sink;
    bool accepted;
  } idempotent[] = {{connector("alo_sink", false), false},
                    {connector("idem_sink", false, {"key"}), true},
                    {connector("atomic_sink", false), true}};
  for (const auto& c : idempotent) {
    PipelineFacts g = facts({c.sink});
    g.requested_guarantee = G::effectively_once_idempotent;
    r = analyse_pipeline(g);
    EXPECT_EQ(r.rejections.empty(), c.accepted) << c.sink.op_type;
    if (!c.accepted) {
      EXPECT_EQ(r.rejections, Strings{"requested effectively-once via idempotent upsert, but no sink in this pipeline "
                                      "performs keyed upserts"});
    }
  }
}

// An at-least-once request over a sink that gives less is accepted, as the
// levels say, but the report says the request is not met for that sink.
TEST_F(GuaranteeTest, AcceptedRequestOverAWeakerSinkIsReported) {
  // The two sinks have strengths 1 and 0, both below the 2 that was requested, yet the level label
  // is the same for both. The gap shows only in the warnings.
  for (const char* sink : {"amo_sink", "blackhole_sink"}) {
    auto g = graph({op("src", "generator_source"),
                    op("out", sink, {"src"}, {{"delivery_guarantee", "at_least_once"}})});
    GuaranteeReport r;
    EXPECT_EQ(cluster::check_delivery_guarantee(g, durable(), &r), "") << sink;
    EXPECT_EQ(r.level, L::state_exactly_once_output_at_least_once);
    const std::string offered = sink == std::string("amo_sink") ? "at_most_once" : "no_durable_restart_guarantee";
    // A lower bound, not an exact count: the operators of this graph declare no determinism, and a
    // warning about that may stand between the first and the last, which are the two checked here.
    ASSERT_GE(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0], "sink '" + std::string(sink) + "' offers no restart guarantee of its own");
    EXPECT_EQ(r.warnings.back(), "requested at_least_once but sink '" + std::string(sink) + "' offers only " + offered +
                                     ", so the request is not met for that sink's output: what it received before a "
                                     "failure is not delivered again after a restart");
    EXPECT_NE(r.render_json().find("\"acceptable\":true"), std::string::npos);
  }
  // A sink that gives what was asked adds nothing.
  auto g = graph({op("src", "generator_source"), op("out", "alo_sink", {"src"}, {{"delivery_guarantee", "at_least_once"}})});
  GuaranteeReport r;
  EXPECT_EQ(cluster::check_delivery_guarantee(g, durable(), &r), "");
  // Other warnings may still be present, so the test looks for the word that marks an unmet
  // request instead of expecting an empty list.
  for (const auto& w : r.warnings) EXPECT_EQ(w.find("requested"), std::string::npos) << w;
}

TEST_F(GuaranteeTest, CheckRefusesWithTheRejectionsAndTheReport) {
  // The sink asks for exactly-once but has neither dir nor path, so it degrades and cannot meet
  // its own request.
  auto g = graph({op("gen", "generator_source"),
                  op("out", "file_2pc_sink", {"gen"}, {{"delivery_guarantee", "exactly_once"}})});
  GuaranteeReport report;
  const std::string refusal = cluster::check_delivery_guarantee(g, durable(), &report);
  // The refusal is the prefix, the rejection and then the full text report, so the rejection
  // appears twice: first as the headline, and again as the REJECTED line that closes the report.
  // Someone submitting a job sees the reasons without asking for them separately.
  EXPECT_EQ(refusal,
            "submit_job: requested exactly_once_two_phase_commit but the strongest guarantee this pipeline can provide "
            "is STATE_EXACTLY_ONCE_OUTPUT_AT_LEAST_ONCE, limited by sink 'file_2pc_sink'\n"
            "delivery guarantee: STATE_EXACTLY_ONCE_OUTPUT_AT_LEAST_ONCE\n"
            "  limited by: sink 'file_2pc_sink'\n"
            "  - checkpointing is enabled\n"
            "  - the state backend is durable across a process restart\n"
            "  - source 'generator_source' replays from file_offset\n"
            "  - sink 'file_2pc_sink' declares exactly_once_two_phase_commit but option 'dir' or 'path' was not "
            "supplied, so it degrades to at-least-once\n"
            "  - sink 'file_2pc_sink' provides at_least_once\n"
            "  ! replay determinism is UNKNOWN: 2 operator(s) carry native code with no determinism declaration (gen "
            "(generator_source), out (file_2pc_sink)); declare each with params[\"determinism\"] = \"deterministic\" "
            "or \"nondeterministic:<reason>\"\n"
            "  REJECTED: requested exactly_once_two_phase_commit but the strongest guarantee this pipeline can provide "
            "is STATE_EXACTLY_ONCE_OUTPUT_AT_LEAST_ONCE, limited by sink 'file_2pc_sink'\n");
  // The report is filled in on refusal as well, so a caller need not parse the message.
  EXPECT_EQ(report.level, L::state_exactly_once_output_at_least_once);

  // Supplying one of the two alternatives is enough to turn the refusal into the strongest level.
  // The operators still declare no determinism, which can cause a warning but does not block the
  // job.
  g.ops[1].params["path"] = "/out";
  EXPECT_EQ(cluster::check_delivery_guarantee(g, durable(), &report), "");
  EXPECT_EQ(report.level, L::end_to_end_exactly_once);

  // A default configuration has checkpointing off, so the request fails for that reason even
  // though the sink now has its path. The report argument is optional and left out here.
  const std::string text = cluster::check_delivery_guarantee(g, CheckpointConfig{});
  EXPECT_TRUE(text.starts_with("submit_job: requested exactly_once_two_phase_commit but checkpointing is disabled; "
                               "enable periodic checkpointing (checkpoint_dir + interval) or drop the requested "
                               "guarantee\ndelivery guarantee: NO_RECOVERY_GUARANTEE\n"))
      << text;
}

TEST_F(GuaranteeTest, RenderedForms) {
  GuaranteeReport r;
  r.level = L::effectively_once_requires_idempotent_key;
  r.limiting_factor = "sink 'idem_sink'";
  // These hold a real tab, a real newline, quotes and a backslash. The text form prints them as
  // they are, so the second reason runs over two lines; the JSON form turns each into its
  // two-character escape.
  r.reasons = {"tab\there", "line\nbreak \"quoted\" back\\slash"};
  r.warnings = {"w"};
  EXPECT_EQ(r.render_text(), "delivery guarantee: EFFECTIVELY_ONCE_REQUIRES_IDEMPOTENT_KEY\n"
                             "  limited by: sink 'idem_sink'\n"
                             "  - tab\there\n"
                             "  - line\nbreak \"quoted\" back\\slash\n"
                             "  ! w\n");
  // Control characters are escaped, so the line always parses.
  const std::string json = r.render_json();
  EXPECT_EQ(json, R"({"level":"EFFECTIVELY_ONCE_REQUIRES_IDEMPOTENT_KEY","limiting_factor":"sink 'idem_sink'",)"
                  R"("reasons":["tab\there","line\nbreak \"quoted\" back\\slash"],"warnings":["w"],"rejections":[],)"
                  R"("acceptable":true})");
  EXPECT_NO_THROW(config::parse(json));
  // A report nobody has filled in starts at the lowest level. It still counts as acceptable,
  // because that flag depends on the rejections being empty and not on the level.
  EXPECT_EQ(GuaranteeReport{}.render_json(),
            R"({"level":"NO_RECOVERY_GUARANTEE","limiting_factor":"","reasons":[],"warnings":[],"rejections":[],)"
            R"("acceptable":true})");
  // The five levels are numbered from 0, so 5 names none of them and prints as a question mark.
  EXPECT_EQ(to_string(static_cast<L>(5)), "?");
}

}  // namespace
}  // namespace rivul::connectors
