// Which operator reads or writes a table, compiled through the planner from
// plans over table records as the catalog or a host hands them over (some
// option values here are ones the catalog's own check refuses).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/errors.h"
#include "sql/plan/physical_planner.h"
#include "support/plan_fixture.h"

namespace rivul::sql::testing {
namespace {

using Params = std::map<std::string, std::string>;

// Builds the record in memory, so no SQL text is parsed and an option can hold any spelling a case
// needs. A call without columns gets two BIGINT columns, k and v, which is why the expected schema
// text below is so often k:i64;v:i64. An empty list cannot ask for a table with no columns, since
// it means the default pair.
TableDef table(std::string name, Params options, std::vector<RowColumn> columns = {}) {
  TableDef t;
  t.name = std::move(name);
  t.columns = columns.empty() ? std::vector<RowColumn>{{"k", columnar::int64()}, {"v", columnar::int64()}}
                              : std::move(columns);
  for (auto& [key, value] : options) t.properties.emplace(key, value);
  // Runs last because it works on the finished record: the columns and the whole option map must
  // be in place before it is called.
  detail::lift_typed_fields(t);
  return t;
}

// The operators of a plan reading source into sink, or the refusal's text.
struct Compiled {
  // Filled only when the plan compiled; after a refusal it is a default graph with no plan in it.
  // An empty refusal is the sign of success, so check that before reading operators.
  cluster::JobGraphSpec graph;
  std::string refusal;
};

// Scans source and writes straight to sink with no projection between, so whatever operators
// appear besides the two ends were put there by the planner. Only a TranslationError becomes a
// refusal; another exception escapes and fails the test that called.
Compiled compile_copy(const TableDef& source, const TableDef& sink) {
  // The plan keeps the addresses of both records, not copies made here. They must outlive the
  // compile, which holds even for a table built inside the call, because such a temporary lives
  // until the caller's full expression ends.
  const LogicalSink plan(std::make_unique<LogicalScan>(&source), &sink);
  try {
    return {PhysicalPlanner{}.compile(plan), {}};
  } catch (const TranslationError& e) {
    return {{}, e.what()};
  }
}

// The fixed source of the sink tests. With two columns and format json it carries rows, so a
// string operator in front of a sink is there for the sink's sake.
const TableDef kJsonFile = table("src", {{"connector", "file"}, {"format", "json"}, {"path", "/in"}});
// The fixed sink of the source tests. It takes rows, so a source that emits strings needs a bridge
// before it.
const TableDef kDrop = table("drop", {{"connector", "blackhole"}});

// Every key and value of want is among the parameters.
void expect_params(const cluster::OperatorSpec& op, const Params& want) {
  // Checks a subset: parameters the operator has beyond want go unnoticed. param gives the text
  // <absent> for a missing key, so a case can demand absence by wanting that value, as the collect
  // case with changelog 'TRUE' does.
  for (const auto& [key, value] : want) EXPECT_EQ(param(op, key), value) << key;
}

// Each case is compiled into the row sink and read back by operator id. A source on the row
// channel feeds the column binding directly, while one on the string channel must first pass
// through a bridge that parses JSON into rows.
TEST(SourceBindings, ConnectorsChooseTheSourceAndItsBridge) {
  struct Case {
    Params options;
    // An empty bridge means that none may be inserted, not that the check is skipped.
    std::string kind, channel, bridge;
    Params params;  // on the source
  };
  // Option values match by exact case. For kafka, columnar_decode '0' and 'false' select the
  // row-by-row bridge, but 'False' leaves the columnar one in place; likewise mode 'CDC' plans the
  // ordinary mysql source. Asking for columnar decoding does not grant it: rabbitmq with 'true'
  // still gets json_string_to_row. Most cases leave out format, and their two-column tables are
  // still read as JSON.
  const Case cases[] = {
      {{{"connector", "file"}, {"path", "/in"}}, "file_json_source", "row", "", {{"forced_singleton", "true"}}},
      {{{"connector", "filesystem"}}, "file_json_source", "row", "", {}},
      {{{"connector", "queryable_state"}}, "queryable_state_row_source", "row", "", {}},
      {{{"connector", "iceberg"}}, "iceberg_row_source", "row", "", {}},
      {{{"connector", "nexmark"}}, "nexmark_source", "row", "", {}},
      {{{"connector", "kafka"}}, "kafka_source_string", "string", "json_string_to_row_columnar", {}},
      {{{"connector", "kafka"}, {"columnar_decode", "0"}}, "kafka_source_string", "string", "json_string_to_row", {}},
      {{{"connector", "kafka"}, {"columnar_decode", "false"}}, "kafka_source_string", "string", "json_string_to_row",
       {}},
      {{{"connector", "kafka"}, {"columnar_decode", "False"}}, "kafka_source_string", "string",
       "json_string_to_row_columnar", {}},
      {{{"connector", "kafka"}, {"format", "jsonschema"}}, "kafka_source_string", "string",
       "json_string_to_row_columnar", {{"format", "json-schema"}}},
      {{{"connector", "websocket"}, {"columnar_decode", "0"}}, "websocket_source_string", "string",
       "json_string_to_row", {}},
      {{{"connector", "rabbitmq"}, {"columnar_decode", "true"}}, "rabbitmq_source_string", "string",
       "json_string_to_row", {}},
      {{{"connector", "mysql"}, {"mode", "cdc"}}, "mysql_cdc_source", "string", "json_string_to_row", {}},
      {{{"connector", "mysql"}, {"mode", "CDC"}}, "mysql_source", "string", "json_string_to_row", {}},
      {{{"connector", "postgres"}, {"mode", "cdc"}}, "postgres_cdc_source", "string", "json_string_to_row", {}},
      {{{"connector", "redis"}}, "redis_source", "string", "json_string_to_row", {}},
  };
  for (const auto& c : cases) {
    const TableDef source = table("s", c.options);
    SCOPED_TRACE(source.properties.begin()->second + " " + c.kind);
    const auto compiled = compile_copy(source, kDrop);
    // Ends the whole test at the first refusal, remaining cases included, because the lookups
    // below would search an empty graph.
    ASSERT_EQ(compiled.refusal, "");
    const auto& src = op(compiled.graph, "src_0");
    EXPECT_EQ(src.type, c.kind);
    EXPECT_EQ(src.out_channel, c.channel);
    // The schema is written as name:type pairs joined by semicolons, in the order the columns are
    // declared.
    EXPECT_EQ(param(src, "schema_columns"), "k:i64;v:i64");
    expect_params(src, c.params);
    if (c.bridge.empty()) {
      // Position 1 is directly after the source, so finding the column binding there proves that
      // no bridge was slipped in between.
      EXPECT_EQ(compiled.graph.ops.at(1).type, "row_bind_columns");
    } else {
      const auto& bridge = op(compiled.graph, "bridge_1");
      EXPECT_EQ(bridge.type, c.bridge);
      // The bridge must read the source itself and nothing else; its id alone would not show how
      // it is wired.
      EXPECT_EQ(bridge.inputs, std::vector<std::string>{"src_0"});
      // The bridge needs the schema as well as the source, since it is the operator that turns the
      // text into typed columns.
      EXPECT_EQ(param(bridge, "schema_columns"), "k:i64;v:i64");
    }
  }
}

// Options fall into three groups here: those copied to the operator, those the planner consumes
// and leaves out, and those it adds or derives from the columns.
TEST(SourceBindings, OptionsPassThroughExceptThoseThePlannerReads) {
  const TableDef source = table("s", {{"connector", "file"},
                                      {"format", "json"},
                                      {"path", "/in"},
                                      {"event_time_column", "ts"},
                                      {"watermark_delay_ms", "10"},
                                      {"idle_timeout_ms", "5"},
                                      {"allowed_lateness_ms", "1"},
                                      {"late_records_to_dlq", "true"},
                                      {"decimal_columns", "stale"}},
                                {{"k", columnar::int64()}, {"ts", columnar::int64()}});
  // The sink borrows the source's columns so that the copy lines up by name, count and type.
  const auto compiled = compile_copy(source, table("d", {{"connector", "blackhole"}}, source.columns));
  // Compares the whole map, so a leaked option fails as surely as a lost one. The connector,
  // format, watermark, idle and lateness options must be gone, yet event_time_column stays.
  // decimal_columns keeps its declared text 'stale' because this table has no decimal column to
  // derive a new value from.
  EXPECT_EQ(op(compiled.graph, "src_0").params,
            (Params{{"decimal_columns", "stale"},
                    {"event_time_column", "ts"},
                    {"forced_singleton", "true"},
                    {"path", "/in"},
                    {"schema_columns", "k:i64;ts:i64"},
                    {"sql_column_types", "k:BIGINT;ts:BIGINT"}}));

  // Decimal columns replace a declared option; wider decimals are not listed.
  const TableDef priced = table("p", {{"connector", "parquet"}, {"prefix", "/p/"}, {"decimal_columns", "stale"}},
                                {{"price", *columnar::Decimal128Type::Make(10, 2)},
                                 {"qty", *columnar::Decimal128Type::Make(5, 0)},
                                 {"big", *columnar::Decimal256Type::Make(50, 4)}});
  // The sink declares no decimal_columns of its own, so finding the list there shows that it is
  // derived from the sink's columns too.
  const auto decimals = compile_copy(priced, table("d", {{"connector", "file"}, {"path", "/o"}}, priced.columns));
  // Each entry is a column and its scale, not its precision: DECIMAL(10, 2) gives price:2. A scale
  // of zero is still listed, as qty:0.
  EXPECT_EQ(param(op(decimals.graph, "src_0"), "decimal_columns"), "price:2,qty:0");
  EXPECT_EQ(param(decimals.graph.ops.back(), "decimal_columns"), "price:2,qty:0");
}

// The full message is compared, so rewording one in the planner means changing it here. A table
// that is wrongly accepted fails as well, because its refusal is empty.
TEST(SourceBindings, RefusalsNameTheTableAndTheOption) {
  struct Case {
    Params options;
    std::string message;
  };
  // The connector name is matched by exact case, so 'Kafka' is unknown and only earns a
  // suggestion. 'http' is a different matter: it is listed among the sinks further down but cannot
  // be read from. A file table with only 'dir' set is refused as a source, since reading goes by
  // 'path'.
  const Case cases[] = {
      {{{"path", "/x"}}, "table s missing required property: connector"},
      {{{"connector", "Kafka"}}, "unknown connector 'Kafka' for table s; the nearest known connector is 'kafka'"},
      {{{"connector", "file"}, {"format", "json"}, {"dir", "/staging"}, {"delivery_guarantee", "exactly_once"}},
       "table s is read from 'path', which it does not have; 'dir' names where its exactly-once sink writes"},
      {{{"connector", "http"}},
       "format='json' source requires connector='file', 'queryable_state', 'parquet', 'iceberg', 'nexmark', 'kafka', "
       "'websocket', 'rabbitmq', 'nats', 'pulsar', 'kinesis', 'http_poll', 'pubsub', 'redis', 'mysql', 'clickhouse' "
       "or 'postgres' (got 'http')"},
      {{{"connector", "file"}, {"format", "avro"}},
       "table s: format='avro' (Confluent Schema Registry framing) is supported on connector='kafka' only (got "
       "connector='file')"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_copy(table("s", c.options), kDrop).refusal, c.message);
}

// The source is the same throughout, so the differences between the compiled graphs come from the
// sink's options alone. Besides the sink itself, the operators just before it are checked, because
// they decide the form and the routing in which rows arrive.
TEST(SinkBindings, ConnectorsChooseTheSinkItsChannelAndItsParameters) {
  struct Case {
    Params options;
    std::string kind, channel;
    Params params;         // on the sink
    // The default lets a case leave this out, which then asserts that the sink's input is not
    // keyed.
    std::string keyed_by{};  // the columns the sink's input is routed by, for a sink keeping keyed state
  };
  // Some options outrank others. A kafka table with both upsert and exactly_once plans the
  // two-phase sink, not the upsert one, and a partitioned file with upsert and overwrite plans the
  // overwrite sink. The key's parameter depends on the connector: key_columns for postgres and
  // cassandra, equality_key for iceberg. The changelog sink declares no primary key here and is
  // keyed by both of its columns.
  const Case cases[] = {
      {{{"connector", "file"}}, "file_json_sink", "row", {}},
      {{{"connector", "file"}, {"write_mode", "overwrite"}}, "file_json_sink", "row", {{"forced_singleton", "true"}}},
      {{{"connector", "file"}, {"delivery_guarantee", "exactly_once"}}, "file_2pc_sink_row", "row", {}},
      // The guarantee's full name asks for the same two-phase commit.
      {{{"connector", "file"}, {"delivery_guarantee", "exactly_once_two_phase_commit"}}, "file_2pc_sink_row", "row",
       {}},
      {{{"connector", "file"}, {"delivery_guarantee", "at_least_once"}}, "file_json_sink", "row", {}},
      {{{"connector", "file"}, {"mode", "upsert"}, {"primary_key", "k"}}, "file_json_upsert_sink", "row", {}, "k"},
      {{{"connector", "file"}, {"partition_by", "k"}}, "partition_file_sink", "row", {}},
      {{{"connector", "file"}, {"partition_by", "k"}, {"mode", "upsert"}, {"write_mode", "overwrite"}},
       "partition_overwrite_sink", "row", {{"forced_singleton", "true"}}},
      {{{"connector", "kafka"}, {"format", "protobuf"}}, "kafka_sink_string", "string", {{"format", "protobuf"}}},
      {{{"connector", "kafka"}, {"mode", "upsert"}, {"primary_key", "k"}, {"delivery_guarantee", "exactly_once"}},
       "kafka_2pc_sink_string", "string", {}},
      // Every kafka sink takes the registry framing.
      {{{"connector", "kafka"}, {"delivery_guarantee", "exactly_once"}, {"format", "avro"}}, "kafka_2pc_sink_string",
       "string", {{"format", "avro"}}},
      {{{"connector", "kafka"}, {"mode", "upsert"}, {"primary_key", "k"}, {"format", "json_schema"}},
       "kafka_upsert_sink_string", "string", {{"format", "json-schema"}}},
      {{{"connector", "clickhouse"}}, "clickhouse_sink", "string", {{"format", "jsoneachrow"}}},
      {{{"connector", "clickhouse"}, {"insert_format", "native"}}, "clickhouse_native_sink", "row",
       {{"sql_column_types", "k:BIGINT;v:BIGINT"}}},
      {{{"connector", "postgres"}, {"mode", "upsert"}, {"primary_key", "k,v"}}, "postgres_upsert_sink", "string",
       {{"key_columns", "k,v"}}},
      {{{"connector", "cassandra"}, {"mode", "upsert"}, {"primary_key", "k"}}, "cassandra_upsert_sink_string",
       "string", {{"key_columns", "k"}}},
      {{{"connector", "iceberg"}, {"mode", "upsert"}, {"primary_key", "v"}}, "iceberg_row_sink", "row",
       {{"equality_key", "v"}}},
      {{{"connector", "s3_parquet"}, {"delivery_guarantee", "exactly_once"}}, "s3_parquet_2pc_string_sink", "string",
       {}},
      {{{"connector", "parquet"}}, "parquet_row_sink", "row", {}},
      {{{"connector", "delta"}, {"path", "/lake"}}, "delta_row_sink", "row", {{"forced_singleton", "true"}}},
      {{{"connector", "splunk"}}, "splunk_hec_sink", "string", {}},
      {{{"connector", "print"}}, "print_sink_row", "row", {}},
      {{{"connector", "changelog"}}, "changelog_net_sink", "row", {}, "k,v"},
      {{{"connector", "collect"}, {"changelog", "true"}}, "collect_sink_row", "row",
       {{"collect_table", "t"}, {"collect_changelog", "true"}}},
      {{{"connector", "collect"}, {"changelog", "TRUE"}}, "collect_sink_row", "row",
       {{"collect_table", "t"}, {"collect_changelog", "<absent>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The table is called t because the collect cases expect that name back in collect_table.
    const auto compiled = compile_copy(kJsonFile, table("t", c.options));
    ASSERT_EQ(compiled.refusal, "");
    const auto& sink = compiled.graph.ops.back();
    // Only the prefix is checked, since the number in the id shifts with the operators planned
    // before the sink.
    EXPECT_EQ(sink.id.rfind("snk_", 0), 0u);
    EXPECT_EQ(sink.type, c.kind);
    EXPECT_EQ(sink.out_channel, c.channel);
    EXPECT_EQ(param(sink, "schema_columns"), "k:i64;v:i64");
    expect_params(sink, c.params);
    // The sink is the last operator and this is the one feeding it. Three shapes are possible: a
    // key computation for keyed sinks, a JSON writer for string sinks, and otherwise the column
    // binding.
    const auto& before = compiled.graph.ops.at(compiled.graph.ops.size() - 2);
    // Comes before the channel test because keyed sinks are on the row channel too and would
    // otherwise be held to the unkeyed shape.
    if (!c.keyed_by.empty()) {
      // The rows of a key meet on the subtask that keeps their state.
      EXPECT_EQ(before.type, "row_compute_key");
      EXPECT_EQ(param(before, "columns"), c.keyed_by);
      // The sink is routed by the computed key, not by the column names. For the file upsert case
      // the tail reads row_bind_columns, then row_compute_key with columns k, then
      // file_json_upsert_sink keyed by row_key.
      EXPECT_EQ(sink.key_by, "row_key");
      // The binding must come before the key, so that the key is computed from rows already in the
      // sink table's columns.
      EXPECT_EQ(compiled.graph.ops.at(compiled.graph.ops.size() - 3).type, "row_bind_columns");
    } else if (c.channel == "string") {
      EXPECT_EQ(before.type, "row_to_json_string");
      // The operator before a string sink must itself emit strings, or the two ends of that edge
      // would disagree on the channel.
      EXPECT_EQ(before.out_channel, "string");
    } else {
      EXPECT_EQ(before.type, "row_bind_columns");
      EXPECT_EQ(sink.key_by, "");
    }
  }
}

// The source compiles with other sinks, so each message here is owed to the sink's options.
TEST(SinkBindings, RefusalsOfWhatASinkCannotHonour) {
  struct Case {
    Params options;
    std::string message;
  };
  // Several cases pin down which check speaks. With a bad insert_format and exactly_once together,
  // the delivery guarantee is refused first. An empty partition_by still counts as set, because it
  // clashes with upsert all the same. 'JSONEachRow' and 'NULL' are refused for their case alone.
  // 's3' is refused for JSON rows although it accepts text lines.
  const Case cases[] = {
      {{{"connector", "nats"}, {"delivery_guarantee", "exactly_once"}},
       "connector='nats' sink is at-least-once (publisher acks; no producer dedup key); exactly-once delivery is not "
       "supported"},
      {{{"connector", "nats"}, {"mode", "upsert"}}, "connector='nats' sink does not support mode='upsert'"},
      {{{"connector", "file"}, {"partition_by", ""}, {"mode", "upsert"}},
       "connector='file' partition_by is append-only and cannot be combined with mode='upsert' or exactly-once "
       "delivery"},
      {{{"connector", "clickhouse"}, {"insert_format", "JSONEachRow"}},
       "connector='clickhouse': insert_format='JSONEachRow' is not one of 'native', 'jsoneachrow'"},
      {{{"connector", "clickhouse"}, {"insert_format", "bogus"}, {"delivery_guarantee", "exactly_once"}},
       "connector='clickhouse' sink is at-least-once; exactly-once delivery is not supported"},
      {{{"connector", "clickhouse"}, {"insert_format", "native"}, {"changelog", "true"}},
       "connector='clickhouse' insert_format='native' does not support changelog='true'"},
      {{{"connector", "iceberg"}, {"mode", "upsert"}},
       "connector='iceberg' mode='upsert' requires a PRIMARY KEY (or primary_key=)"},
      {{{"connector", "dynamodb"}, {"mode", "upsert"}},
       "connector='dynamodb' sink already upserts by primary key; do not set mode='upsert' (set partition_key/sort_key "
       "instead)"},
      {{{"connector", "delta"}, {"delivery_guarantee", "exactly_once"}},
       "connector='delta' sink is at-least-once in v1; exactly-once is not yet supported"},
      {{{"connector", "s3"}},
       "format='json' sink requires connector='file', 'parquet', 'iceberg', 'kafka', 'rabbitmq', 'nats', 'pulsar', "
       "'kinesis', 'pubsub', 'redis', 'mysql', 'clickhouse', 'postgres', 'cassandra', 'http', 'elasticsearch', "
       "'opensearch', 'splunk_hec', 'prometheus', 'influxdb', 'firehose', 'dynamodb', 's3_parquet', 'gcs_parquet', "
       "'azure_parquet', 'webhdfs_parquet', 'delta', 'blackhole', 'print', 'collect' or 'changelog' (got 's3')"},
      {{{"connector", "kafka"}, {"format", "protobuf"}, {"json_non_finite", "null"}},
       "table 't': json_non_finite does not apply to format='protobuf', which writes a NaN or an infinity as the IEEE "
       "double itself. Remove the option."},
      {{{"connector", "kafka"}, {"json_non_finite", "NULL"}},
       "table 't': json_non_finite='NULL' is not one of 'null', 'string'"},
      {{{"connector", "parquet"}, {"json_non_finite", "null"}},
       "table 't': json_non_finite applies to a sink that writes JSON, and connector='parquet' does not (its sink is "
       "'parquet_row_sink'). Remove the option."},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_copy(kJsonFile, table("t", c.options)).refusal, c.message);

  // A declared row_kind column clashes with the changelog's own.
  const TableDef kinds = table("t", {{"connector", "collect"}, {"changelog", "true"}},
                               {{"k", columnar::int64()}, {"row_kind", columnar::utf8()}});
  // Has the same columns as the sink, so the reserved name is the only thing left to refuse.
  const TableDef two = table("src2", {{"connector", "file"}, {"format", "json"}}, kinds.columns);
  // row_kind is the second column here, so the clash is by name and does not depend on the
  // declared position.
  EXPECT_EQ(compile_copy(two, kinds).refusal,
            "connector='collect' with changelog='true' reserves the leading 'row_kind' column; rename the declared "
            "'row_kind' column");
}

// The option must end up on the operator that formats the numbers, which is the bridge for a
// string sink and the sink itself for a row sink.
TEST(SinkBindings, NonFiniteJsonGoesToWhoWritesTheJson) {
  // A bridge writes the JSON text: it takes the option, the sink does not.
  const auto kafka = compile_copy(kJsonFile, table("t", {{"connector", "kafka"}, {"json_non_finite", "string"}}));
  ASSERT_EQ(kafka.refusal, "");
  // Second from the end is the operator that writes each row as JSON text for the kafka sink.
  const auto& bridge = kafka.graph.ops.at(kafka.graph.ops.size() - 2);
  EXPECT_EQ(param(bridge, "json_non_finite"), "string");
  // This form is not set for plain JSON; the avro case below gets it without declaring any option.
  EXPECT_EQ(param(bridge, "non_finite_form"), "<absent>");
  EXPECT_EQ(param(kafka.graph.ops.back(), "json_non_finite"), "<absent>");
  const auto avro = compile_copy(kJsonFile, table("t", {{"connector", "kafka"}, {"format", "avro"}}));
  EXPECT_EQ(param(avro.graph.ops.at(avro.graph.ops.size() - 2), "non_finite_form"), "tagged");
  // A file sink writes its own JSON and keeps the option.
  const auto file = compile_copy(kJsonFile, table("t", {{"connector", "file"}, {"json_non_finite", "null"}}));
  // No bridge is planned for a file sink of rows, so the option has to stay in the sink's own
  // parameters.
  EXPECT_EQ(param(file.graph.ops.back(), "json_non_finite"), "null");
}

// A table with a single text column and no format='json' carries lines, not rows. Two such tables
// are joined directly, with nothing parsed or bound between them.
TEST(SinkBindings, TextTablesWriteTheirTextAsItIs) {
  const std::vector<RowColumn> text{{"line", columnar::utf8()}};
  // Leaving out format is what makes this a text source; with format='json' the same single column
  // would be carried as rows.
  const TableDef source = table("lines", {{"connector", "file"}, {"path", "/in.txt"}}, text);
  struct Case {
    Params options;
    // One field serves both outcomes. A case that ends the wrong way still fails, because an
    // operator kind never equals a refusal's message.
    std::string kind;  // or the refusal
  };
  // The same options can plan differently than for rows: 's3' is accepted here, and exactly_once
  // on it selects the two-phase string sink. Native clickhouse inserts are refused because a line
  // of text has no typed columns to write.
  const Case cases[] = {
      {{{"connector", "file"}}, "file_text_sink"},
      {{{"connector", "s3"}}, "s3_text_sink"},
      {{{"connector", "s3"}, {"delivery_guarantee", "exactly_once"}}, "s3_2pc_string_sink"},
      {{{"connector", "gcs_parquet"}}, "gcs_parquet_string_sink"},
      {{{"connector", "clickhouse"}, {"insert_format", "native"}},
       "connector='clickhouse' insert_format='native' writes typed columns: declare the table's columns, or "
       "format='json'"},
      {{{"connector", "file"}, {"json_non_finite", "null"}},
       "table 'out': json_non_finite applies to a sink that writes JSON, and this sink writes each record's text as "
       "it is (a single TEXT column without format='json'). Remove the option."},
      // A connector of rows only takes rows, from a one-column table too.
      {{{"connector", "blackhole"}},
       "source and sink tables must use the same channel (string vs row): table 'lines' has one column and no "
       "format='json', so it carries text lines, while 'out' carries rows; add format='json' to 'lines'"},
  };
  for (const auto& c : cases) {
    const auto compiled = compile_copy(source, table("out", c.options, text));
    if (!compiled.refusal.empty()) {
      EXPECT_EQ(compiled.refusal, c.kind);
      // A refused case has no operators to look at, so the checks on the graph are skipped.
      continue;
    }
    // Exactly the source and the sink: a bridge, a key or a column binding would make a third
    // operator. It also guards the indexing below.
    ASSERT_EQ(compiled.graph.ops.size(), 2u);
    EXPECT_EQ(compiled.graph.ops[1].type, c.kind);
    EXPECT_EQ(compiled.graph.ops[1].out_channel, "string");
    // Lines are written whole, so the sink is given no column layout.
    EXPECT_EQ(param(compiled.graph.ops[1], "schema_columns"), "<absent>");
  }
}

}  // namespace
}  // namespace rivul::sql::testing
