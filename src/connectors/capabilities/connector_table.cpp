/*
 * Holds the compile-time table of connectors and answers lookups over it. Small arrays of options,
 * required names and formats come first, and the rows of kRows refer to them through spans, so
 * each array is declared before the table and lives as long as the program. find_connector goes
 * from a name or alias to a row, connector_of_kind goes from an operator kind back to its row, and
 * quoted_connector_names turns the rows a predicate picks into text for a message. The lookups
 * scan from the top and the first match wins. Nothing here changes at run time, so they can be
 * called in any order.
 */
#include "connectors/capabilities/connector_table.h"

#include <array>
#include <vector>

namespace rivul::connectors {

namespace {

using B = SourceBounds;
using std::string_view;

// The options the engine's kinds of a connector read, beside the ones the
// SQL layer interprets itself (format, mode, primary_key, ...).
constexpr ConnectorOption kFileOptions[] = {
    {"path", {},
     "the file read (a directory: each regular file in it, in name order) or written; at parallelism 2 or more "
     "sink subtask N writes path.N"},
    {"dir", "path",
     "the directory an exactly-once sink (delivery_guarantee='exactly_once') commits its files into, under "
     "committed/"},
    {"batch_size", "256", "the lines a source reads into one batch"},
    {"write_mode", {},
     "'overwrite': the sink writes beside its target and replaces it whole at the end of the input (one subtask; "
     "with partition_by, the whole set of partitions)"},
    {"append", "false", "'true': the sink adds to an existing file instead of emptying it first"},
    {"partition_by", {},
     "the sink writes each row into path.V, one file per value V of this column; with write_mode='overwrite', "
     "columns separated by ',' and path a directory of one file per key, replaced whole at the end"},
    {"max_line_bytes", "1073741824 (1 GiB)", "the longest line a source reads; a longer one fails the job"},
};
// One entry with two alternatives: a file table satisfies it with path or with dir. Two separate
// entries would ask for both at once.
constexpr string_view kFileRequired[] = {"path|dir"};
// Needed because a row that leaves formats empty takes 'json' alone; without this list 'raw' would
// not count as a format of the connector.
constexpr string_view kFileFormats[] = {"json", "raw"};
// Shared by the file and parquet rows. The name has to match an entry in the options of each, and
// both kFileOptions and kParquetOptions list dir, so renaming that option means renaming it here
// too.
constexpr string_view kStagingDir[] = {"dir"};
// An entry with '=' covers that one value, an entry without it the option whatever its value. So
// changelog=false is inert on a collect table while changelog=true is not covered, and primary_key
// is inert with any columns.
constexpr string_view kCollectInert[] = {"mode=upsert", "mode=cdc", "primary_key", "changelog=false"};
// The second field of an entry is text for a reader and not always a literal value: 'path' as the
// default of dir means that dir falls back to what the path option holds, while 'true' and
// '.parquet' are the values themselves.
constexpr ConnectorOption kParquetOptions[] = {
    {"path", {},
     "the Parquet file read (a directory: its .parquet files, shared among the subtasks), or the directory a sink "
     "writes its part files into"},
    {"prefix", {}, "a source reads every file under this directory (or the file itself) whose name ends in suffix"},
    {"recursive", "true", "with prefix: 'true' reads the files of its subdirectories too"},
    {"suffix", ".parquet", "with prefix: the ending of the names of the files read; '' reads every file"},
    {"dir", "path",
     "the directory an exactly-once sink (delivery_guarantee='exactly_once') commits its part files into, under "
     "committed/"},
};
// Each of the three gives a location, for reading, for writing or for the exactly-once sink, so
// one is enough. An entry can only say that one of them must be there; it cannot say which
// direction of the table needs which.
constexpr string_view kParquetRequired[] = {"path|prefix|dir"};
// Two names for one location, with path first: given path='/a' and table_root='/b', the root is
// '/a'.
constexpr ConnectorOption kDeltaOptions[] = {
    {"path", {}, "the root of the table: its Parquet parts and its transaction log, _delta_log/"},
    {"table_root", "path", "the table's root, when path is not set"},
};
// Lists both names, so a table that sets only table_root is complete.
constexpr string_view kDeltaRequired[] = {"path|table_root"};
// Empty braces as a default mean that nothing holds when the option is unset, as for job_id. The
// default of coordinator_port is a phrase and not a number, so this field must not be parsed as a
// value of the option.
constexpr ConnectorOption kQueryableStateOptions[] = {
    {"coordinator_host", "127.0.0.1", "the host of the coordinator whose queryable-state endpoint is read"},
    {"coordinator_port", "the embedded engine's own endpoint",
     "the port of that endpoint (an engine opened through the C interface fills in its own)"},
    {"job_id", {}, "the job whose GROUP BY state is read"},
    {"role", "__rivul_subtask", "the operator of the job whose state is read"},
    {"slot", "agg", "the state slot read; agg.agg_4 reads the GROUP BY of plan node agg_4 where several share a subtask"},
    {"limit", "100000", "the most rows one scan returns"},
    {"batch_size", "256", "the rows of one batch"},
};
// The embedded engine gives a table without a coordinator_port its own.
constexpr string_view kQueryableStateRequired[] = {"job_id"};
// The file holds a net result: a row inserted twice and retracted once is written once, and one
// retracted as often as it was inserted does not appear. This is why the changelog row in kRows
// keys both of its sinks by whole_row: equal rows have to meet on one subtask for their counts to
// cancel.
constexpr ConnectorOption kChangelogOptions[] = {
    {"path", {},
     "the JSON-lines file that holds, at the end of the input, the rows the changelog leaves (each row as many "
     "times as it is present); at parallelism 2 or more subtask N writes path.N"},
};
// A name without '|' leaves no alternative: unlike a file table, a changelog table cannot give dir
// instead.
constexpr string_view kPathOnly[] = {"path"};

// Flags that several rows share are constants, so that their spelling cannot differ from row to
// row; a flag that one row uses is written in the row. This one stands in eight rows, from
// http_poll to influxdb.
constexpr std::string_view kFlagHttp = "RIVUL_WITH_HTTP";
// Used by kinesis, firehose and dynamodb; the S3 rows depend on the narrower flag below instead.
constexpr std::string_view kFlagAws = "RIVUL_WITH_AWS";
// Used by s3 and s3_parquet, while gcs_parquet and azure_parquet carry flags of their own.
constexpr std::string_view kFlagS3 = "RIVUL_WITH_AWS_S3";

// The order of the rows shows in messages and decides which row a lookup finds first. Within a
// row, designated initialisers have to follow the order in which ConnectorRow declares its fields,
// and a field left out keeps its default, which for a kind means that the use is refused. The
// cassandra row, for example, sets sink and upsert_sink but no source: it can be written, also
// with mode='upsert', but not read, and its empty exactly_once_sink refuses exactly-once delivery
// with the standard message and its at_least_once_why. to_array counts the rows, so a new one
// needs no size changed.
constexpr auto kRows = std::to_array<ConnectorRow>({
    {.name = "file",
     .alias = "filesystem",
     .source = "file_json_source",
     .text_source = "file_text_source",
     .sink = "file_json_sink",
     .upsert_sink = "file_json_upsert_sink",
     .upsert_sink_state_key = SinkStateKey::primary_key,
     .exactly_once_sink = "file_2pc_sink_row",
     .text_sink = "file_text_sink",
     .bounds = B::bounded,
     .engine_kinds = true,
     .options = kFileOptions,
     .required = kFileRequired,
     .exactly_once_options = kStagingDir,
     .formats = kFileFormats},
    {.name = "queryable_state",
     .source = "queryable_state_row_source",
     .engine_kinds = true,
     .options = kQueryableStateOptions,
     .required = kQueryableStateRequired},
    {.name = "parquet",
     .source = "parquet_row_source",
     .text_source = "parquet_string_source",
     .sink = "parquet_row_sink",
     .exactly_once_sink = "parquet_row_2pc_sink",
     .text_sink = "parquet_string_sink",
     .typed_files = true,
     .bounds = B::bounded,
     .engine_kinds = true,
     .options = kParquetOptions,
     .required = kParquetRequired,
     .exactly_once_options = kStagingDir},
    {.name = "iceberg",
     .source = "iceberg_row_source",
     .sink = "iceberg_row_sink",
     .upsert_sink = "iceberg_row_sink",
     .upsert_key_param = "equality_key",
     .exactly_once_refusal = "connector='iceberg' provides exactly-once via 2PC when the job checkpoints; the "
                             "explicit exactly_once flag is not yet wired",
     .bounds = B::bounded,
     .build_flag = "RIVUL_WITH_ICEBERG"},
    {.name = "nexmark", .source = "nexmark_source", .bounds = B::unbounded},
    {.name = "kafka",
     .source = "kafka_source_string",
     .bridge = SourceBridge::json_columnar,
     .text_source = "kafka_source_string",
     .sink = "kafka_sink_string",
     .sink_takes_text = true,
     .upsert_sink = "kafka_upsert_sink_string",
     .exactly_once_sink = "kafka_2pc_sink_string",
     .text_sink = "kafka_sink_string",
     .registry_formats = true,
     .bounds = B::unbounded,
     .build_flag = "RIVUL_WITH_KAFKA"},
    {.name = "websocket",
     .source = "websocket_source_string",
     .bridge = SourceBridge::json_columnar,
     .text_source = "websocket_source_string",
     .build_flag = "RIVUL_WITH_WEBSOCKET"},
    {.name = "rabbitmq",
     .source = "rabbitmq_source_string",
     .bridge = SourceBridge::json,
     .text_source = "rabbitmq_source_string",
     .sink = "rabbitmq_sink_string",
     .sink_takes_text = true,
     .text_sink = "rabbitmq_sink_string",
     .at_least_once_why = " (publisher confirms; no producer dedup key)",
     .bounds = B::unbounded,
     .build_flag = "RIVUL_WITH_RABBITMQ"},
    {.name = "nats",
     .source = "nats_source_string",
     .bridge = SourceBridge::json,
     .text_source = "nats_source_string",
     .sink = "nats_sink_string",
     .sink_takes_text = true,
     .text_sink = "nats_sink_string",
     .at_least_once_why = " (publisher acks; no producer dedup key)",
     .bounds = B::unbounded,
     .build_flag = "RIVUL_WITH_NATS"},
    {.name = "pulsar",
     .source = "pulsar_source_string",
     .bridge = SourceBridge::json,
     .text_source = "pulsar_source_string",
     .sink = "pulsar_sink_string",
     .sink_takes_text = true,
     .text_sink = "pulsar_sink_string",
     .at_least_once_why = " (publisher acks; producer dedup not wired)",
     .bounds = B::unbounded,
     .build_flag = "RIVUL_WITH_PULSAR"},
    {.name = "kinesis",
     .source = "kinesis_source",
     .bridge = SourceBridge::json,
     .text_source = "kinesis_source",
     .sink = "kinesis_sink",
     .sink_takes_text = true,
     .at_least_once_why = " (Kinesis has no producer dedup key)",
     .bounds = B::unbounded,
     .build_flag = kFlagAws},
    {.name = "http_poll",
     .source = "http_poll_source",
     .bridge = SourceBridge::json,
     .text_source = "http_poll_source",
     .build_flag = kFlagHttp},
    {.name = "pubsub",
     .source = "pubsub_source",
     .bridge = SourceBridge::json,
     .text_source = "pubsub_source",
     .sink = "pubsub_sink",
     .sink_takes_text = true,
     .text_sink = "pubsub_sink",
     .at_least_once_why = " (Pub/Sub publish has no producer dedup key)",
     .bounds = B::unbounded,
     .build_flag = kFlagHttp},
    {.name = "redis",
     .source = "redis_source",
     .bridge = SourceBridge::json,
     .text_source = "redis_source",
     .sink = "redis_sink",
     .sink_takes_text = true,
     .upsert_sink = "redis_upsert_sink",
     .upsert_key_param = "key_columns",
     .text_sink = "redis_sink",
     .at_least_once_why = " (Redis Streams XADD has no producer dedup key)",
     .bounds = B::unbounded,
     .build_flag = "RIVUL_WITH_REDIS"},
    {.name = "mysql",
     .source = "mysql_source",
     .cdc_source = "mysql_cdc_source",
     .bridge = SourceBridge::json,
     .text_source = "mysql_source",
     .text_cdc_source = "mysql_cdc_source",
     .sink = "mysql_sink",
     .sink_takes_text = true,
     .upsert_sink = "mysql_upsert_sink",
     .upsert_key_param = "key_columns",
     .text_sink = "mysql_sink",
     .bounds = B::unbounded_in_cdc_mode,
     .build_flag = "RIVUL_WITH_MYSQL"},
    {.name = "clickhouse",
     .source = "clickhouse_source",
     .bridge = SourceBridge::json,
     .text_source = "clickhouse_text_source",
     .sink = "clickhouse_sink",
     .sink_takes_text = true,
     .sink_batches = SinkBatches::any,
     .native_sink = "clickhouse_native_sink",
     .text_sink = "clickhouse_sink",
     .bounds = B::bounded,
     .build_flag = "RIVUL_WITH_CLICKHOUSE"},
    {.name = "postgres",
     .source = "postgres_source",
     .cdc_source = "postgres_cdc_source",
     .bridge = SourceBridge::json,
     .text_source = "postgres_text_source",
     .text_cdc_source = "postgres_cdc_text_source",
     .sink = "postgres_sink",
     .sink_takes_text = true,
     .upsert_sink = "postgres_upsert_sink",
     .upsert_key_param = "key_columns",
     .exactly_once_sink = "postgres_2pc_sink",
     .text_sink = "postgres_sink",
     .bounds = B::unbounded_in_cdc_mode,
     .build_flag = "RIVUL_WITH_POSTGRES"},
    {.name = "cassandra",
     .sink = "cassandra_sink_string",
     .sink_takes_text = true,
     .upsert_sink = "cassandra_upsert_sink_string",
     .upsert_key_param = "key_columns",
     .text_sink = "cassandra_sink_string",
     .at_least_once_why = " (idempotent for a stable primary key)",
     .build_flag = "RIVUL_WITH_CASSANDRA"},
    {.name = "http", .sink = "http_sink", .sink_takes_text = true, .bounds = B::unbounded, .build_flag = kFlagHttp},
    {.name = "elasticsearch",
     .sink = "elasticsearch_sink",
     .sink_takes_text = true,
     .at_least_once_why = " (use document_id for idempotent writes)",
     .build_flag = kFlagHttp},
    {.name = "opensearch",
     .sink = "opensearch_sink",
     .sink_takes_text = true,
     .at_least_once_why = " (use document_id for idempotent writes)",
     .build_flag = kFlagHttp},
    {.name = "splunk_hec",
     .alias = "splunk",
     .sink = "splunk_hec_sink",
     .sink_takes_text = true,
     .label = " (Splunk HEC)",
     .build_flag = kFlagHttp},
    {.name = "prometheus",
     .sink = "prometheus_sink",
     .sink_takes_text = true,
     .label = " (Pushgateway)",
     .build_flag = kFlagHttp},
    {.name = "influxdb",
     .sink = "influxdb_sink",
     .sink_takes_text = true,
     .at_least_once_why = " (set timestamp_field for idempotent writes)",
     .build_flag = kFlagHttp},
    {.name = "firehose", .sink = "firehose_sink", .sink_takes_text = true, .build_flag = kFlagAws},
    {.name = "dynamodb",
     .sink = "dynamodb_sink",
     .sink_takes_text = true,
     .exactly_once_refusal = "connector='dynamodb' sink is at-least-once with idempotent overwrite (effectively-once "
                             "via a stable primary key); 2PC exactly-once is not supported",
     .upsert_refusal = "connector='dynamodb' sink already upserts by primary key; do not set mode='upsert' (set "
                       "partition_key/sort_key instead)",
     .build_flag = kFlagAws},
    {.name = "s3",
     .text_sink = "s3_text_sink",
     .text_exactly_once_sink = "s3_2pc_string_sink",
     .bounds = B::bounded,
     .build_flag = kFlagS3},
    {.name = "s3_parquet",
     .text_source = "s3_parquet_string_source",
     .sink = "s3_parquet_string_sink",
     .sink_takes_text = true,
     .exactly_once_sink = "s3_parquet_2pc_string_sink",
     .text_sink = "s3_parquet_string_sink",
     .text_exactly_once_sink = "s3_parquet_2pc_string_sink",
     .bounds = B::bounded,
     .build_flag = kFlagS3},
    {.name = "gcs_parquet",
     .text_source = "gcs_parquet_string_source",
     .sink = "gcs_parquet_string_sink",
     .sink_takes_text = true,
     .exactly_once_sink = "gcs_parquet_2pc_string_sink",
     .text_sink = "gcs_parquet_string_sink",
     .text_exactly_once_sink = "gcs_parquet_2pc_string_sink",
     .bounds = B::bounded,
     .build_flag = "RIVUL_WITH_GCS"},
    {.name = "azure_parquet",
     .text_source = "azure_parquet_string_source",
     .sink = "azure_parquet_string_sink",
     .sink_takes_text = true,
     .exactly_once_sink = "azure_parquet_2pc_string_sink",
     .text_sink = "azure_parquet_string_sink",
     .text_exactly_once_sink = "azure_parquet_2pc_string_sink",
     .bounds = B::bounded,
     .build_flag = "RIVUL_WITH_AZURE"},
    {.name = "webhdfs_parquet",
     .text_source = "webhdfs_parquet_string_source",
     .sink = "webhdfs_parquet_string_sink",
     .sink_takes_text = true,
     .exactly_once_sink = "webhdfs_parquet_2pc_string_sink",
     .text_sink = "webhdfs_parquet_string_sink",
     .text_exactly_once_sink = "webhdfs_parquet_2pc_string_sink",
     .bounds = B::bounded,
     .build_flag = "RIVUL_WITH_WEBHDFS"},
    {.name = "delta",
     .sink = "delta_row_sink",
     .exactly_once_refusal = "connector='delta' sink is at-least-once in v1; exactly-once is not yet supported",
     .upsert_refusal = "connector='delta' sink does not support mode='upsert' (append-only v1)",
     .typed_files = true,
     .bounds = B::bounded,
     .engine_kinds = true,
     .options = kDeltaOptions,
     .required = kDeltaRequired},
    // Sinks that write a changelog as it comes write an upsert stream too.
    {.name = "blackhole",
     .sink = "blackhole_sink_row",
     .sink_takes_changelog = true,
     .sink_batches = SinkBatches::any,
     .upsert_sink = "blackhole_sink_row",
     .engine_kinds = true},
    {.name = "print",
     .sink = "print_sink_row",
     .sink_takes_changelog = true,
     .upsert_sink = "print_sink_row",
     .engine_kinds = true},
    {.name = "collect",
     .sink = "collect_sink_row",
     .sink_batches = SinkBatches::inserts,
     .engine_kinds = true,
     .inert_options = kCollectInert,
     .inert_why = "its stream carries every row the query gives, each with its kind in a leading 'row_kind' column "
                  "when the query updates its rows"},
    {.name = "changelog",
     .sink = "changelog_net_sink",
     .sink_takes_changelog = true,
     .sink_takes_retractions = true,
     .upsert_sink = "changelog_net_sink",
     .sink_state_key = SinkStateKey::whole_row,
     .upsert_sink_state_key = SinkStateKey::whole_row,
     .engine_kinds = true,
     .options = kChangelogOptions,
     .required = kPathOnly},
    // Known by name only: the sources of C++ pipelines, and connectors that
    // plugins or build features add without a table binding.
    {.name = "generator", .alias = "int64", .bounds = B::bounded},
    {.name = "mongodb", .alias = "mongo", .build_flag = "RIVUL_WITH_MONGODB"},
    {.name = "mqtt", .build_flag = "RIVUL_WITH_MQTT"},
    {.name = "avro", .build_flag = "RIVUL_WITH_AVRO"},
    {.name = "etcd", .build_flag = "RIVUL_WITH_ETCD"},
});

}  // namespace

// The span views static storage, so it and the names inside its rows stay valid for the whole run
// and callers need not copy them.
std::span<const ConnectorRow> connector_table() { return kRows; }

// The match is exact and case-sensitive: 'file' and 'filesystem' both give the file row, 'File'
// gives null. A name or alias that two rows shared would never lead to the later one, so a new row
// needs names no other row uses. The pointer refers to the static table and is not the caller's to
// free.
const ConnectorRow* find_connector(std::string_view name) {
  // A row without an alias holds an empty one, which an empty name would equal: '' would pass the
  // file row and come back as queryable_state, the first row with no alias.
  if (name.empty()) return nullptr;
  for (const ConnectorRow& row : kRows) {
    if (row.name == name || row.alias == name) return &row;
  }
  return nullptr;
}

// A kind may stand in several fields of one row, as kafka_source_string does in source and
// text_source. That does no harm, because the answer is the row and not the field; a caller that
// needs the role of the kind has to compare the fields itself. If two rows listed the same kind,
// the earlier one would be returned.
const ConnectorRow* connector_of_kind(std::string_view kind) {
  // Kind fields a row does not use are empty, so an empty kind would match the first row that
  // leaves one out: file, through its cdc_source.
  if (kind.empty()) return nullptr;
  for (const ConnectorRow& row : kRows) {
    // These are the ten fields of ConnectorRow that hold a kind. A kind field added to the struct
    // has to be added here as well, or a kind that stands only there yields null. The list copies
    // views and not text, so it allocates no strings.
    for (std::string_view k : {row.source, row.cdc_source, row.text_source, row.text_cdc_source, row.sink,
                               row.native_sink, row.upsert_sink, row.exactly_once_sink, row.text_sink,
                               row.text_exactly_once_sink}) {
      if (k == kind) return &row;
    }
  }
  // Rows known by name only, such as mqtt, have no kinds, so nothing leads back to them from here.
  return nullptr;
}

// Takes a plain function pointer, so a lambda passed here cannot capture anything. Aliases are
// left out of the text. When no row qualifies the result is an empty string, which a caller that
// builds a sentence around it has to allow for.
std::string quoted_connector_names(bool (*has)(const ConnectorRow&)) {
  // Collected first, because the separator before the last name differs from the others and which
  // name is last is known only after every row has been tested. The views point into kRows, so no
  // text is copied until out is built.
  std::vector<std::string_view> names;
  for (const ConnectorRow& row : kRows) {
    if (has(row)) names.push_back(row.name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 gives 2, which is not the size, so ', ' is added; i = 2 gives 3, so
    // ' or ' is added. Two names give 'a' or 'b', and a single name gets no separator.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out.append("'").append(names[i]).append("'");
  }
  return out;
}

}  // namespace rivul::connectors
