#pragma once

// The connectors a table or a job can name, one row each: the operator kinds
// that read and write it, what it refuses, how bounded its sources are, the
// build flag that adds it, and the options the engine's own kinds of it read.
// The SQL planner binds tables through it (sql/plan/connector_bindings.cpp),
// CREATE TABLE checks options against it, the availability check and lineage
// read it. A new connector is a new row here and its own kinds' files.

#include <span>
#include <string>
#include <string_view>

namespace rivul::connectors {

// How the rows of a row-channel table reach the plan from its source.
enum class SourceBridge : unsigned char {
  none,           // the source emits rows
  json,           // the source emits JSON text, turned into rows one by one
  json_columnar,  // ... turned into rows by the columnar decoder unless columnar_decode='false' or '0'
};

// Which record batches a row sink reads as they come, without a row made of
// each of their rows.
enum class SinkBatches : unsigned char {
  none,
  // Those of an operator whose rows are never retracted; a sink that writes a
  // changelog ("collect_changelog") those of a changelog too, its row kind a
  // column of them.
  inserts,
  // Every batch but a changelog's.
  any,
};

enum class SourceBounds : unsigned char {
  unknown,
  bounded,
  unbounded,
  unbounded_in_cdc_mode,  // bounded unless the table says mode='cdc'
};

// What a sink kind keeps of the table it writes in keyed state, each row
// under its key; its input is routed by that key, so that the rows of one
// key meet on the subtask that owns the key's state.
enum class SinkStateKey : unsigned char {
  none,         // nothing keyed
  primary_key,  // each row under its primary key
  whole_row,    // each row under all of its columns
};

// An option the engine's own kinds of a connector read, as the connector
// reference (docs/connectors.md) shows it.
struct ConnectorOption {
  std::string_view name;
  std::string_view default_value;  // what holds when it is not set, in words; empty: nothing
  std::string_view meaning;        // one line
};

struct ConnectorRow {
  std::string_view name = {};
  std::string_view alias = {};  // another name of the same connector, or empty

  // Reading. A row-channel table (format='json' or several columns) reads
  // through `source` (or `cdc_source` with mode='cdc'); a table of one TEXT
  // column through `text_source` (or `text_cdc_source`). Empty: not readable.
  std::string_view source = {};
  std::string_view cdc_source = {};
  SourceBridge bridge = SourceBridge::none;
  std::string_view text_source = {};
  std::string_view text_cdc_source = {};

  // Writing a row-channel table: `sink`, or `upsert_sink` with mode='upsert',
  // or `exactly_once_sink` with delivery_guarantee='exactly_once', or
  // `native_sink` with insert_format='native'. An empty kind refuses what
  // asked for it. `sink_takes_text`: the sinks but the native one take each
  // row as JSON text from row_to_json_string. `sink_takes_changelog`: the
  // sink writes retractions as they come, so it may follow a changelog.
  // `sink_takes_retractions`: a reader of what the sink writes folds each
  // update from its before-row, so a GROUP BY whose result reaches it emits
  // a changelog. `sink_batches`: the record batches its sinks that take rows
  // read as they come.
  std::string_view sink = {};
  bool sink_takes_text = false;
  bool sink_takes_changelog = false;
  bool sink_takes_retractions = false;
  SinkBatches sink_batches = SinkBatches::none;
  std::string_view native_sink = {};
  std::string_view upsert_sink = {};
  // What `sink` and `upsert_sink` keep in keyed state.
  SinkStateKey sink_state_key = SinkStateKey::none;
  SinkStateKey upsert_sink_state_key = SinkStateKey::none;
  // The parameter that carries the key columns to the upsert kind; the
  // upsert then needs a primary key. Empty: the kind reads primary_key itself.
  std::string_view upsert_key_param = {};
  std::string_view exactly_once_sink = {};
  // Writing a table of one TEXT column.
  std::string_view text_sink = {};
  std::string_view text_exactly_once_sink = {};

  // The refusals: "connector='<c>'<label> sink is at-least-once<why>;
  // exactly-once delivery is not supported" and "connector='<c>' sink does
  // not support mode='upsert'", unless a whole message of its own is given.
  std::string_view label = {};
  std::string_view at_least_once_why = {};
  std::string_view exactly_once_refusal = {};
  std::string_view upsert_refusal = {};

  // The source and sink kinds take format='avro', 'protobuf' or 'json-schema'
  // (registry framing) in their "format" parameter.
  bool registry_formats = false;
  // The row kinds keep each column in a file type of its own SQL type, which
  // they take from "sql_column_types".
  bool typed_files = false;
  SourceBounds bounds = SourceBounds::unknown;
  // The build flag that adds the connector's kinds; empty for the engine's
  // own and for those only plugins add.
  std::string_view build_flag = {};

  // The engine implements the kinds: CREATE TABLE refuses an option none of
  // them reads, and needs every entry of `required` (an entry may name
  // alternatives, "path|dir"). Options of other connectors are theirs.
  bool engine_kinds = false;
  std::span<const ConnectorOption> options = {};
  std::span<const std::string_view> required = {};
  // Of `options`, those only its exactly-once sink reads.
  std::span<const std::string_view> exactly_once_options = {};
  // The values of `format` its kinds read; empty: 'json' alone, which only
  // asks for the row channel.
  std::span<const std::string_view> formats = {};
  // Options the SQL layer reads that do nothing on its tables ("mode=upsert":
  // that value only), and why.
  std::span<const std::string_view> inert_options = {};
  std::string_view inert_why = {};
};

// Every row, in the order refusals list them.
std::span<const ConnectorRow> connector_table();

// The row of a connector name or alias; null when no row has it.
const ConnectorRow* find_connector(std::string_view name);

// The row that has `kind` among its kinds; null when none.
const ConnectorRow* connector_of_kind(std::string_view kind);

// "'a', 'b' or 'c'": the names of the rows `has` holds for, in table order,
// for refusals that say which connectors would do.
std::string quoted_connector_names(bool (*has)(const ConnectorRow&));

}  // namespace rivul::connectors
