/*
 * Builds the JSON text of a Delta transaction log from plain values and column schemas. Each
 * action builder fills an object and hands it to action_line, which wraps it under the action's
 * name and returns it without a newline, so the caller adds the separator. Schema text comes from
 * delta_fields and delta_type calling each other down through nested types, with
 * arrow_type_to_delta naming the leaves. No state is kept between calls, so the order of the
 * actions in a version is up to the caller.
 */
#include "connectors/delta_log.h"

#include <stdexcept>

#include "json/json.h"

namespace rivul::delta {

namespace {

using config::JsonValue;
using Object = JsonValue::Object;

// One log line: the action object under its name, compact, keys sorted.
std::string action_line(const char* name, Object action) {
  Object line;
  line.emplace(name, JsonValue(std::move(action)));
  return JsonValue(std::move(line)).serialize(0);
}

// Declared ahead because the two functions call each other: a struct's type holds a field list,
// and each field holds a type.
JsonValue delta_fields(const columnar::FieldVector& fields);

// A field's type in a Delta schema: a primitive name, or the object of an
// array, a map or a struct.
JsonValue delta_type(const columnar::DataType& type) {
  switch (type.id()) {
    case columnar::Type::LIST: {
      // The element's field is read, not just its type, because nullability belongs to the field.
      // A list of nullable int64 gives {"containsNull":true,"elementType":"long","type":"array"}.
      const auto& element = static_cast<const columnar::ListType&>(type).value_field();
      Object array;
      array.emplace("containsNull", JsonValue(element->nullable()));
      array.emplace("elementType", delta_type(*element->type()));
      array.emplace("type", JsonValue("array"));
      return JsonValue(std::move(array));
    }
    case columnar::Type::MAP: {
      const auto& map = static_cast<const columnar::MapType&>(type);
      Object out;
      out.emplace("keyType", delta_type(*map.key_type()));
      out.emplace("type", JsonValue("map"));
      out.emplace("valueContainsNull", JsonValue(map.item_field()->nullable()));
      out.emplace("valueType", delta_type(*map.item_type()));
      return JsonValue(std::move(out));
    }
    case columnar::Type::STRUCT: {
      columnar::FieldVector fields;
      for (int f = 0; f < type.num_fields(); ++f) fields.push_back(type.field(f));
      Object out;
      out.emplace("fields", delta_fields(fields));
      out.emplace("type", JsonValue("struct"));
      return JsonValue(std::move(out));
    }
    // What is not a list, map or struct must have a primitive name. If it has none, the exception
    // ends the whole schema text, however deep the field sits.
    default: return JsonValue(arrow_type_to_delta(type));
  }
}

JsonValue delta_fields(const columnar::FieldVector& fields) {
  JsonValue::Array out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    Object entry;
    entry.emplace("metadata", JsonValue(Object{}));
    entry.emplace("name", JsonValue(field->name()));
    entry.emplace("nullable", JsonValue(field->nullable()));
    entry.emplace("type", delta_type(*field->type()));
    out.emplace_back(std::move(entry));
  }
  return JsonValue(std::move(out));
}

}  // namespace

std::string protocol_action_json(std::int32_t min_reader_version, std::int32_t min_writer_version) {
  Object protocol;
  protocol.emplace("minReaderVersion", JsonValue(min_reader_version));
  protocol.emplace("minWriterVersion", JsonValue(min_writer_version));
  return action_line("protocol", std::move(protocol));
}

std::string metadata_action_json(const std::string& table_id, const std::string& schema_json,
                                 std::int64_t created_time_ms) {
  Object format;
  format.emplace("options", JsonValue(Object{}));
  format.emplace("provider", JsonValue("parquet"));
  Object metadata;
  metadata.emplace("configuration", JsonValue(Object{}));
  metadata.emplace("createdTime", JsonValue(created_time_ms));
  metadata.emplace("format", JsonValue(std::move(format)));
  metadata.emplace("id", JsonValue(table_id));
  metadata.emplace("partitionColumns", JsonValue(JsonValue::Array{}));
  // The schema goes in as a string, not as an object: its quotes are escaped in the line, and a
  // reader has to parse the value a second time.
  metadata.emplace("schemaString", JsonValue(schema_json));
  return action_line("metaData", std::move(metadata));
}

std::string arrow_schema_to_delta_schema_json(const columnar::Schema& schema) {
  Object root;
  root.emplace("fields", delta_fields(schema.fields()));
  root.emplace("type", JsonValue("struct"));
  return JsonValue(std::move(root)).serialize(0);
}

std::string commit_info_action_json(std::int64_t timestamp_ms, const std::string& operation) {
  Object info;
  info.emplace("engineInfo", JsonValue("rivul"));
  info.emplace("operation", JsonValue(operation));
  info.emplace("operationParameters", JsonValue(Object{}));
  info.emplace("timestamp", JsonValue(timestamp_ms));
  return action_line("commitInfo", std::move(info));
}

std::string add_action_json(const std::string& path, std::int64_t size_bytes, std::int64_t modification_time_ms,
                            std::int64_t num_records) {
  Object stats;
  stats.emplace("numRecords", JsonValue(num_records));
  Object add;
  add.emplace("dataChange", JsonValue(true));
  add.emplace("modificationTime", JsonValue(modification_time_ms));
  add.emplace("partitionValues", JsonValue(Object{}));
  add.emplace("path", JsonValue(path));
  add.emplace("size", JsonValue(size_bytes));
  // The statistics are JSON inside a string, serialized here and escaped again with the line: 3
  // records give "stats":"{\"numRecords\":3}".
  add.emplace("stats", JsonValue(JsonValue(std::move(stats)).serialize(0)));
  return action_line("add", std::move(add));
}

std::string version_filename(std::int64_t version) {
  std::string digits = std::to_string(version);
  // Version 7 becomes nineteen zeros, the 7 and ".json". The largest int64 has 19 digits, so the
  // padding suffices for versions from 0 up, and the names sort as text in version order.
  if (digits.size() < 20) digits.insert(0, 20 - digits.size(), '0');
  return digits + ".json";
}

std::string arrow_type_to_delta(const columnar::DataType& type) {
  using columnar::Type;
  switch (type.id()) {
    case Type::BOOL: return "boolean";
    case Type::INT8: return "byte";
    case Type::INT16: return "short";
    case Type::INT32: return "integer";
    case Type::INT64: return "long";
    case Type::FLOAT: return "float";
    case Type::DOUBLE: return "double";
    case Type::STRING:
    case Type::LARGE_STRING: return "string";
    case Type::BINARY:
    case Type::LARGE_BINARY: return "binary";
    case Type::DATE32: return "date";
    // Unit and time zone are not part of the name, so timestamps that differ in them read the same
    // in the schema text.
    case Type::TIMESTAMP: return "timestamp";
    case Type::DECIMAL128: {
      // Precision 10 and scale 2 give "decimal(10,2)".
      const auto& decimal = static_cast<const columnar::DecimalType&>(type);
      return "decimal(" + std::to_string(decimal.precision()) + "," + std::to_string(decimal.scale()) + ")";
    }
    default:
      throw std::runtime_error("delta: no Delta primitive type for Arrow type " + type.ToString());
  }
}

}  // namespace rivul::delta
