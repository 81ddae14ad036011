#pragma once

// Which registered operator reads or writes a catalog table: the connector
// binding of sources and sinks (from the connector's row of
// connectors/capabilities/connector_table.h), the table options an operator
// receives, and the refusals of option combinations a connector cannot
// honour. Pure functions of the table; every refusal is a TranslationError at
// position 0.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/capabilities/connector_table.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/rows/row_column.h"

namespace rivul::sql {

using ParamMap = std::map<std::string, std::string>;

// A table's connector operator.
struct RowConnectorBinding {
  std::string kind;     // the operator kind
  std::string channel;  // what it emits (sources) or consumes (sinks): "row" or "string"
  std::string bridge;   // the converter between it and the row plan; empty when none
  ParamMap params;      // laid over the table's options
  // Sinks: what the kind keeps in keyed state, and so what its input is routed by.
  connectors::SinkStateKey state_key = connectors::SinkStateKey::none;
};

// What ANALYZE reads a table with: a bounded row source and all its parameters.
struct ScanSourceSpec {
  std::string kind;
  ParamMap params;
};

const std::string& require_property(const TableDef& table, const std::string& key);
// "avro", "protobuf" or "json-schema" (its three spellings), else none.
std::optional<std::string> registry_format_of(const TableDef& table);
void require_kafka_for_registry_format(const TableDef& table, const std::string& connector);
bool registry_format_is_binary(const TableDef& table);

// The options every operator of the table receives: all but the ones the
// planner consumes itself. A credential option given as a literal is refused,
// naming the key and never the value.
ParamMap build_params(const TableDef& table);
std::vector<RowColumn> row_columns_of(const TableDef& table);
// "name:scale" of every DECIMAL128 column in order, joined by ","; empty when none.
std::string decimal_columns_of(const TableDef& table);
// build_params, then "decimal_columns" when any, then "schema_columns".
ParamMap row_source_params(const TableDef& table);

// One TEXT column: usable on the string channel; every other table is refused.
void check_string_channel_table(const TableDef& table);

RowConnectorBinding row_source_binding_for(const TableDef& table);
// The source kind of a table of one TEXT column.
std::string string_source_for(const TableDef& table);
ScanSourceSpec row_scan_source_spec(const TableDef& table);

RowConnectorBinding row_sink_binding_for(const TableDef& table);
std::string string_sink_factory_for(const TableDef& table);
// The validated json_non_finite option for a sink whose JSON is written by
// writer_kind (empty: a text sink); none when the table does not set it.
std::optional<std::string> sink_json_non_finite(const TableDef& table, const std::string& writer_kind);
// "name:SQL TYPE" of every column, joined by ";".
std::string render_sql_column_types(const TableDef& table);

// Whether a source or sink kind reads its whole input, or writes its whole
// output, in one instance: such an operator runs at parallelism 1.
bool binding_runs_as_one(const std::string& kind, const ParamMap& params);

}  // namespace rivul::sql
