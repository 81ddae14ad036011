#pragma once

// The texts of a Delta table's transaction log: the action lines a writer
// appends (protocol, metaData, commitInfo, add), the schema text of a table
// and the names of its version files. Pure functions: nothing here touches
// storage.

#include <cstdint>
#include <string>

#include "columnar/type.h"

namespace rivul::delta {

// {"protocol":{"minReaderVersion":R,"minWriterVersion":W}}
std::string protocol_action_json(std::int32_t min_reader_version, std::int32_t min_writer_version);

// The metaData line of a table without partitions or configuration.
std::string metadata_action_json(const std::string& table_id, const std::string& schema_json,
                                 std::int64_t created_time_ms);

// {"fields":[...],"type":"struct"}: each field's type its Delta primitive
// name, a list the array type {"containsNull":...,"elementType":...,"type":
// "array"}, a map {"keyType":...,"type":"map","valueContainsNull":...,
// "valueType":...}, a struct {"fields":[...],"type":"struct"}; throws as
// arrow_type_to_delta for the first field whose type (or a type inside it)
// has no Delta name.
std::string arrow_schema_to_delta_schema_json(const columnar::Schema& schema);

std::string commit_info_action_json(std::int64_t timestamp_ms, const std::string& operation);

std::string add_action_json(const std::string& path, std::int64_t size_bytes, std::int64_t modification_time_ms,
                            std::int64_t num_records);

// The version in twenty digits, zero-padded, then ".json".
std::string version_filename(std::int64_t version);

// The Delta primitive type name of a column type; std::runtime_error
// "delta: no Delta primitive type for Arrow type <type>" for the others.
std::string arrow_type_to_delta(const columnar::DataType& type);

}  // namespace rivul::delta
