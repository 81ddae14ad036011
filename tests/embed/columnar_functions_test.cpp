// The text and time functions, CASE and SQL functions give the same rows
// whether a query computes them over whole columns or row by row: each case
// runs in this process, where batches stay columnar, and in a child with
// columnar processing off, and both must give the values of the table, over
// rows with multi-byte texts, empty texts, nulls and times before 1970.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/child_process.h"
#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace rivul::testing {
namespace {

// Every line names every column, the nulls too: a line short of one leaves
// its batch to the rows, and the columnar programs would never run.
constexpr const char* kInput =
    "{\"id\":1,\"s\":\"Grüße, Ålborg\",\"u\":\"https://shop.example/Ölsträße/b/c?x=1&channel_id=42\","
    "\"ts\":\"2026-12-29 10:00:01\"}\n"
    "{\"id\":2,\"s\":\"\",\"u\":\"\",\"ts\":\"2026-12-31 23:59:59\"}\n"
    "{\"id\":3,\"s\":null,\"u\":null,\"ts\":null}\n"
    "{\"id\":4,\"s\":\"cccc\",\"u\":\"a//b\",\"ts\":\"1970-01-01 00:00:00\"}\n"
    "{\"id\":5,\"s\":\"AbC\",\"u\":\"channel_id=&x\",\"ts\":\"1969-12-31 23:59:59\"}\n"
    "{\"id\":6,\"s\":\"日本語のcテキスト\",\"u\":\"日本/語/テ/キ/ス/ト\",\"ts\":\"2000-02-29 06:30:00\"}\n";

struct Case {
  const char* select;             // the query over t, giving id and v
  const char* type;               // of v
  std::vector<std::string> rows;  // its output lines, in id order
};

// v for the rows 1 to 6 in turn ("-" for a row the query drops).
std::vector<std::string> values(std::initializer_list<const char*> v) {
  std::vector<std::string> rows;
  int id = 0;
  for (const char* value : v) {
    ++id;
    if (std::string(value) == "-") continue;
    rows.push_back("{\"id\":" + std::to_string(id) + ",\"v\":" + value + "}");
  }
  return rows;
}

const std::vector<Case>& six_row_cases() {
  static const std::vector<Case> all = {
      {"SELECT id, upper(s) AS v FROM t", "VARCHAR",
       values({"\"GRüßE, ÅLBORG\"", "\"\"", "null", "\"CCCC\"", "\"ABC\"", "\"日本語のCテキスト\""})},
      {"SELECT id, lower(s) AS v FROM t", "VARCHAR",
       values({"\"grüße, Ålborg\"", "\"\"", "null", "\"cccc\"", "\"abc\"", "\"日本語のcテキスト\""})},
      {"SELECT id, char_length(s) AS v FROM t", "BIGINT", values({"13", "0", "null", "4", "3", "9"})},
      // ASCII before, after and without a multi-byte character.
      {"SELECT id, char_length(u) AS v FROM t", "BIGINT", values({"51", "0", "null", "4", "13", "12"})},
      {"SELECT id, replace(s, 'c', 'xy') AS v FROM t", "VARCHAR",
       values({"\"Grüße, Ålborg\"", "\"\"", "null", "\"xyxyxyxy\"", "\"AbC\"", "\"日本語のxyテキスト\""})},
      {"SELECT id, replace(u, 'channel_id=', '#') AS v FROM t", "VARCHAR",
       values({"\"https://shop.example/Ölsträße/b/c?x=1&#42\"", "\"\"", "null", "\"a//b\"", "\"#&x\"",
               "\"日本/語/テ/キ/ス/ト\""})},
      // Out of range, empty pieces and multi-byte pieces.
      {"SELECT id, split_index(u, '/', 1) AS v FROM t", "VARCHAR",
       values({"\"\"", "null", "null", "\"\"", "null", "\"語\""})},
      {"SELECT id, split_index(u, '/', 3) AS v FROM t", "VARCHAR",
       values({"\"Ölsträße\"", "null", "null", "null", "null", "\"キ\""})},
      // The first piece, a text without the delimiter, the last piece and
      // one past it, a negative index; delimiters of two bytes and of one
      // multi-byte character.
      {"SELECT id, split_index(u, '/', 0) AS v FROM t", "VARCHAR",
       values({"\"https:\"", "\"\"", "null", "\"a\"", "\"channel_id=&x\"", "\"日本\""})},
      {"SELECT id, split_index(u, '/', 5) AS v FROM t", "VARCHAR",
       values({"\"c?x=1&channel_id=42\"", "null", "null", "null", "null", "\"ト\""})},
      {"SELECT id, split_index(u, '/', 6) AS v FROM t", "VARCHAR", values({"null", "null", "null", "null", "null", "null"})},
      {"SELECT id, split_index(u, '/', -1) AS v FROM t", "VARCHAR", values({"null", "null", "null", "null", "null", "null"})},
      {"SELECT id, split_index(u, '//', 1) AS v FROM t", "VARCHAR",
       values({"\"shop.example/Ölsträße/b/c?x=1&channel_id=42\"", "null", "null", "\"b\"", "null", "null"})},
      {"SELECT id, split_index(u, '語', 1) AS v FROM t", "VARCHAR",
       values({"null", "null", "null", "null", "null", "\"/テ/キ/ス/ト\""})},
      {"SELECT id, split_index(u, 'ß', 1) AS v FROM t", "VARCHAR",
       values({"\"e/b/c?x=1&channel_id=42\"", "null", "null", "null", "null", "null"})},
      // A delimiter at the start and at the end of a text.
      {"SELECT id, split_index(u, 'h', 0) AS v FROM t", "VARCHAR",
       values({"\"\"", "\"\"", "null", "\"a//b\"", "\"c\"", "\"日本/語/テ/キ/ス/ト\""})},
      {"SELECT id, split_index(u, '2', 1) AS v FROM t", "VARCHAR",
       values({"\"\"", "null", "null", "null", "null", "null"})},
      // A match, no match, an empty match, a group that took no part, a
      // group past the pattern's.
      {"SELECT id, regexp_extract(u, '(&|^)channel_id=([^&]*)', 2) AS v FROM t", "VARCHAR",
       values({"\"42\"", "null", "null", "null", "\"\"", "null"})},
      {"SELECT id, regexp_extract(s, '[a-z]+') AS v FROM t", "VARCHAR",
       values({"\"r\"", "null", "null", "\"cccc\"", "\"b\"", "\"c\""})},
      {"SELECT id, regexp_extract(s, '(x)?c', 1) AS v FROM t", "VARCHAR",
       values({"null", "null", "null", "\"\"", "null", "\"\""})},
      {"SELECT id, regexp_extract(s, 'c', 3) AS v FROM t", "VARCHAR", values({"null", "null", "null", "null", "null", "null"})},
      {"SELECT id, EXTRACT(HOUR FROM ts) AS v FROM t", "BIGINT", values({"10", "23", "null", "0", "23", "6"})},
      {"SELECT id, EXTRACT(DOW FROM ts) AS v FROM t", "BIGINT", values({"2", "4", "null", "4", "3", "2"})},
      {"SELECT id, EXTRACT(DOY FROM ts) AS v FROM t", "BIGINT", values({"363", "365", "null", "1", "365", "60"})},
      {"SELECT id, EXTRACT(MINUTE FROM ts) * 60 + EXTRACT(SECOND FROM ts) AS v FROM t", "BIGINT",
       values({"1", "3599", "null", "0", "3599", "1800"})},
      {"SELECT id, date_format(ts, 'HH:mm') AS v FROM t", "VARCHAR",
       values({"\"10:00\"", "\"23:59\"", "null", "\"00:00\"", "\"23:59\"", "\"06:30\""})},
      // CASE over calls, giving literals, NULL, columns and calls.
      {"SELECT id, CASE WHEN EXTRACT(HOUR FROM ts) >= 8 AND EXTRACT(HOUR FROM ts) <= 18 THEN 'day' "
       "WHEN s IS NULL THEN NULL ELSE s END AS v FROM t", "VARCHAR",
       values({"\"day\"", "\"\"", "null", "\"cccc\"", "\"AbC\"", "\"日本語のcテキスト\""})},
      {"SELECT id, CASE WHEN ls = 'abc' THEN '0' WHEN ls IN ('cccc', '') THEN '1' "
       "ELSE split_index(u, '/', 0) END AS v FROM (SELECT id, u, lower(s) AS ls FROM t) AS d", "VARCHAR",
       values({"\"https:\"", "\"1\"", "null", "\"1\"", "\"0\"", "\"日本\""})},
      // One kernel on one column with other literals, two of its calls made
      // twice: every call keeps its own values.
      {"SELECT id, CASE WHEN char_length(replace(s, 'c', '')) >= 9 THEN replace(s, 'b', '') "
       "WHEN char_length(replace(s, 'b', '')) = 2 THEN replace(s, 'A', '') ELSE replace(s, 'c', '') END AS v FROM t",
       "VARCHAR", values({"\"Grüße, Ålorg\"", "\"\"", "null", "\"\"", "\"bC\"", "\"日本語のテキスト\""})},
      // CASE giving numbers: a column or NULL under a range that takes some
      // rows, none or all, nulls in the column, literals, columns and NULL
      // mixed over several branches, and literals alone.
      {"SELECT id, CASE WHEN id >= 2 AND id <= 4 THEN char_length(s) END AS v FROM t", "BIGINT",
       values({"null", "0", "null", "4", "null", "null"})},
      {"SELECT id, CASE WHEN id > 10 THEN char_length(s) END AS v FROM t", "BIGINT",
       values({"null", "null", "null", "null", "null", "null"})},
      {"SELECT id, CASE WHEN id >= 0 THEN char_length(s) END AS v FROM t", "BIGINT",
       values({"13", "0", "null", "4", "3", "9"})},
      {"SELECT id, CASE WHEN id < 2 THEN -1 WHEN id < 5 THEN char_length(u) ELSE char_length(s) END AS v FROM t",
       "BIGINT", values({"-1", "0", "null", "4", "3", "9"})},
      {"SELECT id, CASE WHEN id = 2 THEN -5 WHEN char_length(s) >= 3 THEN char_length(s) * 2 END AS v "
       "FROM t", "BIGINT", values({"26", "-5", "null", "8", "6", "18"})},
      {"SELECT id, CASE WHEN id < 3 THEN 1 WHEN id >= 5 THEN 2 END AS v FROM t", "BIGINT",
       values({"1", "1", "null", "null", "2", "2"})},
      {"SELECT id, CASE WHEN char_length(s) < 4 THEN 1 WHEN char_length(s) >= 4 THEN 2 ELSE 0 END AS v FROM t",
       "BIGINT", values({"2", "1", "0", "2", "1", "2"})},
      // SQL functions: one over two calls, one binding a literal, one of a
      // CASE that compares its parameter, given a call.
      {"SELECT id, count_char(s, 'c') AS v FROM t", "BIGINT", values({"0", "0", "null", "4", "0", "1"})},
      {"SELECT id, dir(u, 3) AS v FROM t", "VARCHAR", values({"\"Ölsträße\"", "null", "null", "null", "null", "\"キ\""})},
      {"SELECT id, part_of_day(EXTRACT(HOUR FROM ts)) AS v FROM t", "VARCHAR",
       values({"\"am\"", "\"pm\"", "\"pm\"", "\"am\"", "\"pm\"", "\"am\""})},
      // Filters comparing calls.
      {"SELECT id, s AS v FROM (SELECT id, s, lower(s) AS ls FROM t) AS d WHERE count_char(s, 'c') >= 1 OR "
       "ls IN ('abc', '')", "VARCHAR",
       values({"-", "\"\"", "-", "\"cccc\"", "\"AbC\"", "\"日本語のcテキスト\""})},
      {"SELECT id, EXTRACT(HOUR FROM ts) AS v FROM t WHERE EXTRACT(HOUR FROM ts) >= 6 AND EXTRACT(HOUR FROM ts) <= 12", "BIGINT",
       values({"10", "-", "-", "-", "-", "6"})},
      // Arithmetic terms of a filter: one taken for another of other
      // literals keeps no row; under OR beside conditions that keep other
      // rows; a division by zero (null) on the row the other branch keeps.
      {"SELECT id, id AS v FROM t WHERE 0.5 * id > 1 AND 0.25 * id < 1", "BIGINT",
       values({"-", "-", "3", "-", "-", "-"})},
      {"SELECT id, id AS v FROM t WHERE (id > 4 AND 0.5 * id > 2.75) OR (id < 3 AND 0.5 * id > 0.75)", "BIGINT",
       values({"-", "2", "-", "-", "-", "6"})},
      {"SELECT id, id AS v FROM t WHERE id = 3 OR 6 / (id - 3) >= 3 OR 6 / (id - 3) < -4", "BIGINT",
       values({"-", "2", "3", "4", "5", "-"})},
  };
  return all;
}

// Over 150 rows, so that a batch spans blocks of 64 rows and ends inside
// one: numeric CASE under ranges crossing those blocks. Only the two ways
// are compared here; the six-row cases hold the values.
std::string wide_input() {
  std::string text;
  for (int id = 0; id < 150; ++id) {
    const std::string s = id % 7 == 3 ? "null" : "\"" + std::string(std::size_t(id % 11), 'x') + "\"";
    text += "{\"id\":" + std::to_string(id) + ",\"s\":" + s + ",\"u\":\"\",\"ts\":\"2026-12-29 10:00:01\"}\n";
  }
  return text;
}

const std::vector<Case>& wide_cases() {
  static const std::vector<Case> all = {
      {"SELECT id, CASE WHEN id >= 60 AND id < 130 THEN char_length(s) END AS v FROM t", "BIGINT", {}},
      {"SELECT id, CASE WHEN char_length(s) < 5 THEN id WHEN char_length(s) >= 8 THEN char_length(s) END AS v "
       "FROM t", "BIGINT", {}},
      {"SELECT id, CASE WHEN id < 70 THEN 1 WHEN id > 140 THEN 2 END AS v FROM t", "BIGINT", {}},
      {"SELECT id, CASE WHEN id < 64 THEN char_length(s) WHEN id >= 128 THEN char_length(s) * 2 END AS v FROM t",
       "BIGINT", {}},
  };
  return all;
}

const std::vector<Case>& cases(const std::string& set) { return set == "wide" ? wide_cases() : six_row_cases(); }

std::string script(const std::string& dir, const std::vector<Case>& cases) {
  std::string text =
      "CREATE TABLE t (id BIGINT, s VARCHAR, u VARCHAR, ts TIMESTAMP(3)) WITH (connector = 'file', "
      "format = 'json', path = '" + dir + "/in.jsonl');"
      "CREATE FUNCTION count_char(s VARCHAR, c VARCHAR) RETURNS BIGINT LANGUAGE sql "
      "AS 'length(s) - length(replace(s, c, ''''))';"
      "CREATE FUNCTION dir(u VARCHAR, i BIGINT) RETURNS VARCHAR LANGUAGE sql AS 'split_index(u, ''/'', i)';"
      "CREATE FUNCTION part_of_day(h BIGINT) RETURNS VARCHAR LANGUAGE sql "
      "AS 'CASE WHEN h < 12 THEN ''am'' ELSE ''pm'' END';";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string out = "o" + std::to_string(i);
    text += "CREATE TABLE " + out + " (id BIGINT, v " + cases[i].type + ") WITH (connector = 'file', format = 'json', path = '" +
            dir + "/" + out + ".jsonl');";
  }
  return text;
}

