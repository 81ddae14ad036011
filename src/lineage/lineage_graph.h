#pragma once

// What a job reads and writes in terms of outside datasets: its sources and
// sinks, the dataset each touches, which sink each source feeds, and the
// column lineage the SQL planner recorded. Pure functions: nothing is stored,
// logged or contacted. Credentials in connector parameters never reach a
// dataset's namespace or name.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::cluster {
struct JobGraphSpec;
}

namespace rivul::config {
class JsonValue;
}

namespace rivul::lineage {

struct SchemaField {
  std::string name;
  std::string type;

  bool operator==(const SchemaField&) const = default;
};

struct ColumnInputField {
  std::string ns;  // namespace of the input dataset
  std::string name;
  std::string field;

  bool operator==(const ColumnInputField&) const = default;
};

struct ColumnLineageField {
  std::string output;
  std::string transformation;  // as the SQL planner words it; may be empty
  std::vector<ColumnInputField> inputs;

  bool operator==(const ColumnLineageField&) const = default;
};

struct LineageDataset {
  std::string ns;  // where the dataset lives: a scheme and an endpoint, or a fixed word
  std::string name;
  std::map<std::string, std::string> facets;  // "connector", "channel", "format", "mode"
  std::vector<SchemaField> schema;
  std::vector<ColumnLineageField> column_lineage;  // sinks only

  bool operator==(const LineageDataset&) const = default;
};

struct LineageVertex {
  std::string id;
  std::string uid;
  std::string name;  // display name, else the type
  std::string op_type;
  std::string boundedness;  // sources: "bounded", "unbounded" or "unknown"; sinks: empty
  std::vector<LineageDataset> datasets;

  bool operator==(const LineageVertex&) const = default;
};

struct LineageEdge {
  std::string from;  // a source's id
  std::string to;    // a sink's id

  bool operator==(const LineageEdge&) const = default;
};

struct LineageGraph {
  std::vector<LineageVertex> sources;
  std::vector<LineageVertex> sinks;
  std::vector<LineageEdge> edges;

  // Compact JSON with members in a fixed order.
  std::string to_json() const;
  // Reads that form back; text that is not JSON throws config::ParseError, a
  // member of the wrong kind where a string belongs std::runtime_error.
  static LineageGraph from_json(std::string_view text);

  bool operator==(const LineageGraph&) const = default;
};

// The operator type without its role, delivery, element-type and format words
// ("kafka_source" gives "kafka", "file_2pc_sink_string" gives "file").
std::string connector_family(const std::string& op_type);

LineageDataset dataset_for(const std::string& op_type, const std::map<std::string, std::string>& params,
                           const std::string& channel);
// Namespace, name, facets and schema of a dataset of a connector family, from
// an operator's parameters (or a table's options) and its output channel type.
LineageDataset dataset_from_family(const std::string& family, const std::map<std::string, std::string>& params,
                                   const std::string& channel);

// Never throws because of the graph's content; unreadable column lineage is left out.
LineageGraph extract_lineage(const cluster::JobGraphSpec& spec);

// One sink's column lineage as a JSON array, and back (anything but an array gives none).
std::string column_lineage_to_json(const std::vector<ColumnLineageField>& fields);
std::vector<ColumnLineageField> column_lineage_from_json(std::string_view text);

namespace detail {
// Column-lineage entries of a JSON array value; non-object elements are skipped.
std::vector<ColumnLineageField> parse_cl_array(const config::JsonValue& array);
// The value with URL user information, query strings, fragments and secret
// key=value pairs taken out.
std::string strip_credentials(std::string_view value);
}  // namespace detail

}  // namespace rivul::lineage
