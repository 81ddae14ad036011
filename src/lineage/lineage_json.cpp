// The JSON forms of a lineage graph and of one sink's column lineage.

#include "json/json.h"
#include "http/json_writer.h"
#include "lineage/lineage_graph.h"

namespace rivul::lineage {

namespace {

using config::JsonValue;

// Shared by a dataset's "column_lineage" member and by column_lineage_to_json, so a changed key
// alters both forms and has to be matched in read_cl_entries.
void write_cl_array(http::JsonWriter& w, const std::vector<ColumnLineageField>& fields) {
  w.begin_array();
  for (const auto& f : fields) {
    w.begin_object();
    w.kv("output", f.output);
    // Left out when empty; the reader's default of "" restores it, so the entry still compares
    // equal after a round trip.
    if (!f.transformation.empty()) w.kv("transformation", f.transformation);
    w.key("inputs");
    w.begin_array();
    for (const auto& in : f.inputs) {
      w.begin_object();
      w.kv("namespace", in.ns);
      w.kv("name", in.name);
      w.kv("field", in.field);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// Sources and sinks share this form. Boundedness, schema and column lineage are left out when
// empty, while "facets" and "datasets" are written even with nothing in them; read_vertices turns
// both cases back into empty members.
void write_vertex(http::JsonWriter& w, const LineageVertex& v) {
  w.begin_object();
  w.kv("id", v.id);
  w.kv("uid", v.uid);
  w.kv("name", v.name);
  w.kv("op_type", v.op_type);
  if (!v.boundedness.empty()) w.kv("boundedness", v.boundedness);
  w.key("datasets");
  w.begin_array();
  for (const auto& d : v.datasets) {
    w.begin_object();
    w.kv("namespace", d.ns);
    w.kv("name", d.name);
    w.key("facets");
    w.begin_object();
    // The map iterates in key order, so equal facets give the same text: "channel" comes before
    // "connector".
    for (const auto& [key, value] : d.facets) w.kv(key, value);
    w.end_object();
    if (!d.schema.empty()) {
      w.key("schema");
      w.begin_array();
      for (const auto& field : d.schema) {
        w.begin_object();
        w.kv("name", field.name);
        w.kv("type", field.type);
        w.end_object();
      }
      w.end_array();
    }
    if (!d.column_lineage.empty()) {
      w.key("column_lineage");
      write_cl_array(w, d.column_lineage);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// The member when it is present and of kind T.
template <typename T>
const T* member_as(const JsonValue& object, std::string_view key) {
  // The value must already be known to be an object, which from_json and for_each_object check.
  // The result points into that object, so it is usable only while the parsed document lives.
  const auto& members = object.get<JsonValue::Object>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : std::get_if<T>(&it->second.value);
}

// Calls read for every object element of the member's array.
template <typename Read>
void for_each_object(const JsonValue& object, std::string_view key, Read read) {
  // A missing member, or one that is no array, counts as an empty list. For [{"id":"a"}, 3] read
  // runs once, since the 3 is skipped.
  if (const auto* array = member_as<JsonValue::Array>(object, key)) {
    for (const auto& element : *array) {
      if (element.is<JsonValue::Object>()) read(element);
    }
  }
}

// Entries keep the array's order, which the vector comparison in operator== depends on.
std::vector<ColumnLineageField> read_cl_entries(const JsonValue::Array& array) {
  std::vector<ColumnLineageField> out;
  for (const auto& element : array) {
    if (!element.is<JsonValue::Object>()) continue;
    ColumnLineageField f;
    f.output = element.string_or("output", "");
    f.transformation = element.string_or("transformation", "");
    for_each_object(element, "inputs", [&](const JsonValue& in) {
      f.inputs.push_back(
          ColumnInputField{in.string_or("namespace", ""), in.string_or("name", ""), in.string_or("field", "")});
    });
    out.push_back(std::move(f));
  }
  return out;
}

// Serves both "sources" and "sinks", chosen by key. Each level is built in a local and moved into
// its parent once its nested lists are read, so the lambdas can fill it by reference.
std::vector<LineageVertex> read_vertices(const JsonValue& doc, std::string_view key) {
  std::vector<LineageVertex> out;
  for_each_object(doc, key, [&](const JsonValue& e) {
    LineageVertex v;
    v.id = e.string_or("id", "");
    v.uid = e.string_or("uid", "");
    v.name = e.string_or("name", "");
    v.op_type = e.string_or("op_type", "");
    v.boundedness = e.string_or("boundedness", "");
    for_each_object(e, "datasets", [&](const JsonValue& ds) {
      LineageDataset d;
      d.ns = ds.string_or("namespace", "");
      d.name = ds.string_or("name", "");
      if (const auto* facets = member_as<JsonValue::Object>(ds, "facets")) {
        for (const auto& [facet, value] : *facets) {
          // A facet whose value is not a string is dropped and the others are kept.
          if (const auto* text = std::get_if<std::string>(&value.value)) d.facets[facet] = *text;
        }
      }
      for_each_object(ds, "schema", [&](const JsonValue& field) {
        d.schema.push_back(SchemaField{field.string_or("name", ""), field.string_or("type", "")});
      });
      if (const auto* lineage = member_as<JsonValue::Array>(ds, "column_lineage")) {
        d.column_lineage = read_cl_entries(*lineage);
      }
      v.datasets.push_back(std::move(d));
    });
    out.push_back(std::move(v));
  });
  return out;
}

}  // namespace

namespace detail {

std::vector<ColumnLineageField> parse_cl_array(const JsonValue& array) {
  return read_cl_entries(array.get<JsonValue::Array>());
}

}  // namespace detail

std::string LineageGraph::to_json() const {
  http::JsonWriter w;
  w.begin_object();
  w.key("sources");
  w.begin_array();
  for (const auto& v : sources) write_vertex(w, v);
  w.end_array();
  w.key("sinks");
  w.begin_array();
  for (const auto& v : sinks) write_vertex(w, v);
  w.end_array();
  w.key("edges");
  w.begin_array();
  for (const auto& e : edges) {
    w.begin_object();
    w.kv("from", e.from);
    w.kv("to", e.to);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // A member of a local is not moved by a plain return, so without std::move the whole text would
  // be copied.
  return std::move(w.out);
}

LineageGraph LineageGraph::from_json(std::string_view text) {
  const JsonValue doc = config::parse(text);
  LineageGraph graph;
  // JSON of another kind, such as [] or 3, gives an empty graph; the check is also what allows
  // member_as to look up members below.
  if (!doc.is<JsonValue::Object>()) return graph;
  graph.sources = read_vertices(doc, "sources");
  graph.sinks = read_vertices(doc, "sinks");
  for_each_object(doc, "edges", [&](const JsonValue& e) {
    graph.edges.push_back(LineageEdge{e.string_or("from", ""), e.string_or("to", "")});
  });
  return graph;
}

std::string column_lineage_to_json(const std::vector<ColumnLineageField>& fields) {
  http::JsonWriter w;
  write_cl_array(w, fields);
  return std::move(w.out);
}

// Malformed text is not caught here, so what config::parse throws reaches the caller.
std::vector<ColumnLineageField> column_lineage_from_json(std::string_view text) {
  const JsonValue doc = config::parse(text);
  if (!doc.is<JsonValue::Array>()) return {};
  return detail::parse_cl_array(doc);
}

}  // namespace rivul::lineage
