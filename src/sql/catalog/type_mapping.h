#pragma once

// SQL type names to column types and back.

#include <memory>
#include <string>
#include <string_view>

#include "sql/front/ast.h"

namespace rivul::columnar {
class DataType;
}

namespace rivul::sql {

// The column type of a parsed SQL type; TranslationError at the type's
// location for a type that has no column type.
std::shared_ptr<columnar::DataType> sql_type_to_arrow(const ast::TypeName& type);

// SQL text of a column type ("BIGINT", "TIMESTAMP(3) WITH TIME ZONE",
// "DECIMAL(38, 9)", "ROW<a INTEGER>"); types without a SQL name give their
// columnar text. Never fails.
std::string arrow_to_sql_type_string(const columnar::DataType& type);

// Parses the text of exactly one type ("DECIMAL(10, 2)", "MAP<VARCHAR, BIGINT>").
ast::TypeName parse_sql_type_expression(std::string_view text);

// Reads a column type as the catalog files store it: any SQL type text, and
// every text arrow_to_sql_type_string writes, including those no SQL type
// maps to ("TINYINT", "uint16", "duration[ms]"). On text neither reading
// accepts, the error of the SQL reading propagates.
std::shared_ptr<columnar::DataType> stored_type_from_string(std::string_view text);

}  // namespace rivul::sql
