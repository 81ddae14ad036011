#include "sql/plan/connector_bindings.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "columnar/type.h"
#include "json/json.h"
#include "sql/catalog/type_mapping.h"
#include "sql/plan/planner_internal.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

using plan_detail::unsupported;

namespace {

const std::string* property(const TableDef& table, std::string_view key) {
  auto it = table.properties.find(key);
  return it == table.properties.end() ? nullptr : &it->second;
}

bool property_is(const TableDef& table, std::string_view key, std::string_view value) {
  const std::string* v = property(table, key);
  return v != nullptr && *v == value;
}

// Options the planner reads itself instead of handing them to the operator.
constexpr std::array<std::string_view, 7> kConsumedOptions = {
    "connector",          "format",           "event_time_column",   "watermark_delay_ms",
    "idle_timeout_ms",    "allowed_lateness_ms", "late_records_to_dlq",
};

bool is_consumed(std::string_view key) {
  for (std::string_view k : kConsumedOptions) {
    if (k == key) return true;
  }
  return false;
}

std::string key_column_text(const TableDef& table) { return plan_detail::comma_list(table.primary_key); }

// kafka and websocket decode JSON text into columns unless told otherwise.
std::string columnar_bridge(const TableDef& table) {
  const std::string* v = property(table, "columnar_decode");
  if (v != nullptr && (*v == "false" || *v == "0")) return kind::json_string_to_row;
  return kind::json_string_to_row_columnar;
}

RowConnectorBinding string_source(std::string source, std::string bridge = kind::json_string_to_row) {
  return {std::move(source), "string", std::move(bridge), {}};
}

[[noreturn]] void refuse_exactly_once(const std::string& connector, std::string_view why) {
  unsupported("connector='" + connector + "' sink is at-least-once" + std::string(why) +
              "; exactly-once delivery is not supported");
}

[[noreturn]] void refuse_upsert(const std::string& connector) {
  unsupported("connector='" + connector + "' sink does not support mode='upsert'");
}

// A sink that is at-least-once and append-only: refused with either flag.
RowConnectorBinding plain_string_sink(const TableDef& table, const std::string& connector, std::string sink,
                                      std::string_view why = {}) {
  if (table.is_exactly_once()) refuse_exactly_once(connector, why);
  if (table.is_upsert()) refuse_upsert(connector);
  return {std::move(sink), "string", kind::row_to_json_string, {}};
}

bool is_object_store_parquet(const std::string& connector) {
  return connector == "s3_parquet" || connector == "gcs_parquet" || connector == "azure_parquet" ||
         connector == "webhdfs_parquet";
}

}  // namespace

const std::string& require_property(const TableDef& table, const std::string& key) {
  const std::string* v = property(table, key);
  if (v == nullptr) unsupported("table " + table.name + " missing required property: " + key);
  return *v;
}

std::optional<std::string> registry_format_of(const TableDef& table) {
  const std::string* format = property(table, "format");
  if (format == nullptr) return std::nullopt;
  if (*format == "avro" || *format == "protobuf") return *format;
  if (*format == "json-schema" || *format == "json_schema" || *format == "jsonschema") return "json-schema";
  return std::nullopt;
}

void require_kafka_for_registry_format(const TableDef& table, const std::string& connector) {
  const auto format = registry_format_of(table);
  if (!format || connector == "kafka") return;
  unsupported("table " + table.name + ": format='" + *format +
              "' (Confluent Schema Registry framing) is supported on connector='kafka' only (got connector='" +
              connector + "')");
}

bool registry_format_is_binary(const TableDef& table) {
  const auto format = registry_format_of(table);
  return format && (*format == "avro" || *format == "protobuf");
}

ParamMap build_params(const TableDef& table) {
  ParamMap params;
  for (const auto& [key, value] : table.properties) {
    if (is_credential_option(key) && !value.empty() && !value.starts_with("env://")) {
      unsupported("table " + table.name + ": option '" + key +
                  "' holds a credential, which a job may carry only as a reference: give it as "
                  "'env://VARIABLE' naming the environment variable that holds it");
    }
    if (!is_consumed(key)) params.emplace(key, value);
  }
  return params;
}

