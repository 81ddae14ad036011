/*
 * Converts SQL type names from the parser into Arrow-style column types, and those types back into
 * SQL text. The main table sends each case through both directions: the SQL type must give the
 * expected column type, and that type must print as the expected text. The two directions are not
 * inverses, since lengths, fine precisions and MULTISET are lost on the way. Types that cannot be
 * mapped raise a TranslationError, whose message and source location are both checked.
 */
#include "sql/catalog/type_mapping.h"

#include <gtest/gtest.h>

#include "columnar/type.h"
#include "sql/front/errors.h"

namespace rivul::sql {
namespace {

namespace col = rivul::columnar;
using TypePtr = std::shared_ptr<col::DataType>;

// Defaults to the schema that the parser puts on built-in types; cases for unqualified names
// override it.
ast::TypeName tn(std::string name, std::vector<int32_t> modifiers = {}, int32_t dims = 0,
                 std::string schema = "pg_catalog") {
  ast::TypeName t;
  t.schema = std::move(schema);
  t.name = std::move(name);
  t.modifiers = std::move(modifiers);
  t.array_dims = dims;
  // A fixed non-zero offset, so that an error which lost its location would not match by accident.
  t.loc.offset = 12;
  return t;
}

// Argument types are held in type_args. Names matter for ROW only, where they pair with the
// arguments by position.
ast::TypeName composite(std::string name, std::vector<ast::TypeName> args,
                        std::vector<std::string> fields = {}) {
  ast::TypeName t = tn(std::move(name), {}, 0, "");
  t.type_args = std::move(args);
  t.field_names = std::move(fields);
  return t;
}

// Checks the location as a side effect and returns the message for comparison. An accepted type
// gives a marker that matches no expected text, so it fails the caller's check.
std::string refusal(const ast::TypeName& t) {
  try {
    sql_type_to_arrow(t);
  } catch (const TranslationError& e) {
    EXPECT_EQ(e.location(), t.loc.offset);
    return e.what();
  }
  return "<accepted>";
}

TEST(SqlTypeToArrowTest, MapsEveryName) {
  struct Case {
    ast::TypeName type;
    TypePtr expected;
    const char* text;
  };
  // A timestamp precision is rounded up to the next unit that can hold it: 2 becomes milliseconds
  // and prints as TIMESTAMP(3), and no modifier means microseconds. TIME stays in microseconds
  // whatever its precision. NUMERIC defaults to (38, 9), and giving only a precision keeps scale
  // 9, so {12} is (12, 9); a third modifier is ignored. Each array dimension wraps one more list
  // around the element.
  const Case cases[] = {
      {tn("int8"), col::int64(), "BIGINT"},
      {tn("bigint", {}, 0, ""), col::int64(), "BIGINT"},
      {tn("int4"), col::int32(), "INTEGER"},
      {tn("int", {}, 0, ""), col::int32(), "INTEGER"},
      {tn("int2"), col::int16(), "SMALLINT"},
      {tn("bool"), col::boolean(), "BOOLEAN"},
      {tn("float4"), col::float32(), "REAL"},
      {tn("float8"), col::float64(), "DOUBLE"},
      {tn("double", {}, 0, ""), col::float64(), "DOUBLE"},
      {tn("text", {}, 0, ""), col::utf8(), "VARCHAR"},
      {tn("varchar", {20}), col::utf8(), "VARCHAR"},
      {tn("bpchar", {3}), col::utf8(), "VARCHAR"},
      {tn("string", {}, 0, ""), col::utf8(), "VARCHAR"},
      {tn("date", {}, 0, ""), col::date32(), "DATE"},
      {tn("bytea", {}, 0, ""), col::binary(), "BYTEA"},
      {tn("time"), col::time64(col::TimeUnit::MICRO), "TIME"},
      {tn("time", {3}), col::time64(col::TimeUnit::MICRO), "TIME"},
      {tn("timestamp"), col::timestamp(col::TimeUnit::MICRO), "TIMESTAMP(6)"},
      {tn("timestamp", {0}), col::timestamp(col::TimeUnit::SECOND), "TIMESTAMP(0)"},
      {tn("timestamp", {2}), col::timestamp(col::TimeUnit::MILLI), "TIMESTAMP(3)"},
      {tn("timestamp", {9}), col::timestamp(col::TimeUnit::NANO), "TIMESTAMP(9)"},
      {tn("timestamptz", {3}), col::timestamp(col::TimeUnit::MILLI, "UTC"),
       "TIMESTAMP(3) WITH TIME ZONE"},
      {tn("numeric"), col::decimal128(38, 9), "DECIMAL(38, 9)"},
      {tn("numeric", {10, 2}), col::decimal128(10, 2), "DECIMAL(10, 2)"},
      {tn("numeric", {12}), col::decimal128(12, 9), "DECIMAL(12, 9)"},
      {tn("numeric", {10, 2, 7}), col::decimal128(10, 2), "DECIMAL(10, 2)"},
      {tn("int8", {}, 1), col::list(col::int64()), "BIGINT ARRAY"},
      {tn("int4", {}, 2), col::list(col::list(col::int32())), "INTEGER ARRAY ARRAY"},
      {composite("multiset", {tn("int4")}), col::list(col::int32()), "INTEGER ARRAY"},
      {composite("map", {tn("text", {}, 0, ""), tn("int8")}), col::map(col::utf8(), col::int64()),
       "MAP<VARCHAR, BIGINT>"},
      {composite("row", {tn("int4"), tn("text", {}, 0, "")}, {"a", "b"}),
       col::struct_({col::field("a", col::int32()), col::field("b", col::utf8())}),
       "ROW<a INTEGER, b VARCHAR>"},
  };
  for (const auto& c : cases) {
    // Adds the case's text to failures, since the checks below do not say which row they belong
    // to.
    SCOPED_TRACE(c.text);
    TypePtr t = sql_type_to_arrow(c.type);
    EXPECT_TRUE(t->Equals(c.expected)) << t->ToString();
    // Prints from the converted type, not the SQL name, so VARCHAR(20) comes out as VARCHAR and a
    // MULTISET as an ARRAY.
    EXPECT_EQ(arrow_to_sql_type_string(*t), c.text);
  }
}

TEST(SqlTypeToArrowTest, Refusals) {
  EXPECT_EQ(refusal(tn("timestamp", {12})),
            "SQL type pg_catalog.timestamp: TIMESTAMP precision must be in [0, 9]");
  // Only the precision is given, so the default scale of 9 applies and is larger than 5.
  EXPECT_EQ(refusal(tn("numeric", {5})),
            "SQL type pg_catalog.numeric: DECIMAL scale must be in [0, precision]");
  EXPECT_EQ(refusal(tn("numeric", {0, 0})),
            "SQL type pg_catalog.numeric: DECIMAL precision must be in [1, 38]");
  EXPECT_EQ(refusal(tn("numeric", {39, 2})),
            "SQL type pg_catalog.numeric: DECIMAL precision must be in [1, 38]");
  EXPECT_EQ(refusal(tn("numeric", {10, -2})),
            "SQL type pg_catalog.numeric: DECIMAL scale must be in [0, precision]");
  // The schema is checked too: a known type name does not help under a schema that is not
  // recognised.
  EXPECT_EQ(refusal(tn("int4", {}, 0, "myschema")), "SQL type myschema.int4: unknown type schema");
  EXPECT_EQ(refusal(tn("interval")), "SQL type pg_catalog.interval: type not supported");
  EXPECT_EQ(refusal(tn("timetz")), "SQL type pg_catalog.timetz: type not supported");
  EXPECT_EQ(refusal(tn("tinyint", {}, 0, "")), "SQL type tinyint: type not supported");
  // This name gets its own message, which tells the user where composite types are allowed,
  // instead of the general refusal.
  EXPECT_EQ(refusal(tn("__rivul_ctype_0", {}, 0, "")),
            "SQL type __rivul_ctype_0: composite types (MAP/ROW/MULTISET) are only supported as "
            "column types");
  EXPECT_EQ(refusal(composite("map", {tn("int4")})), "SQL type map: MAP requires a key and a value type");
  // A ROW needs a name for its fields, and one without any fields is refused by the same rule.
  EXPECT_EQ(refusal(composite("row", {tn("int4")}, {})), "SQL type row: ROW requires named fields");
  EXPECT_EQ(refusal(composite("row", {}, {})), "SQL type row: ROW requires named fields");
  EXPECT_EQ(refusal(composite("multiset", {tn("int4"), tn("int4")})),
            "SQL type multiset: MULTISET requires exactly one element type");
  // An element's refusal names the element type.
  EXPECT_EQ(refusal(composite("multiset", {tn("interval")})),
            "SQL type pg_catalog.interval: type not supported");
}

TEST(ArrowToSqlTypeStringTest, TypesWithoutSqlNames) {
  // Printing covers more than parsing accepts: TINYINT is refused as an SQL type above, so this
  // text cannot be read back.
  EXPECT_EQ(arrow_to_sql_type_string(*col::int8()), "TINYINT");
  // The zone's own name is dropped; the text says only that there is one.
  EXPECT_EQ(arrow_to_sql_type_string(*col::timestamp(col::TimeUnit::NANO, "Europe/Paris")),
            "TIMESTAMP(9) WITH TIME ZONE");
  // Types without an SQL spelling fall back to the library's own text instead of failing.
  EXPECT_EQ(arrow_to_sql_type_string(*col::decimal256(40, 2)), col::decimal256(40, 2)->ToString());
  EXPECT_EQ(arrow_to_sql_type_string(*col::uint32()), col::uint32()->ToString());
  EXPECT_EQ(arrow_to_sql_type_string(*col::struct_({})), "ROW<>");
  EXPECT_EQ(arrow_to_sql_type_string(*col::time64(col::TimeUnit::NANO)), "TIME");
}

}  // namespace
}  // namespace rivul::sql
