// Every operator, source and sink kind the engine registers is reached by a
// SQL text: the script is planned and its job graph holds the kind. The kinds
// are the planner's operator kinds, the connector table's kinds of the
// connectors built into this binary and the built-in kinds of C++ pipelines;
// one no SQL can reach is listed with the reason.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/sql_installed.h"
#include "columnar/type.h"
#include "connectors/capabilities/connector_table.h"
#include "expr/async_function_registry.h"
#include "expr/ptf_registry.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/script_runner.h"
#include "sql_ops/operator_kinds.h"

namespace rivul::sql::every_kind {
namespace {

// Plans a short SQL script for each operator kind under test and looks for that kind among the
// operators of the submitted job graphs; no job is run. The names to check are collected from the
// planner, the connector table and a list of exceptions, then reduced to those found in the
// process-wide registries. Registration therefore has to come before collection, or kinds would
// silently drop out. A kind must have either a script or an entry among the exceptions, not both.
constexpr char kTables[] =
    "CREATE TABLE bid (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT) WITH (connector = 'file', "
    "format = 'json', path = '/in/bid.jsonl', event_time_column = 'ts');\n"
    "CREATE TABLE person (id BIGINT, name VARCHAR) WITH (connector = 'file', format = 'json', "
    "path = '/in/person.jsonl');\n"
    "CREATE TABLE bids_out (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT) WITH (connector = "
    "'blackhole');\n"
    "CREATE TABLE pairs (auction BIGINT, n BIGINT) WITH (connector = 'blackhole');\n";

// A kind and a script (after kTables) whose job graph holds it.
struct Reach {
  // A view of a string literal, which lives as long as the program.
  std::string_view kind;
  // May create further tables before its INSERT. Each script gets its own catalog, so names such
  // as o, pq and lines are reused freely, but they must not clash with those in kTables.
  std::string script;
};

const std::vector<Reach>& reaches() {
  // One graph holds several operators, so some kinds share a script: the plain GROUP BY appears
  // for both row_compute_key and aggregate_row. Elsewhere a small difference picks the kind. LIMIT
  // alone plans limit_row, with ORDER BY it plans top_n_row, and a ROW_NUMBER filtered by rn <= 3
  // plans top_n_per_key_row. For a JSON file table, mode = 'upsert' or delivery_guarantee =
  // 'exactly_once' replaces file_json_sink with another sink. Simplifying a script can thus lose
  // the kind it is there for.
  static const std::vector<Reach> cases = {
      // Scans, the row decoders and the sinks' column binding.
      {"file_json_source", "INSERT INTO bids_out SELECT * FROM bid;"},
      {"assign_timestamps_row", "INSERT INTO pairs SELECT auction, COUNT(*) FROM bid "
                                "GROUP BY auction, TUMBLE(ts, INTERVAL '10' SECOND);"},
      {"row_compute_key", "INSERT INTO pairs SELECT auction, COUNT(*) FROM bid GROUP BY auction;"},
      {"row_bind_columns", "INSERT INTO pairs SELECT price, auction FROM bid;"},
      {"filter_row_predicate", "INSERT INTO bids_out SELECT * FROM bid WHERE price > 10;"},
      {"project_row", "INSERT INTO pairs SELECT auction, price * 2 FROM bid;"},
      {"file_text_source",
       "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/in/l.txt'); "
       "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/out/l.txt'); "
       "INSERT INTO lines_out SELECT line FROM lines WHERE line LIKE 'a%';"},
      {"filter_string_predicate",
       "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/in/l.txt'); "
       "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/out/l.txt'); "
       "INSERT INTO lines_out SELECT line FROM lines WHERE line LIKE 'a%';"},
      {"identity_string",
       "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/in/l.txt'); "
       "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/out/l.txt'); "
       "INSERT INTO lines_out SELECT line FROM lines;"},
      {"file_text_sink",
       "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/in/l.txt'); "
       "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/out/l.txt'); "
       "INSERT INTO lines_out SELECT line FROM lines;"},
      // Aggregates and windows.
      {"aggregate_row", "INSERT INTO pairs SELECT auction, COUNT(*) FROM bid GROUP BY auction;"},
      {"tumbling_window_row", "INSERT INTO pairs SELECT auction, COUNT(*) FROM bid "
                              "GROUP BY auction, TUMBLE(ts, INTERVAL '10' SECOND);"},
      {"hopping_window_row", "INSERT INTO pairs SELECT auction, COUNT(*) FROM bid "
                             "GROUP BY auction, HOP(ts, INTERVAL '10' SECOND, INTERVAL '2' SECOND);"},
      {"cumulate_window_row", "INSERT INTO pairs SELECT auction, COUNT(*) FROM bid "
                              "GROUP BY auction, CUMULATE(ts, INTERVAL '2' SECOND, INTERVAL '10' SECOND);"},
      {"session_window_row", "INSERT INTO pairs SELECT bidder, COUNT(*) FROM bid "
                             "GROUP BY bidder, SESSION(ts, INTERVAL '10' SECOND);"},
      {"over_aggregate_row",
       "CREATE TABLE totals (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT, total BIGINT) WITH (connector "
       "= 'blackhole'); INSERT INTO totals SELECT *, SUM(price) OVER (PARTITION BY auction ORDER BY ts ROWS "
       "BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS total FROM bid;"},
      // A bounded frame over an input without event time.
      {"last_n_agg_row",
       "CREATE TABLE recent (name VARCHAR, mean DOUBLE) WITH (connector = 'blackhole'); "
       "INSERT INTO recent SELECT name, AVG(id) OVER (PARTITION BY name ORDER BY id ROWS BETWEEN 10 PRECEDING AND "
       "CURRENT ROW) AS mean FROM person;"},
      // Two inputs.
      {"equi_join_row", "INSERT INTO pairs SELECT b.auction, p.id FROM bid AS b JOIN person AS p ON b.bidder = p.id;"},
      {"interval_join_row",
       "INSERT INTO pairs SELECT a.auction, b.price FROM bid AS a JOIN bid AS b ON a.auction = b.auction "
       "AND a.ts BETWEEN b.ts - INTERVAL '1' SECOND AND b.ts + INTERVAL '1' SECOND;"},
      {"set_op_row",
       "INSERT INTO pairs SELECT auction, bidder FROM bid INTERSECT SELECT id, id * 2 AS n FROM person;"},
      {"union_row", "INSERT INTO pairs SELECT auction, bidder FROM bid UNION ALL SELECT id, id * 2 AS n FROM person;"},
      {"scalar_broadcast_filter_row",
       "INSERT INTO pairs SELECT auction, price FROM bid WHERE price > (SELECT AVG(price) FROM bid);"},
      {"scalar_project_row", "INSERT INTO pairs SELECT auction, (SELECT MAX(price) FROM bid) FROM bid;"},
      {"semi_join_row", "INSERT INTO pairs SELECT auction, price FROM bid WHERE bidder IN (SELECT id FROM person);"},
      // Rankings.
      {"top_n_per_key_row",
       "INSERT INTO bids_out SELECT * FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY auction ORDER "
       "BY price DESC) AS rn FROM bid) AS t WHERE rn <= 3;"},
      {"limit_row", "INSERT INTO pairs SELECT auction, price FROM bid LIMIT 5;"},
      {"distinct_row", "INSERT INTO pairs SELECT DISTINCT auction, bidder FROM bid;"},
      {"top_n_row", "INSERT INTO pairs SELECT auction, price FROM bid ORDER BY price DESC LIMIT 5;"},
      // Pattern matching.
      {"match_recognize_row",
       "INSERT INTO pairs SELECT * FROM bid MATCH_RECOGNIZE (PARTITION BY auction ORDER BY ts "
       "MEASURES LAST(B.price) AS low ONE ROW PER MATCH PATTERN (A B) "
       "DEFINE B AS B.price < PREV(B.price));"},
      // Calls out of the engine.
      {"async_lookup_row",
       "CREATE TABLE looked (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT) WITH (connector = "
       "'blackhole'); INSERT INTO looked SELECT reach_lookup(auction) FROM bid;"},
      {"async_lookup_join_row",
       "CREATE TABLE dim (id BIGINT, name VARCHAR) WITH (connector = 'lookup', function = 'f'); "
       "INSERT INTO pairs SELECT b.auction, d.id FROM bid AS b JOIN dim AS d ON b.bidder = d.id;"},
      {"ml_predict_row",
       "CREATE MODEL m INPUT (price BIGINT) OUTPUT (score BIGINT) WITH ('provider' = 'test'); "
       "INSERT INTO pairs SELECT auction, score FROM ML_PREDICT(TABLE bid, MODEL m, DESCRIPTOR(price));"},
      {"process_table_function_row",
       "CREATE TABLE counted (k VARCHAR, n BIGINT) WITH (connector = 'blackhole'); "
       "INSERT INTO counted SELECT * FROM reach_counts(TABLE bid PARTITION BY auction);"},
      // Sinks.
      {"blackhole_sink_row", "INSERT INTO bids_out SELECT * FROM bid;"},
      {"print_sink_row",
       "CREATE TABLE shown (a BIGINT) WITH (connector = 'print'); INSERT INTO shown SELECT auction FROM bid;"},
      {"file_json_sink",
       "CREATE TABLE o (a BIGINT) WITH (connector = 'file', format = 'json', path = '/out/o.jsonl'); "
       "INSERT INTO o SELECT auction FROM bid;"},
      {"file_json_upsert_sink",
       "CREATE TABLE o (auction BIGINT, n BIGINT) WITH (connector = 'file', format = 'json', path = "
       "'/out/o.jsonl', mode = 'upsert', primary_key = 'auction'); INSERT INTO o SELECT auction, COUNT(*) FROM bid GROUP BY auction;"},
      {"file_2pc_sink_row",
       "CREATE TABLE o (a BIGINT) WITH (connector = 'file', format = 'json', path = '/out/o.jsonl', "
       "delivery_guarantee = 'exactly_once'); INSERT INTO o SELECT auction FROM bid;"},
      {"changelog_net_sink",
       "CREATE TABLE o (auction BIGINT, n BIGINT) WITH (connector = 'changelog', path = '/out/o.jsonl'); "
       "INSERT INTO o SELECT auction, COUNT(*) FROM bid GROUP BY auction;"},
      {"partition_file_sink",
       "CREATE TABLE o (a BIGINT, b BIGINT) WITH (connector = 'file', format = 'json', dir = '/out/p', "
       "partition_by = 'b'); INSERT INTO o SELECT auction, bidder FROM bid;"},
      {"partition_overwrite_sink",
       "CREATE TABLE o (a BIGINT, b BIGINT) WITH (connector = 'file', format = 'json', dir = '/out/p', "
       "partition_by = 'b', write_mode = 'overwrite'); INSERT INTO o SELECT auction, bidder FROM bid;"},
      {"parquet_row_source",
       "CREATE TABLE pq (a BIGINT, b BIGINT) WITH (connector = 'parquet', path = '/in/a.parquet'); "
       "CREATE TABLE a_out (a BIGINT, b BIGINT) WITH (connector = 'blackhole'); INSERT INTO a_out SELECT * FROM pq;"},
      {"parquet_string_source",
       "CREATE TABLE pq (line VARCHAR) WITH (connector = 'parquet', path = '/in/a.parquet'); "
       "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/out/l.txt'); "
       "INSERT INTO lines_out SELECT line FROM pq;"},
      {"parquet_string_sink",
       "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', format = 'raw', path = '/in/l.txt'); "
       "CREATE TABLE pq (line VARCHAR) WITH (connector = 'parquet', path = '/out/l.parquet'); "
       "INSERT INTO pq SELECT line FROM lines;"},
      {"parquet_row_sink",
       "CREATE TABLE o (a BIGINT, b BIGINT) WITH (connector = 'parquet', path = '/out/o.parquet'); "
       "INSERT INTO o SELECT auction, bidder FROM bid;"},
      {"parquet_row_2pc_sink",
       "CREATE TABLE o (a BIGINT, b BIGINT) WITH (connector = 'parquet', path = '/out/o', delivery_guarantee = "
       "'exactly_once'); INSERT INTO o SELECT auction, bidder FROM bid;"},
      {"delta_row_sink",
       "CREATE TABLE o (a BIGINT) WITH (connector = 'delta', path = '/out/delta'); "
       "INSERT INTO o SELECT auction FROM bid;"},
      {"queryable_state_row_source",
       "CREATE TABLE qs (k VARCHAR, v VARCHAR) WITH (connector = 'queryable_state', job_id = '1'); "
       "CREATE TABLE qs_out (k VARCHAR, v VARCHAR) WITH (connector = 'blackhole'); "
       "INSERT INTO qs_out SELECT * FROM qs;"},
  };
  // Returned by reference to the one static list, because the test keeps pointers to its elements.
  return cases;
}

// Registered kinds that no SQL text reaches, and why.
const std::map<std::string_view, std::string_view>& unreachable() {
  // The list works in two ways: it excuses a kind from needing a script, and registered_kinds()
  // takes names from it. An entry this binary does not register is filtered out there and has no
  // effect. The reasons are for the reader, as no check uses their text. Once a kind gets a script
  // in reaches(), its entry here has to go, or the test fails.
  static const std::map<std::string_view, std::string_view> kinds = {
      {"int64_range_source", "a source of the C++ pipelines' int64 channel; SQL tables carry rows"},
      {"string_lines_source", "a source of the C++ pipelines' string channel, its lines given as a parameter"},
      {"file_int64_sink", "a sink of the int64 channel of C++ pipelines"},
      {"file_line_sink", "a sink of the string channel of C++ pipelines"},
      {"collecting_int64_sink", "an in-process sink of C++ pipelines, read by the code that built the job"},
      {"collecting_string_sink", "an in-process sink of C++ pipelines, read by the code that built the job"},
      {"identity_int64", "an operator of the int64 channel of C++ pipelines"},
      {"multiply_int64", "an operator of the int64 channel of C++ pipelines"},
      {"even_filter_int64", "an operator of the int64 channel of C++ pipelines"},
      {"int64_to_string", "a converter between the channels of C++ pipelines"},
      {"string_to_int64", "a converter between the channels of C++ pipelines"},
      {"parquet_int64_source", "a Parquet source of the int64 channel of C++ pipelines"},
      {"parquet_int64_sink", "a Parquet sink of the int64 channel of C++ pipelines"},
      {"file_2pc_sink_string", "the exactly-once sink of the string channel of C++ pipelines; SQL text tables "
                               "write exactly once through the row sink"},
      {"int64_match_join", "the match join of two int64 channels of C++ pipelines"},
      {"json_string_to_row", "the decoder behind the sources of JSON text (message queues), none of which this "
                             "build has"},
      {"json_string_to_row_columnar", "the columnar decoder behind the sources of JSON text (message queues), none "
                                      "of which this build has; file tables decode in their source"},
      {"row_to_json_string", "the encoder in front of the sinks that take text (message queues, HTTP), none of "
                             "which this build has"},
      {"identity_row", "no plan emits it: rows passed on unchanged need no operator; it serves job graphs built by "
                       "kind name"},
      {"collect_sink_row", "registered by the embedded engine, not by sql::install: the C interface's tests "
                           "reach it through connector = 'collect'"},
  };
  return kinds;
}

// The kinds of the job graphs the script submits; the planner's error when it fails.
std::set<std::string> planned_kinds(const std::string& script, std::string* error) {
  // A fresh catalog for each script keeps tables, models and functions of one case out of the
  // next.
  Catalog catalog;
  ScriptRunOptions options;
  std::ostringstream out;
  std::ostringstream err;
  std::set<std::string> kinds;
  // kTables goes first so that the script can refer to its tables.
  const int status = run_script(std::string(kTables) + script, catalog, options, ScriptIO{out, err},
                                [&](const cluster::JobGraphSpec& graph, const std::string&) {
                                  // The set collapses repeats: a plan with two scans of the same
                                  // kind adds the name once.
                                  for (const auto& op : graph.ops) kinds.insert(op.type);
                                  // Reports success without running anything, so paths such as
                                  // /in/bid.jsonl need not exist.
                                  return 0;
                                });
  // Written only on failure, so the caller passes an empty string and reads a still empty one as
  // success. Kinds seen before the failure are returned all the same.
  if (status != 0) *error = err.str();
  return kinds;
}

bool registered(const std::string& kind) {
  // A kind may be known to either registry, and one of them is enough.
  return cluster::OperatorRegistry::default_instance().knows_type(kind) ||
         cluster::RunnerRegistry::default_instance().knows_type(kind);
}

// Every kind the engine registers: the planner's, the built-in connectors'
// and the listed C++ pipeline kinds, each only where this binary has it.
std::set<std::string> registered_kinds() {
  std::set<std::string> kinds;
  // Starts from the planner's own list, so a kind added there needs a script or an exception as
  // soon as it is registered.
  for (std::string_view kind : sql_ops::kind::all) kinds.emplace(kind);
  for (const connectors::ConnectorRow& row : connectors::connector_table()) {
    // A connector names up to nine kinds, one for each role it can play; an empty name means that
    // it does not have that role. Connectors may share a kind, which the set then holds once.
    for (std::string_view kind : {row.source, row.cdc_source, row.text_source, row.text_cdc_source, row.sink,
                                  row.upsert_sink, row.exactly_once_sink, row.text_sink, row.text_exactly_once_sink})
      if (!kind.empty()) kinds.emplace(kind);
  }
  for (const auto& [kind, why] : unreachable()) kinds.emplace(kind);
  // Keeps only what this binary can build: a connector that is in the table but not registered
  // here asks for no script. The filter reads the registries at the time of the call, so anything
  // registered later is missed.
  std::erase_if(kinds, [](const std::string& kind) { return !registered(kind); });
  return kinds;
}

// Takes the row by value so that the coroutine owns it; a reference could dangle once the
// coroutine is suspended and the caller has moved on.
async::Task<Row> same_row(Row row) { co_return row; }

// A process table function for the planner to find; the plan never calls it.
struct RegisteredPtf {
  RegisteredPtf() {
    // The factory returns null because planning needs only the declared output columns. Those, k
    // as text and n as a 64-bit integer, match the table counted in the script that calls the
    // function.
    PtfRegistry::global().register_function(
        "reach_counts", {[]() -> std::shared_ptr<PtfRegistry::Function> { return nullptr; },
                         {{"k", columnar::utf8()}, {"n", columnar::int64()}}});
  }
  // The registry is shared by the whole process, so the entry is taken out again even when an
  // assertion ends the test early.
  ~RegisteredPtf() { PtfRegistry::global().remove("reach_counts"); }
};

TEST(EveryKind, EachRegisteredKindIsReachedBySqlOrListedWithItsReason) {
  ::rivul::testing::install_sql_once();
  // Needs a name: an unnamed temporary would be destroyed at the end of this line, and the
  // function would be gone before its script is planned.
  const RegisteredPtf ptf;
  // The script for async_lookup_row calls this function by name, so it has to be registered before
  // the loop.
  AsyncFunctionRegistry::global().register_function("reach_lookup", [](const Row& row) { return same_row(row); });
  // Has to precede registered_kinds(), which drops whatever the registries do not yet know.
  cluster::ensure_built_ins_registered();
  // Indexes the cases by kind. If a kind were given twice, emplace would keep the first case and
  // the second script would not be planned.
  std::map<std::string, const Reach*> by_kind;
  for (const Reach& reach : reaches()) by_kind.emplace(reach.kind, &reach);
  // Driven by the registered kinds rather than by the cases, so that a kind nobody wrote a script
  // for shows up.
  for (const std::string& kind : registered_kinds()) {
    // Adds the kind to the failure messages of this round, including the error comparison below,
    // which does not name it.
    SCOPED_TRACE(kind);
    const bool listed = unreachable().contains(kind);
    const auto reach = by_kind.find(kind);
    if (reach == by_kind.end()) {
      // Without a script, only an entry among the exceptions will do.
      EXPECT_TRUE(listed) << kind << " is registered, but no SQL text here reaches it and it is not listed as "
                                     "unreachable";
      // There is nothing to plan for such a kind.
      continue;
    }
    // Keeps the exceptions honest: an entry next to a script would claim that SQL cannot reach
    // what the script reaches.
    EXPECT_FALSE(listed) << kind << " is reached by SQL: take it off the unreachable list";
    std::string error;
    const std::set<std::string> kinds = planned_kinds(reach->second->script, &error);
    // Compared as text, so that a failure shows the planner's message.
    EXPECT_EQ(error, "");
    // Joins the planned kinds for the message below, which shows what the script led to instead.
    std::string planned;
    for (const std::string& k : kinds) planned += k + " ";
    // A script that plans without error is not enough, since a changed plan may no longer use this
    // operator.
    EXPECT_TRUE(kinds.contains(kind)) << "the script plans " << planned;
  }
  // A case whose kind is not registered names a kind this engine does not provide.
  for (const Reach& reach : reaches()) EXPECT_TRUE(registered(std::string(reach.kind))) << reach.kind;
}

}  // namespace
}  // namespace rivul::sql::every_kind