std::vector<RowColumn> row_columns_of(const TableDef& table) { return table.columns; }

std::string decimal_columns_of(const TableDef& table) {
  std::string out;
  for (const auto& column : table.columns) {
    if (column.type == nullptr || column.type->id() != columnar::Type::DECIMAL128) continue;
    if (!out.empty()) out += ',';
    out += column.name + ':' + std::to_string(static_cast<const columnar::DecimalType&>(*column.type).scale());
  }
  return out;
}

ParamMap row_source_params(const TableDef& table) {
  ParamMap params = build_params(table);
  if (std::string decimals = decimal_columns_of(table); !decimals.empty()) {
    params["decimal_columns"] = std::move(decimals);
  }
  params["schema_columns"] = serialize_row_schema(row_columns_of(table), RowLayout::text_timestamps);
  return params;
}

void check_string_channel_table(const TableDef& table) {
  if (table.columns.size() != 1) {
    unsupported("table " + table.name +
                " has multiple columns but no format='json' - declare format='json' for multi-column tables");
  }
  const RowColumn& column = table.columns.front();
  if (column.type == nullptr || column.type->id() != columnar::Type::STRING) {
    unsupported("string-channel table " + table.name + " column " + column.name + " must be TEXT/VARCHAR (got " +
                (column.type == nullptr ? std::string("no type") : arrow_to_sql_type_string(*column.type)) + ")");
  }
}

RowConnectorBinding row_source_binding_for(const TableDef& table) {
  const std::string& c = require_property(table, "connector");
  require_kafka_for_registry_format(table, c);
  if (c == "file" || c == "filesystem") return {"file_json_source", "row", "", {}};
  if (c == "queryable_state") return {"queryable_state_row_source", "row", "", {}};
  if (c == "parquet") return {"parquet_row_source", "row", "", {}};
  if (c == "iceberg") return {"iceberg_row_source", "row", "", {}};
  if (c == "nexmark") return {"nexmark_source", "row", "", {}};
  if (c == "kafka") {
    RowConnectorBinding b = string_source("kafka_source_string", columnar_bridge(table));
    if (auto format = registry_format_of(table)) b.params["format"] = *format;
    return b;
  }
  if (c == "websocket") return string_source("websocket_source_string", columnar_bridge(table));
  if (c == "rabbitmq") return string_source("rabbitmq_source_string");
  if (c == "nats") return string_source("nats_source_string");
  if (c == "pulsar") return string_source("pulsar_source_string");
  if (c == "kinesis") return string_source("kinesis_source");
  if (c == "http_poll") return string_source("http_poll_source");
  if (c == "pubsub") return string_source("pubsub_source");
  if (c == "redis") return string_source("redis_source");
  if (c == "mysql") return string_source(property_is(table, "mode", "cdc") ? "mysql_cdc_source" : "mysql_source");
  if (c == "clickhouse") return string_source("clickhouse_source");
  if (c == "postgres") {
    return string_source(property_is(table, "mode", "cdc") ? "postgres_cdc_source" : "postgres_source");
  }
  unsupported("format='json' source requires connector='file', 'kafka', 'parquet', 'nexmark', 'kinesis', "
              "'http_poll', 'pubsub', 'redis', 'mysql', 'clickhouse', 'postgres' or 'websocket' (got '" +
              c + "')");
}

ScanSourceSpec row_scan_source_spec(const TableDef& table) {
  const RowConnectorBinding binding = row_source_binding_for(table);
  if (!binding.bridge.empty()) {
    unsupported("ANALYZE: table " + table.name + " uses connector '" + require_property(table, "connector") +
                "', a string-channel source that needs a string->row bridge and is not a bounded scan; ANALYZE "
                "supports bounded Row sources (file/json, parquet)");
  }
  return {binding.kind, row_source_params(table)};
}