// The queries run one after the other, so that each finds the slots it needs.
int run_cases(const std::string& dir, const std::vector<Case>& cases) {
  Engine engine(rivul_engine_open(nullptr));
  if (engine == nullptr) return 1;
  std::vector<std::string> statements{script(dir, cases)};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    statements.push_back("INSERT INTO o" + std::to_string(i) + " " + cases[i].select + ";");
  }
  for (const std::string& statement : statements) {
    if (rivul_exec(engine.get(), statement.c_str()) != 0 || rivul_await_all(engine.get(), -1) != 0) {
      std::fprintf(stderr, "%s\n", rivul_last_error(engine.get()));
      return 1;
    }
  }
  return 0;
}

const bool kRegistered =
    register_child_role("columnar_functions_rows", [](const ChildArgs& args) {
      return run_cases(args.at("dir"), cases(args.at("set")));
    });

std::vector<std::string> sorted_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the set over `input` here (columns) and in a child with columnar
// processing off (rows); false when either fails.
bool run_both_ways(const TempDir& columns, const TempDir& rows, const std::string& input, const std::string& set) {
  for (const TempDir* dir : {&columns, &rows}) write_file(*dir / "in.jsonl", input);
  if (run_cases(columns.path().string(), cases(set)) != 0) return false;
  ChildProcess child("columnar_functions_rows", {{"dir", rows.path().string()}, {"set", set}},
                     {"RIVUL_DISABLE_COLUMNAR=1"});
  return child.wait_exit(std::chrono::seconds(120)) == std::optional<int>(0);
}

