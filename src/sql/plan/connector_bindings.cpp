/*
 * Translates a table's options into the operator kinds and parameters that compilation puts in the
 * plan, working from the row that describes its connector. An empty kind in that row means the
 * connector does not offer that role, and the request is refused through unsupported, which does
 * not return. Row-channel lookups give a binding of kind, channel, optional bridge between text
 * and rows, and extra params; string-channel lookups give just a kind. The caller merges the
 * binding's params over those of build_params, and only then asks binding_runs_as_one, which reads
 * the merged result.
 */
#include "sql/plan/connector_bindings.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "columnar/type.h"
#include "connectors/capabilities/connector_table.h"
#include "json/json.h"
#include "sql/catalog/table_options.h"
#include "sql/catalog/type_mapping.h"
#include "sql/plan/planner_internal.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

using connectors::ConnectorRow;
using plan_detail::unsupported;

namespace {

// Null means the option is absent. An option set to empty text comes back as a pointer to that
// text, so callers for whom empty means unset must test for it.
const std::string* property(const TableDef& table, std::string_view key) {
  auto it = table.properties.find(key);
  return it == table.properties.end() ? nullptr : &it->second;
}

// The match is exact and case-sensitive: 'TRUE' is not 'true', and an absent option equals
// nothing, not even empty text.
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

// The bridge behind a source that emits JSON text.
std::string bridge_of(const TableDef& table, connectors::SourceBridge bridge) {
  switch (bridge) {
    case connectors::SourceBridge::none:
      return {};
    case connectors::SourceBridge::json:
      return kind::json_string_to_row;
    case connectors::SourceBridge::json_columnar:
      break;
  }
  // Columnar decoding is the default where the connector allows it. Only 'false' and '0' turn it
  // off; another value, such as 'no', leaves it on. Connectors with the plain JSON bridge returned
  // earlier and do not consult the option.
  const std::string* v = property(table, "columnar_decode");
  if (v != nullptr && (*v == "false" || *v == "0")) return kind::json_string_to_row;
  return kind::json_string_to_row_columnar;
}

[[noreturn]] void refuse_exactly_once(const ConnectorRow& row, const std::string& connector) {
  // A refusal text in the connector's row replaces the whole message; otherwise the sentence is
  // put together from the row's label and reason. refuse_upsert works the same way.
  if (!row.exactly_once_refusal.empty()) unsupported(std::string(row.exactly_once_refusal));
  unsupported("connector='" + connector + "'" + std::string(row.label) + " sink is at-least-once" +
              std::string(row.at_least_once_why) + "; exactly-once delivery is not supported");
}

[[noreturn]] void refuse_upsert(const ConnectorRow& row, const std::string& connector) {
  if (!row.upsert_refusal.empty()) unsupported(std::string(row.upsert_refusal));
  unsupported("connector='" + connector + "' sink does not support mode='upsert'");
}

// The row of the connector when it has the kind `kind` names; null otherwise.
// A connector no row names is refused.
const ConnectorRow* row_having(const TableDef& table, const std::string& connector,
                               std::string_view ConnectorRow::*kind) {
  const ConnectorRow* row = connectors::find_connector(connector);
  if (row == nullptr) {
    unsupported("unknown connector '" + connector + "' for table " + table.name +
                "; the nearest known connector is '" + std::string(nearest_connector_name(connector)) + "'");
  }
  // The member pointer lets one lookup serve the source, sink, text source and text sink roles.
  // Null here means a known connector without that role, which callers report differently from an
  // unknown name.
  return !(row->*kind).empty() ? row : nullptr;
}

// A table read from where only its exactly-once sink writes ('dir'): the
// sources read the other alternatives of what the connector requires.
void require_read_location(const TableDef& table, const ConnectorRow& row) {
  bool staged = false;
  for (std::string_view name : row.exactly_once_options) {
    const std::string* value = property(table, std::string(name));
    staged = staged || (value != nullptr && !value->empty());
  }
  // Without a non-empty exactly-once option there is nothing to tell apart, so requirements are
  // left unjudged here.
  if (!staged) return;
  // Each entry lists alternatives parted by '|', and one of them is enough. With "path|dir" and
  // 'dir' as an exactly-once option, only 'path' remains for a reader, so a table that sets just
  // 'dir' is refused with a message naming 'path'.
  for (std::string_view entry : row.required) {
    std::string wanted;
    bool given = false;
    for (std::size_t begin = 0; begin <= entry.size();) {
      // The clamp turns "no further bar" into the end of the entry. For "path|dir" the bar is at
      // 4, then at 8; begin becomes 9, past the size of 8, and the loop ends.
      const std::size_t bar = std::min(entry.find('|', begin), entry.size());
      const std::string_view name = entry.substr(begin, bar - begin);
      // Moves on before the continue below; otherwise a skipped name would be read again without
      // end.
      begin = bar + 1;
      if (std::find(row.exactly_once_options.begin(), row.exactly_once_options.end(), name) !=
          row.exactly_once_options.end()) {
        continue;
      }
      const std::string* value = property(table, std::string(name));
      given = given || (value != nullptr && !value->empty());
      wanted += (wanted.empty() ? "'" : " or '") + std::string(name) + "'";
    }
    // An entry made up of exactly-once options alone leaves wanted empty and is passed over, as no
    // readable alternative could be named.
    if (!given && !wanted.empty()) {
      unsupported("table " + table.name + " is read from " + wanted + ", which it does not have; 'dir' names " +
                  "where its exactly-once sink writes");
    }
  }
}

RowConnectorBinding sink_binding(std::string_view sink, const ConnectorRow& row) {
  // A sink that takes text runs on the "string" channel behind a bridge that renders rows as JSON.
  // Other sinks take the rows directly and need no bridge.
  if (row.sink_takes_text) return {std::string(sink), "string", kind::row_to_json_string, {}};
  return {std::string(sink), "row", "", {}};
}

// The three connectors whose sink also hangs on an option of their own; none
// for every other.
std::optional<RowConnectorBinding> sink_variant(const TableDef& table, const ConnectorRow& row) {
  // The mere presence of partition_by selects a partition sink. Without it the file connector
  // drops through to the general choice made from its row.
  if (row.name == "file" && property(table, "partition_by") != nullptr) {
    if (property_is(table, "write_mode", "overwrite")) return sink_binding("partition_overwrite_sink", row);
    if (table.is_upsert() || table.is_exactly_once()) {
      unsupported("connector='file' partition_by is append-only and cannot be combined with mode='upsert' or "
                  "exactly-once delivery");
    }
    return sink_binding("partition_file_sink", row);
  }
  if (row.name == "clickhouse") {
    const std::string* insert_format = property(table, "insert_format");
    // These refusals must stand here because a returned variant ends row_sink_binding_for before
    // its own delivery and upsert checks.
    if (table.is_exactly_once()) refuse_exactly_once(row, "clickhouse");
    if (table.is_upsert()) refuse_upsert(row, "clickhouse");
    if (insert_format != nullptr && *insert_format == "native") {
      if (property_is(table, "write_mode", "overwrite")) {
        unsupported("connector='clickhouse' insert_format='native' cannot back a full-refresh materialised view: "
                    "each refresh would append the whole result again");
      }
      if (property_is(table, "changelog", "true")) {
        unsupported("connector='clickhouse' insert_format='native' does not support changelog='true'");
      }
      // The native writer takes typed rows, so it runs on the "row" channel without the JSON
      // bridge and is told the columns' declared SQL types.
      RowConnectorBinding b{std::string(row.native_sink), "row", "", {}};
      b.params["sql_column_types"] = render_sql_column_types(table);
      return b;
    }
    // An unset insert_format and 'jsoneachrow' both go on to the JSON path; anything else is
    // refused by name.
    if (insert_format != nullptr && *insert_format != "jsoneachrow") {
      unsupported("connector='clickhouse': insert_format='" + *insert_format +
                  "' is not one of 'native', 'jsoneachrow'");
    }
    RowConnectorBinding b = sink_binding(row.sink, row);
    b.params["format"] = "jsoneachrow";
    return b;
  }
  if (row.name == "collect") {
    const bool changelog = property_is(table, "changelog", "true");
    if (changelog) {
      for (const auto& column : table.columns) {
        // The changelog output puts its own row_kind column in front, so a declared one would
        // clash with it.
        if (column.name == "row_kind") {
          unsupported("connector='collect' with changelog='true' reserves the leading 'row_kind' column; rename the "
                      "declared 'row_kind' column");
        }
      }
    }
    RowConnectorBinding b = sink_binding(row.sink, row);
    b.params["collect_table"] = table.name;
    if (changelog) b.params["collect_changelog"] = "true";
    return b;
  }
  // No variant applies, so the caller picks the sink from the connector's row.
  return std::nullopt;
}

}  // namespace