RowConnectorBinding row_sink_binding_for(const TableDef& table) {
  const std::string& c = require_property(table, "connector");
  require_kafka_for_registry_format(table, c);
  const bool upsert = table.is_upsert();
  const bool exactly_once = table.is_exactly_once();
  const auto row = [](std::string sink) { return RowConnectorBinding{std::move(sink), "row", "", {}}; };
  const auto text = [](std::string sink) {
    return RowConnectorBinding{std::move(sink), "string", kind::row_to_json_string, {}};
  };
  const auto keyed = [&](RowConnectorBinding b) {
    b.params["key_columns"] = key_column_text(table);
    return b;
  };

  if (c == "file" || c == "filesystem") {
    if (property(table, "partition_by") == nullptr) {
      return row(exactly_once ? "file_2pc_sink_row" : upsert ? "file_json_upsert_sink" : "file_json_sink");
    }
    if (property_is(table, "write_mode", "overwrite")) return row("partition_overwrite_sink");
    if (upsert || exactly_once) {
      unsupported("connector='file' partition_by is append-only and cannot be combined with mode='upsert' or "
                  "exactly-once delivery");
    }
    return row("partition_file_sink");
  }
  if (c == "kafka") {
    RowConnectorBinding b =
        text(exactly_once ? "kafka_2pc_sink_string" : upsert ? "kafka_upsert_sink_string" : "kafka_sink_string");
    if (auto format = registry_format_of(table)) b.params["format"] = *format;
    return b;
  }
  if (c == "nats") return plain_string_sink(table, c, "nats_sink_string", " (publisher acks; no producer dedup key)");
  if (c == "rabbitmq") {
    return plain_string_sink(table, c, "rabbitmq_sink_string", " (publisher confirms; no producer dedup key)");
  }
  if (c == "pulsar") {
    return plain_string_sink(table, c, "pulsar_sink_string", " (publisher acks; producer dedup not wired)");
  }
  if (c == "cassandra") {
    if (exactly_once) refuse_exactly_once(c, " (idempotent for a stable primary key)");
    return upsert ? keyed(text("cassandra_upsert_sink_string")) : text("cassandra_sink_string");
  }
  if (c == "clickhouse") {
    const std::string* insert_format = property(table, "insert_format");
    if (exactly_once) refuse_exactly_once(c, "");
    if (upsert) refuse_upsert(c);
    if (insert_format != nullptr && *insert_format == "native") {
      if (property_is(table, "write_mode", "overwrite")) {
        unsupported("connector='clickhouse' insert_format='native' cannot back a full-refresh materialised view: "
                    "each refresh would append the whole result again");
      }
      if (property_is(table, "changelog", "true")) {
        unsupported("connector='clickhouse' insert_format='native' does not support changelog='true'");
      }
      RowConnectorBinding b = row("clickhouse_native_sink");
      b.params["sql_column_types"] = render_sql_column_types(table);
      return b;
    }
    if (insert_format != nullptr && *insert_format != "jsoneachrow") {
      unsupported("connector='clickhouse': insert_format='" + *insert_format +
                  "' is not one of 'native', 'jsoneachrow'");
    }
    RowConnectorBinding b = text("clickhouse_sink");
    b.params["format"] = "jsoneachrow";
    return b;
  }
  if (c == "postgres") {
    if (exactly_once) return text("postgres_2pc_sink");
    return upsert ? keyed(text("postgres_upsert_sink")) : text("postgres_sink");
  }
  if (c == "http") return plain_string_sink(table, c, "http_sink");
  if (c == "pubsub") {
    return plain_string_sink(table, c, "pubsub_sink", " (Pub/Sub publish has no producer dedup key)");
  }
  if (c == "elasticsearch" || c == "opensearch") {
    return plain_string_sink(table, c, c + "_sink", " (use document_id for idempotent writes)");
  }
  if (c == "splunk_hec" || c == "splunk") {
    if (exactly_once) {
      unsupported("connector='" + c + "' (Splunk HEC) sink is at-least-once; exactly-once delivery is not supported");
    }
    if (upsert) refuse_upsert(c);
    return text("splunk_hec_sink");
  }
  if (c == "prometheus") {
    if (exactly_once) {
      unsupported("connector='prometheus' (Pushgateway) sink is at-least-once; exactly-once delivery is not supported");
    }
    if (upsert) refuse_upsert(c);
    return text("prometheus_sink");
  }
  if (c == "influxdb") {
    return plain_string_sink(table, c, "influxdb_sink", " (set timestamp_field for idempotent writes)");
  }
  if (c == "kinesis") return plain_string_sink(table, c, "kinesis_sink", " (Kinesis has no producer dedup key)");
  if (c == "redis") {
    if (exactly_once) refuse_exactly_once(c, " (Redis Streams XADD has no producer dedup key)");
    return upsert ? keyed(text("redis_upsert_sink")) : text("redis_sink");
  }
  if (c == "mysql") {
    if (exactly_once) refuse_exactly_once(c, "");
    return upsert ? keyed(text("mysql_upsert_sink")) : text("mysql_sink");
  }
  if (c == "firehose") return plain_string_sink(table, c, "firehose_sink");
  if (c == "dynamodb") {
    if (exactly_once) {
      unsupported("connector='dynamodb' sink is at-least-once with idempotent overwrite (effectively-once via a "
                  "stable primary key); 2PC exactly-once is not supported");
    }
    if (upsert) {
      unsupported("connector='dynamodb' sink already upserts by primary key; do not set mode='upsert' (set "
                  "partition_key/sort_key instead)");
    }
    return text("dynamodb_sink");
  }
  if (c == "parquet") {
    if (upsert) refuse_upsert(c);
    return row(exactly_once ? "parquet_row_2pc_sink" : "parquet_row_sink");
  }
  if (is_object_store_parquet(c)) {
    if (upsert) refuse_upsert(c);
    return text(c + (exactly_once ? "_2pc_string_sink" : "_string_sink"));
  }
  if (c == "delta") {
    if (upsert) unsupported("connector='delta' sink does not support mode='upsert' (append-only v1)");
    if (exactly_once) unsupported("connector='delta' sink is at-least-once in v1; exactly-once is not yet supported");
    return row("delta_row_sink");
  }
  if (c == "iceberg") {
    if (exactly_once) {
      unsupported("connector='iceberg' provides exactly-once via 2PC when the job checkpoints; the explicit "
                  "exactly_once flag is not yet wired");
    }
    if (upsert && table.primary_key.empty()) {
      unsupported("connector='iceberg' mode='upsert' requires a PRIMARY KEY (or primary_key=)");
    }
    RowConnectorBinding b = row("iceberg_row_sink");
    if (upsert) b.params["equality_key"] = key_column_text(table);
    return b;
  }
  if (c == "blackhole") return row("blackhole_sink_row");
  if (c == "print") return row("print_sink_row");
  if (c == "collect") {
    const bool changelog = property_is(table, "changelog", "true");
    if (changelog) {
      for (const auto& column : table.columns) {
        if (column.name == "row_kind") {
          unsupported("connector='collect' with changelog='true' reserves the leading 'row_kind' column; rename the "
                      "declared 'row_kind' column");
        }
      }
    }
    RowConnectorBinding b = row("collect_sink_row");
    b.params["collect_table"] = table.name;
    if (changelog) b.params["collect_changelog"] = "true";
    return b;
  }
  if (c == "changelog") return row("changelog_net_sink");
  unsupported("format='json' sink requires connector='file', 'kafka', 'clickhouse', 'postgres', 'parquet', 'http', "
              "'pubsub', 'elasticsearch', 'opensearch', 'splunk_hec', 'prometheus', 'kinesis', 'redis', 'mysql', "
              "'firehose', 'dynamodb', 'blackhole', 'print', 'collect' or 'changelog' (got '" +
              c + "')");
}

