/*
 * Turns parsed SQL type names into columnar types and renders columnar types as SQL text. Both
 * directions recurse through lists, structs and maps; the first stops with a TranslationError at
 * the type's offset, while the second falls back to the columnar module's own text.
 * stored_type_from_string in type_expression.cpp reads the rendered texts back, so a change to
 * what is written here needs a matching change there. Several SQL names share one column type, so
 * rendering need not return the name that was parsed: "text" comes back as "VARCHAR".
 */
#include "sql/catalog/type_mapping.h"

#include "columnar/type.h"
#include "sql/front/errors.h"

namespace rivul::sql {

namespace col = rivul::columnar;
using col::DataType;
using TypePtr = std::shared_ptr<DataType>;

namespace {

[[noreturn]] void refuse(const ast::TypeName& t, std::string_view reason) {
  std::string qualified = t.schema.empty() ? t.name : t.schema + "." + t.name;
  throw TranslationError("SQL type " + qualified + ": " + std::string(reason), t.loc.offset);
}

col::TimeUnit::type timestamp_unit(const ast::TypeName& t) {
  const int32_t precision = t.modifiers.empty() ? 6 : t.modifiers[0];
  // The range is tested first because the comparisons below have no lower bound: -1 would
  // otherwise pass as milliseconds.
  if (precision < 0 || precision > 9) refuse(t, "TIMESTAMP precision must be in [0, 9]");
  if (precision == 0) return col::TimeUnit::SECOND;
  // A precision between two units takes the finer one, so no requested digit is lost: TIMESTAMP(4)
  // is stored in microseconds and renders as TIMESTAMP(6).
  if (precision <= 3) return col::TimeUnit::MILLI;
  if (precision <= 6) return col::TimeUnit::MICRO;
  return col::TimeUnit::NANO;
}

TypePtr numeric_type(const ast::TypeName& t) {
  if (t.modifiers.empty()) return col::decimal128(38, 9);
  const int32_t precision = t.modifiers[0];
  const int32_t scale = t.modifiers.size() > 1 ? t.modifiers[1] : 9;
  // Precision is checked before scale, whose upper bound it is.
  if (precision < 1 || precision > 38) refuse(t, "DECIMAL precision must be in [1, 38]");
  if (scale < 0 || scale > precision) refuse(t, "DECIMAL scale must be in [0, precision]");
  return col::decimal128(precision, scale);
}

}  // namespace

TypePtr sql_type_to_arrow(const ast::TypeName& t) {
  if (!t.schema.empty() && t.schema != "pg_catalog") refuse(t, "unknown type schema");
  if (t.array_dims > 0) {
    // The copy keeps the name, modifiers and type arguments and clears only the dimensions, which
    // ends the recursion after one step. TIMESTAMP(3) with two dimensions becomes a list of lists
    // of millisecond timestamps.
    ast::TypeName element = t;
    element.array_dims = 0;
    TypePtr result = sql_type_to_arrow(element);
    for (int32_t i = 0; i < t.array_dims; ++i) result = col::list(std::move(result));
    return result;
  }
  const std::string& n = t.name;
  // The number in these SQL names counts bytes, in the columnar names bits: SQL "int8" is int64,
  // not the columnar int8, which renders as "TINYINT".
  if (n == "int8" || n == "bigint") return col::int64();
  if (n == "int4" || n == "integer" || n == "int") return col::int32();
  if (n == "int2" || n == "smallint") return col::int16();
  if (n == "bool" || n == "boolean") return col::boolean();
  if (n == "float4" || n == "real") return col::float32();
  if (n == "float8" || n == "double") return col::float64();
  // Modifiers are not looked at here, so a declared length does not become part of the column
  // type.
  if (n == "text" || n == "varchar" || n == "bpchar" || n == "string") return col::utf8();
  if (n == "timestamp") return col::timestamp(timestamp_unit(t));
  if (n == "timestamptz") return col::timestamp(timestamp_unit(t), "UTC");
  if (n == "date") return col::date32();
  if (n == "time") return col::time64(col::TimeUnit::MICRO);
  if (n == "numeric") return numeric_type(t);
  if (n == "bytea") return col::binary();
  if (n == "map") {
    if (t.type_args.size() != 2) refuse(t, "MAP requires a key and a value type");
    return col::map(sql_type_to_arrow(t.type_args[0]), sql_type_to_arrow(t.type_args[1]));
  }
  if (n == "row") {
    // Names and types are parallel vectors joined by index below, so their sizes must agree.
    if (t.type_args.empty() || t.field_names.size() != t.type_args.size()) {
      refuse(t, "ROW requires named fields");
    }
    col::FieldVector fields;
    fields.reserve(t.type_args.size());
    for (std::size_t i = 0; i < t.type_args.size(); ++i) {
      fields.push_back(col::field(t.field_names[i], sql_type_to_arrow(t.type_args[i])));
    }
    return col::struct_(std::move(fields));
  }
  if (n == "multiset") {
    if (t.type_args.size() != 1) refuse(t, "MULTISET requires exactly one element type");
    // A multiset has the same column type as a one-dimensional array and therefore renders as "
    // ARRAY".
    return col::list(sql_type_to_arrow(t.type_args[0]));
  }
  // Must stay ahead of the general refusal, which would hide this more specific message.
  if (n.starts_with("__rivul_ctype_")) {
    refuse(t, "composite types (MAP/ROW/MULTISET) are only supported as column types");
  }
  refuse(t, "type not supported");
}

std::string arrow_to_sql_type_string(const DataType& type) {
  switch (type.id()) {
    case col::Type::BOOL: return "BOOLEAN";
    case col::Type::INT8: return "TINYINT";
    case col::Type::INT16: return "SMALLINT";
    case col::Type::INT32: return "INTEGER";
    case col::Type::INT64: return "BIGINT";
    case col::Type::FLOAT: return "REAL";
    case col::Type::DOUBLE: return "DOUBLE";
    case col::Type::STRING: return "VARCHAR";
    case col::Type::BINARY: return "BYTEA";
    case col::Type::DATE32: return "DATE";
    case col::Type::TIME64: return "TIME";
    case col::Type::TIMESTAMP: {
      const auto& ts = static_cast<const col::TimestampType&>(type);
      static constexpr const char* kDigits[] = {"0", "3", "6", "9"};
      std::string out = "TIMESTAMP(";
      // The unit is used as an index, so the digits must stand in the order of the unit's
      // enumerators. timestamp_unit maps each of these four precisions to a unit of its own.
      out += kDigits[ts.unit() & 3];
      out += ')';
      if (!ts.timezone().empty()) out += " WITH TIME ZONE";
      return out;
    }
    case col::Type::DECIMAL128: {
      const auto& d = static_cast<const col::DecimalType&>(type);
      // Outside the SQL type's range (a negative scale, a scale above the
      // precision) only the columnar text reads back as the same type.
      if (d.precision() < 1 || d.precision() > 38 || d.scale() < 0 || d.scale() > d.precision()) {
        return type.ToString(false);
      }
      return "DECIMAL(" + std::to_string(d.precision()) + ", " + std::to_string(d.scale()) + ")";
    }
    case col::Type::LIST:
      // The suffix follows the complete element text, so nested lists repeat it: "INTEGER ARRAY
      // ARRAY". The reader strips it from the end in the same way.
      return arrow_to_sql_type_string(*static_cast<const col::ListType&>(type).value_type()) +
             " ARRAY";
    case col::Type::STRUCT: {
      std::string out = "ROW<";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out += ", ";
        out += type.field(i)->name();
        out += ' ';
        out += arrow_to_sql_type_string(*type.field(i)->type());
      }
      return out + ">";
    }
    case col::Type::MAP: {
      const auto& m = static_cast<const col::MapType&>(type);
      return "MAP<" + arrow_to_sql_type_string(*m.key_type()) + ", " +
             arrow_to_sql_type_string(*m.item_type()) + ">";
    }
    // Types without a SQL name, such as uint16, keep their columnar text, including inside a ROW,
    // MAP or ARRAY.
    default: return type.ToString(false);
  }
}

}  // namespace rivul::sql