// Refuses only an absent option; empty text passes. The reference points into the table's
// properties and is valid only as long as they are.
const std::string& require_property(const TableDef& table, const std::string& key) {
  const std::string* v = property(table, key);
  if (v == nullptr) unsupported("table " + table.name + " missing required property: " + key);
  return *v;
}

std::optional<std::string> registry_format_of(const TableDef& table) {
  const std::string* format = property(table, "format");
  if (format == nullptr) return std::nullopt;
  if (*format == "avro" || *format == "protobuf") return *format;
  // Three spellings fold into "json-schema", so later comparisons need one form. Formats outside
  // the registry family, plain 'json' among them, give an empty result.
  if (*format == "json-schema" || *format == "json_schema" || *format == "jsonschema") return "json-schema";
  return std::nullopt;
}

void require_kafka_for_registry_format(const TableDef& table, const std::string& connector) {
  const auto format = registry_format_of(table);
  // A table without a registry format passes with whatever connector it names.
  if (!format || connector == "kafka") return;
  unsupported("table " + table.name + ": format='" + *format +
              "' (Confluent Schema Registry framing) is supported on connector='kafka' only (got connector='" +
              connector + "')");
}

bool registry_format_is_binary(const TableDef& table) {
  const auto format = registry_format_of(table);
  // 'json-schema' is a registry format too, but its payload is text, so it does not count as
  // binary. compile_sink uses this to ask the bridge for tagged non-finite values.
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
    // The options held back here reach an operator only where a caller or binding adds them
    // explicitly, as happens with event_time_column and format.
    if (!is_consumed(key)) params.emplace(key, value);
  }
  return params;
}