std::string string_sink_factory_for(const TableDef& table) {
  const std::string& c = require_property(table, "connector");
  const bool exactly_once = table.is_exactly_once();
  if (c == "file" || c == "filesystem") return "file_text_sink";
  if (c == "kafka") return "kafka_sink_string";
  if (c == "rabbitmq") return "rabbitmq_sink_string";
  if (c == "nats") return "nats_sink_string";
  if (c == "pulsar") return "pulsar_sink_string";
  if (c == "cassandra") return "cassandra_sink_string";
  if (c == "clickhouse") {
    if (property_is(table, "insert_format", "native")) {
      unsupported("connector='clickhouse' insert_format='native' writes typed columns: declare the table's columns, "
                  "or format='json'");
    }
    return "clickhouse_sink";
  }
  if (c == "s3") return exactly_once ? "s3_2pc_string_sink" : "s3_text_sink";
  if (c == "parquet") return "parquet_string_sink";
  if (is_object_store_parquet(c)) return c + (exactly_once ? "_2pc_string_sink" : "_string_sink");
  if (c == "redis") return "redis_sink";
  if (c == "mysql") return "mysql_sink";
  if (c == "postgres") return "postgres_sink";
  if (c == "pubsub") return "pubsub_sink";
  unsupported("unsupported sink connector '" + c + "' for table " + table.name);
}