TEST(ColumnarFunctions, ColumnsAndRowsGiveTheSameValues) {
  TempDir columns, rows;
  ASSERT_TRUE(run_both_ways(columns, rows, kInput, "six"));
  const std::vector<Case>& all = six_row_cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].select);
    const std::string file = "o" + std::to_string(i) + ".jsonl";
    EXPECT_EQ(sorted_lines(columns / file), all[i].rows);
    EXPECT_EQ(sorted_lines(rows / file), all[i].rows);
  }
}

TEST(ColumnarFunctions, ColumnsAndRowsAgreeAcrossBlocksOfRows) {
  TempDir columns, rows;
  ASSERT_TRUE(run_both_ways(columns, rows, wide_input(), "wide"));
  const std::vector<Case>& all = wide_cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].select);
    const std::string file = "o" + std::to_string(i) + ".jsonl";
    const std::vector<std::string> got = sorted_lines(columns / file);
    EXPECT_EQ(got.size(), 150u);
    EXPECT_EQ(got, sorted_lines(rows / file));
  }
}

// A numeric CASE whose result is null in a row hands the host a zero under
// that slot, whatever the THEN column holds there: the Arrow bytes leaving
// the engine are the same however the cells were chosen. Over the 150 rows
// of wide_input (char_length(s) is id % 11, null when id % 7 == 3).
TEST(ColumnarFunctions, NumericCaseHandsTheHostZerosUnderItsNulls) {
  using Expect = std::function<std::optional<std::int64_t>(std::int64_t)>;
  const auto length = [](std::int64_t id) -> std::optional<std::int64_t> {
    if (id % 7 == 3) return std::nullopt;
    return id % 11;
  };
  struct Shape {
    const char* select;
    Expect v;
  };
  const std::vector<Shape> shapes = {
      // Nulls in the THEN column, a range starting and ending inside blocks.
      {"SELECT id, CASE WHEN id >= 10 AND id < 75 THEN char_length(s) END AS v FROM t",
       [&](std::int64_t id) { return id >= 10 && id < 75 ? length(id) : std::nullopt; }},
      // Nulls in the condition's column.
      {"SELECT id, CASE WHEN char_length(s) < 5 THEN id END AS v FROM t",
       [&](std::int64_t id) -> std::optional<std::int64_t> {
         if (length(id) && *length(id) < 5) return id;
         return std::nullopt;
       }},
      // True everywhere, nowhere (all null), a constant.
      {"SELECT id, CASE WHEN id >= 0 THEN 1 END AS v FROM t",
       [](std::int64_t) { return std::optional<std::int64_t>(1); }},
      {"SELECT id, CASE WHEN id < 0 THEN id END AS v FROM t",
       [](std::int64_t) { return std::optional<std::int64_t>(); }},
      {"SELECT id, CASE WHEN id > 20 THEN 7 END AS v FROM t",
       [](std::int64_t id) { return id > 20 ? std::optional<std::int64_t>(7) : std::nullopt; }},
      {"SELECT id, CASE WHEN id < 70 THEN char_length(s) WHEN id > 140 THEN 2 END AS v FROM t",
       [&](std::int64_t id) -> std::optional<std::int64_t> {
         if (id < 70) return length(id);
         if (id > 140) return 2;
         return std::nullopt;
       }},
  };
  TempDir dir;
  write_file(dir / "in.jsonl", wide_input());
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.select);
    Engine engine(rivul_engine_open(nullptr));
    ASSERT_NE(engine, nullptr);
    const std::string text =
        "CREATE TABLE t (id BIGINT, s VARCHAR, u VARCHAR, ts TIMESTAMP(3)) WITH (connector = 'file', "
        "format = 'json', path = '" + (dir / "in.jsonl") + "');"
        "CREATE TABLE o (id BIGINT, v BIGINT) WITH (connector = 'collect');"
        "INSERT INTO o " + std::string(shape.select) + ";";
    ASSERT_EQ(rivul_exec(engine.get(), text.c_str()), 0) << rivul_last_error(engine.get());
    ASSERT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
    ArrowArrayStream stream{};
    ASSERT_EQ(rivul_collect_stream(engine.get(), "o", &stream), 0) << rivul_last_error(engine.get());
    auto reader = columnar::ImportRecordBatchReader(&stream);
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    auto batches = (*reader)->ToRecordBatches();
    ASSERT_TRUE(batches.ok()) << batches.status().ToString();
    // id -> (valid, the int64 under the slot)
    std::map<std::int64_t, std::pair<bool, std::int64_t>> got;
    for (const auto& rb : *batches) {
      const auto& ids = static_cast<const columnar::Int64Array&>(*rb->GetColumnByName("id"));
      const auto& v = static_cast<const columnar::Int64Array&>(*rb->GetColumnByName("v"));
      for (std::int64_t i = 0; i < rb->num_rows(); ++i) got[ids.Value(i)] = {v.IsValid(i), v.raw_values()[i]};
    }
    ASSERT_EQ(got.size(), 150u);
    for (const auto& [id, cell] : got) {
      const std::optional<std::int64_t> want = shape.v(id);
      EXPECT_EQ(cell.first, want.has_value()) << "id " << id;
      EXPECT_EQ(cell.second, want.value_or(0)) << "id " << id;
    }
  }
}

}  // namespace
}  // namespace rivul::testing