std::vector<RowColumn> row_columns_of(const TableDef& table) { return table.columns; }

std::string decimal_columns_of(const TableDef& table) {
  std::string out;
  for (const auto& column : table.columns) {
    // Columns without a resolved type are skipped along with the non-decimals. Only the scale is
    // written, so price DECIMAL(10,2) gives "price:2", unlike the list for the sink's bind step,
    // which carries precision as well.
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
  // Assigned last, so a table option that happens to be called schema_columns cannot displace the
  // schema drawn from the declared columns.
  params["schema_columns"] = serialize_row_schema(row_columns_of(table), RowLayout::text_timestamps);
  return params;
}

void check_string_channel_table(const TableDef& table) {
  // A record on this channel is one bare text, so exactly one column can describe it. A table with
  // no columns is refused too, which is what makes front() below valid.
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
  const ConnectorRow* row = row_having(table, c, &ConnectorRow::source);
  if (row == nullptr) {
    const auto readable = [](const ConnectorRow& r) { return !r.source.empty(); };
    unsupported("format='json' source requires connector=" + connectors::quoted_connector_names(readable) +
                " (got '" + c + "')");
  }
  require_read_location(table, *row);
  // mode='cdc' selects the change source only where the connector's row names one; elsewhere the
  // ordinary source is kept.
  const bool cdc = property_is(table, "mode", "cdc") && !row->cdc_source.empty();
  std::string bridge = bridge_of(table, row->bridge);
  // Braced initialisers are evaluated left to right, so the channel is chosen from the bridge
  // before the bridge is moved away. Putting the moved member ahead of the channel would make that
  // test read an emptied string.
  RowConnectorBinding b{std::string(cdc ? row->cdc_source : row->source), bridge.empty() ? "row" : "string",
                        std::move(bridge), {}};
  if (row->registry_formats) {
    if (auto format = registry_format_of(table)) b.params["format"] = *format;
  }
  // Typed files carry types of their own, so the source is given the declared SQL types alongside.
  if (row->typed_files) b.params["sql_column_types"] = render_sql_column_types(table);
  return b;
}

std::string string_source_for(const TableDef& table) {
  const std::string& c = require_property(table, "connector");
  const ConnectorRow* row = row_having(table, c, &ConnectorRow::text_source);
  if (row == nullptr) {
    unsupported("unsupported source connector '" + c + "' for table " + table.name);
  }
  require_read_location(table, *row);
  const bool cdc = property_is(table, "mode", "cdc") && !row->text_cdc_source.empty();
  return std::string(cdc ? row->text_cdc_source : row->text_source);
}

ScanSourceSpec row_scan_source_spec(const TableDef& table) {
  const RowConnectorBinding binding = row_source_binding_for(table);
  // The result has room for a source and its params but not for a second operator, so a source
  // that depends on a bridge to produce rows cannot be described by it.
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
  const ConnectorRow* row = row_having(table, c, &ConnectorRow::sink);
  if (row == nullptr) {
    const auto writable = [](const ConnectorRow& r) { return !r.sink.empty(); };
    unsupported("format='json' sink requires connector=" + connectors::quoted_connector_names(writable) +
                " (got '" + c + "')");
  }
  // A variant is complete in itself: none of the delivery, key or format steps below are applied
  // to it.
  if (std::optional<RowConnectorBinding> variant = sink_variant(table, *row)) return std::move(*variant);
  const bool exactly_once = table.is_exactly_once();
  const bool upsert = table.is_upsert();
  // Both refusals are checked independently, so a table asking for exactly-once and upsert
  // together needs a connector that names a sink for each.
  if (exactly_once && row->exactly_once_sink.empty()) refuse_exactly_once(*row, c);
  if (upsert && row->upsert_sink.empty()) refuse_upsert(*row, c);
  // When both are asked for, the exactly-once sink is chosen ahead of the upsert one.
  RowConnectorBinding b =
      sink_binding(exactly_once ? row->exactly_once_sink : upsert ? row->upsert_sink : row->sink, *row);
  // An exactly-once sink keeps the binding's default state key. For the others the value decides
  // whether compile_sink routes rows by primary key, by whole row or not at all.
  if (!exactly_once) b.state_key = upsert ? row->upsert_sink_state_key : row->sink_state_key;
  // Some upsert sinks are told their key columns through a param whose name the connector's row
  // gives, and an empty key would leave that param without meaning.
  if (upsert && !exactly_once && !row->upsert_key_param.empty()) {
    if (table.primary_key.empty()) {
      unsupported("connector='" + c + "' mode='upsert' requires a PRIMARY KEY (or primary_key=)");
    }
    b.params[std::string(row->upsert_key_param)] = key_column_text(table);
  }
  if (row->registry_formats) {
    if (auto format = registry_format_of(table)) b.params["format"] = *format;
  }
  if (row->typed_files) b.params["sql_column_types"] = render_sql_column_types(table);
  return b;
}

std::string string_sink_factory_for(const TableDef& table) {
  const std::string& c = require_property(table, "connector");
  const ConnectorRow* row = row_having(table, c, &ConnectorRow::text_sink);
  if (row == nullptr) {
    unsupported("unsupported sink connector '" + c + "' for table " + table.name);
  }
  // The string channel has no typed columns to offer, so the native format is refused before a
  // kind is chosen.
  if (row->name == "clickhouse" && property_is(table, "insert_format", "native")) {
    unsupported("connector='clickhouse' insert_format='native' writes typed columns: declare the table's columns, "
                "or format='json'");
  }
  const bool exactly_once = table.is_exactly_once() && !row->text_exactly_once_sink.empty();
  return std::string(exactly_once ? row->text_exactly_once_sink : row->text_sink);
}

// Hands back the option's value only after it has passed every check, and nothing when it is
// unset. The checks run from the value itself, through the kind of writer, to the table's format,
// so the first message names the most basic problem.
std::optional<std::string> sink_json_non_finite(const TableDef& table, const std::string& writer_kind) {
  const std::string* value = property(table, "json_non_finite");
  if (value == nullptr) return std::nullopt;
  const std::string prefix = "table '" + table.name + "': json_non_finite";
  if (!config::non_finite_from_option(*value)) {
    unsupported(prefix + "='" + *value + "' is not one of 'null', 'string'");
  }
  // Compilation of string-channel sinks passes an empty kind, so there the option is refused even
  // with a valid value.
  if (writer_kind.empty()) {
    unsupported(prefix +
                " applies to a sink that writes JSON, and this sink writes each record's text as it is (a single "
                "TEXT column without format='json'). Remove the option.");
  }
  // Matching is by exact operator kind, so a new sink that writes JSON itself must be added here
  // or the option will be refused for it. Sinks fed with text are covered by the bridge kind at
  // the end.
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
  // A binary registry format can come this far because its rows also pass through the JSON bridge
  // on the way to the sink, so the writer test alone does not rule it out.
  if (registry_format_is_binary(table)) {
    unsupported(prefix + " does not apply to format='" + *registry_format_of(table) +
                "', which writes a NaN or an infinity as the IEEE double itself. Remove the option.");
  }
  return *value;
}

std::string render_sql_column_types(const TableDef& table) {
  std::string out;
  for (const auto& column : table.columns) {
    // Columns are parted by ';' because a type's text can hold commas, as DECIMAL(10,2) does. A
    // column without a type still appears, as its name and a bare colon, so positions stay aligned
    // with the table.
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
    // A non-empty prefix settles the matter before path is looked at; an empty one counts as
    // unset.
    if (prefix != params.end() && !prefix->second.empty()) return false;
    const auto path = params.find("path");
    if (path == params.end()) return true;
    // The error_code form does not throw: a path that is missing or cannot be examined yields
    // false, so the source runs as one. The look-up happens on the machine doing the planning.
    std::error_code ec;
    return !std::filesystem::is_directory(path->second, ec);
  }
  // One writer swaps in the whole file it replaces.
  if (kind == "file_json_sink") {
    // Only overwrite forces a single writer; with another write_mode, or none, the same sink may
    // run in parallel.
    const auto mode = params.find("write_mode");
    return mode != params.end() && mode->second == "overwrite";
  }
  // One writer owns the table's log, or the partitions it replaces.
  return kind == "delta_row_sink" || kind == "partition_overwrite_sink";
}

}  // namespace rivul::sql