std::optional<std::string> sink_json_non_finite(const TableDef& table, const std::string& writer_kind) {
  const std::string* value = property(table, "json_non_finite");
  if (value == nullptr) return std::nullopt;
  const std::string prefix = "table '" + table.name + "': json_non_finite";
  if (!config::non_finite_from_option(*value)) {
    unsupported(prefix + "='" + *value + "' is not one of 'null', 'string'");
  }
  if (writer_kind.empty()) {
    unsupported(prefix +
                " applies to a sink that writes JSON, and this sink writes each record's text as it is (a single "
                "TEXT column without format='json'). Remove the option.");
  }
  static constexpr std::array<std::string_view, 8> kJsonWriters = {
      "file_json_sink",     "file_json_upsert_sink", "file_2pc_sink_row", "partition_file_sink",
      "partition_overwrite_sink", "changelog_net_sink", "print_sink_row", kind::row_to_json_string,
  };
  bool writes_json = false;
  for (std::string_view w : kJsonWriters) writes_json = writes_json || w == writer_kind;
  if (!writes_json) {
    const std::string* connector = property(table, "connector");
    unsupported(prefix + " applies to a sink that writes JSON, and connector='" +
                (connector == nullptr ? std::string() : *connector) + "' does not (its sink is '" + writer_kind +
                "'). Remove the option.");
  }
  if (registry_format_is_binary(table)) {
    unsupported(prefix + " does not apply to format='" + *registry_format_of(table) +
                "', which writes a NaN or an infinity as the IEEE double itself. Remove the option.");
  }
  return *value;
}

std::string render_sql_column_types(const TableDef& table) {
  std::string out;
  for (const auto& column : table.columns) {
    if (!out.empty()) out += ';';
    out += column.name + ':' + (column.type == nullptr ? std::string() : arrow_to_sql_type_string(*column.type));
  }
  return out;
}

bool binding_runs_as_one(const std::string& kind, const ParamMap& params) {
  // Line sources read every line of their input in each subtask.
  if (kind == "file_json_source" || kind == "file_text_source") return true;
  // A Parquet source shares the files of a directory or prefix among its
  // subtasks, but every subtask reads a single file whole.
  if (kind == "parquet_row_source" || kind == "parquet_string_source") {
    const auto prefix = params.find("prefix");
    if (prefix != params.end() && !prefix->second.empty()) return false;
    const auto path = params.find("path");
    if (path == params.end()) return true;
    std::error_code ec;
    return !std::filesystem::is_directory(path->second, ec);
  }
  // One writer swaps in the whole file it replaces.
  if (kind == "file_json_sink") {
    const auto mode = params.find("write_mode");
    return mode != params.end() && mode->second == "overwrite";
  }
  // One writer owns the table's log, or the partitions it replaces.
  return kind == "delta_row_sink" || kind == "partition_overwrite_sink";
}

}  // namespace rivul::sql
