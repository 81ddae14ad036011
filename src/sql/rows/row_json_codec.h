#pragma once

// The byte form of a SQL row in keyed state, spill files and the default
// wire layout: one compact JSON object whose members are the row's columns.
// Doubles keep their kind (3.0, -0.0), NaN and the infinities travel as
// marker strings, and every string keeps its exact bytes, also when they are
// not valid UTF-8, so every row that encodes decodes to an equal row.

#include "json/json.h"
#include "core/codec.h"
#include "sql/rows/row.h"

namespace rivul::sql {

Codec<Row> row_json_codec();

// One member per column, in the row's order (already the object's order).
config::JsonValue::Object to_json_object(const Row& row);
// Interns every key; of equal keys the first wins. The rvalue form moves the
// cells out.
Row row_columns_from_json(config::JsonValue::Object&& object);
Row row_columns_from_json(const config::JsonValue::Object& object);

}  // namespace rivul::sql
