// The types table of docs/sql.md against what the engine does: a column of
// each type (under each of its names) reads the row's JSON value and writes
// it back as it was, arrives in a collect stream in the Arrow format (and
// text) the row shows, and is stored in a Parquet file as the type it shows.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "columnar/parquet/format.h"
#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "fold_changelog.h"
#include "json/json.h"
#include "rivul/rivul.h"
#include "support/markdown.h"

namespace rivul::docs_test {
namespace {

namespace pq = columnar::parquet;

// One body row of the page's table. The JSON value is kept as raw text and goes into the input
// line unquoted, so a string on the page must carry its own quotes. Each entry of names later
// becomes a column of its own.
struct TypeRow {
  std::vector<std::string> names;
  std::string json;
  std::string arrow_format;
  std::string arrow_text;  // empty: not shown
  std::string parquet;
};

// Walks the page line by line: a row whose first cell is "SQL type" opens the table, and a line
// without cells closes it. A row that does not have exactly four cells is dropped without an
// error, so the test checks the number of rows it gets back.
std::vector<TypeRow> types_table() {
  std::vector<TypeRow> rows;
  bool in_table = false;
  for (const auto& line : lines_of(read_page("sql.md"))) {
    const auto cells = row_cells(line);
    if (cells.empty()) {
      in_table = false;
    } else if (cells.front() == "SQL type") {
      in_table = true;
    } else if (in_table && !cells.front().starts_with("---") && cells.size() == 4) {
      const auto arrow = code_spans(cells[2]);
      const auto json = code_spans(cells[1]);
      const auto parquet = code_spans(cells[3]);
      // The first code span of the Arrow cell is the format, the second, if there is one, the
      // text. A cell without code spans gives an empty string.
      rows.push_back({code_spans(cells[0]), json.empty() ? "" : json.front(), arrow.empty() ? "" : arrow.front(),
                      arrow.size() > 1 ? arrow[1] : "", parquet.empty() ? "" : parquet.front()});
    }
  }
  return rows;
}

std::string physical_name(pq::PhysicalType type, int32_t length) {
  switch (type) {
    case pq::PhysicalType::BOOLEAN: return "BOOLEAN";
    case pq::PhysicalType::INT32: return "INT32";
    case pq::PhysicalType::INT64: return "INT64";
    case pq::PhysicalType::INT96: return "INT96";
    case pq::PhysicalType::FLOAT: return "FLOAT";
    case pq::PhysicalType::DOUBLE: return "DOUBLE";
    case pq::PhysicalType::BYTE_ARRAY: return "BYTE_ARRAY";
    case pq::PhysicalType::FIXED_LEN_BYTE_ARRAY: return "FIXED_LEN_BYTE_ARRAY(" + std::to_string(length) + ")";
  }
  return "?";
}

std::string unit_name(pq::TimeUnitKind unit) {
  switch (unit) {
    case pq::TimeUnitKind::MILLIS: return "MILLIS";
    case pq::TimeUnitKind::MICROS: return "MICROS";
    case pq::TimeUnitKind::NANOS: return "NANOS";
  }
  return "?";
}

// An empty result means the element has no logical type this test names, and render then shows the
// physical type alone. A decimal of precision 10 and scale 2 gives "DECIMAL(10, 2)", a UTC
// timestamp in microseconds "TIMESTAMP(MICROS, UTC)".
std::string logical_name(const pq::LogicalType& t) {
  using K = pq::LogicalType::Kind;
  switch (t.kind) {
    case K::STRING: return "STRING";
    case K::DATE: return "DATE";
    case K::JSON: return "JSON";
    case K::DECIMAL: return "DECIMAL(" + std::to_string(t.precision) + ", " + std::to_string(t.scale) + ")";
    case K::TIME: return "TIME(" + unit_name(t.unit) + (t.adjusted_to_utc ? ", UTC)" : ")");
    case K::TIMESTAMP: return "TIMESTAMP(" + unit_name(t.unit) + (t.adjusted_to_utc ? ", UTC)" : ")");
    case K::INTEGER:
      return "INTEGER(" + std::to_string(t.bit_width) + (t.is_signed ? ", signed)" : ", unsigned)");
    default: return {};
  }
}

// The type of the element at `at` and the elements below it, in the page's
// words: "INT64 TIMESTAMP(MILLIS)", "LIST<INT64>", "MAP<K, V>", "STRUCT<a T, ...>".
std::string render(const std::vector<pq::SchemaElement>& schema, std::size_t& at) {
  // A Parquet schema is a flat list in depth-first order in which a group states only its number
  // of children. Since `at` is shared by the whole recursion, it stands just past this element's
  // subtree when the call returns. The caller must pass an index within the schema.
  const pq::SchemaElement& e = schema[at++];
  if (e.type) {
    std::string out = physical_name(*e.type, e.type_length.value_or(0));
    const std::string logical = logical_name(e.logical_type);
    return logical.empty() ? out : out + " " + logical;
  }
  std::vector<std::pair<std::string, std::string>> children;
  for (int32_t c = 0; c < e.num_children.value_or(0) && at < schema.size(); ++c) {
    // The name has to be read first, because render moves `at` past the child.
    const std::string name = schema[at].name;
    children.emplace_back(name, render(schema, at));
  }
  using K = pq::LogicalType::Kind;
  // A list's and a map's one child is the repeated group of their element or entries.
  if ((e.logical_type.kind == K::LIST || e.logical_type.kind == K::MAP) && children.size() == 1) {
    return children.front().second;
  }
  // A repeated group is told apart by its number of children: one is a list's element, two are a
  // map's key and value. For a list of INT64 this level gives "LIST<INT64>", which the LIST group
  // above it returns unchanged. Only struct fields show their names.
  std::string out = e.repetition == pq::Repetition::REPEATED && children.size() == 1 ? "LIST<" : "STRUCT<";
  if (e.repetition == pq::Repetition::REPEATED && children.size() == 2) out = "MAP<";
  for (std::size_t i = 0; i < children.size(); ++i) {
    out += (i ? ", " : "") + (out.starts_with("STRUCT") ? children[i].first + " " : "") + children[i].second;
  }
  return out + ">";
}

// Each top-level column of the Parquet file by name, rendered.
std::map<std::string, std::string> parquet_columns(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string file = bytes.str();
  std::map<std::string, std::string> columns;
  // The smallest file that can hold a footer has 12 bytes: the leading magic, the footer length
  // and the closing magic, 4 bytes each. Any failure here returns no columns, which the test then
  // reports as "(no column)" for each of them.
  if (file.size() < 12) return columns;
  std::uint32_t length = 0;
  std::memcpy(&length, file.data() + file.size() - 8, 4);
  // Without this check a damaged length would put the footer pointer before the start of the
  // buffer.
  if (length > file.size() - 8) return columns;
  pq::FileMetaData metadata;
  const auto* footer = reinterpret_cast<const std::uint8_t*>(file.data() + file.size() - 8 - length);
  if (!pq::DecodeFileMetaData(footer, length, &metadata).ok() || metadata.schema.empty()) return columns;
  // Element 0 is the root of the schema, so the columns start at 1. Each render call moves on to
  // the next top-level column.
  std::size_t at = 1;
  while (at < metadata.schema.size()) {
    const std::string name = metadata.schema[at].name;
    columns[name] = render(metadata.schema, at);
  }
  return columns;
}

TEST(TypesTable, EachTypeReadsWritesCollectsAndStoresAsThePageShows) {
  const std::vector<TypeRow> rows = types_table();
  ASSERT_GT(rows.size(), 10u);
  testing::TempDir dir;
  struct Column {
    std::string name, type;
    const TypeRow* row;
  };
  std::vector<Column> columns;
  std::string declared, line;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < rows[r].names.size(); ++k) {
      // The second name of the first row becomes column c0_1, so names stay unique even where rows
      // share a type. The pointer into rows stays valid because rows is const.
      const Column c{"c" + std::to_string(r) + "_" + std::to_string(k), rows[r].names[k], &rows[r]};
      declared += (declared.empty() ? "" : ", ") + c.name + " " + c.type;
      line += (line.empty() ? "{" : ",") + ("\"" + c.name + "\":") + rows[r].json;
      columns.push_back(c);
    }
  }
  std::ofstream(dir / "in.jsonl") << line << "}\n";
  const std::string parquet_dir = dir / "out.parquet";
  // One source feeds three sinks with the same columns, so a single input line checks collecting,
  // storing and writing back for all types at once.
  const std::string script =
      "CREATE TABLE src (" + declared + ") WITH (connector = 'file', format = 'json', path = '" + (dir / "in.jsonl") +
      "'); CREATE TABLE c (" + declared + ") WITH (connector = 'collect'); CREATE TABLE p (" + declared +
      ") WITH (connector = 'parquet', path = '" + parquet_dir + "'); CREATE TABLE j (" + declared +
      ") WITH (connector = 'file', format = 'json', path = '" + (dir / "out.jsonl") +
      "'); INSERT INTO c SELECT * FROM src; INSERT INTO p SELECT * FROM src; INSERT INTO j SELECT * FROM src;";
  testing::Engine engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());

  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "c", &stream), 0) << rivul_last_error(engine.get());
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  ArrowArray batch{};
  ASSERT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
  ASSERT_NE(batch.release, nullptr);
  ASSERT_EQ(batch.length, 1);
  ASSERT_EQ(schema.n_children, static_cast<int64_t>(columns.size()));
  // The Parquet and JSON files are read only after this wait, once the jobs that write them have
  // ended.
  ASSERT_EQ(rivul_await_all(engine.get(), 60000), 0) << rivul_last_error(engine.get());

  std::string parquet_file;
  for (const auto& entry : std::filesystem::directory_iterator(parquet_dir)) {
    if (entry.path().extension() == ".parquet") parquet_file = entry.path().string();
  }
  const std::map<std::string, std::string> stored = parquet_columns(parquet_file);
  std::ifstream written(dir / "out.jsonl");
  std::string written_line;
  std::getline(written, written_line);
  const config::JsonValue out = config::parse(written_line);

  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    SCOPED_TRACE(c.type + " (" + c.name + ")");
    EXPECT_EQ(schema.children[i]->format, c.row->arrow_format);
    if (!c.row->arrow_text.empty()) {
      char text[256];
      arrow_cell_text(schema.children[i], batch.children[i], 0, text, sizeof text);
      EXPECT_EQ(std::string(text), c.row->arrow_text);
    }
    // A column missing from the file is reported by this text, where a bare at() would throw and
    // end the test.
    EXPECT_EQ(stored.contains(c.name) ? stored.at(c.name) : std::string("(no column)"), c.row->parquet);
    // Both sides pass through the same parser and serializer, so spacing in the page's JSON makes
    // no difference.
    EXPECT_EQ(out.at(c.name).serialize(), config::parse(c.row->json).serialize());
  }
  batch.release(&batch);
  schema.release(&schema);
  stream.release(&stream);
}

}  // namespace
}  // namespace rivul::docs_test
