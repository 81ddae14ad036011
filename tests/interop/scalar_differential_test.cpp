// A differential of scalar expressions against DuckDB: expressions drawn
// from a small grammar over a few typed columns run through the C interface
// and through DuckDB over the same rows, cell by cell. It prints how many
// expressions, cells and equal cells there were; the figure is a measure, and
// the test fails when it falls below what the engine reached when it was
// written. RIVUL_DIFFERENTIAL_EXPRESSIONS sets how many (default 240) and
// RIVUL_DIFFERENTIAL_SHOW=1 prints every expression whose cells differ.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "support/require_duckdb.h"

namespace rivul {
namespace {

using interop::Table;
using Cell = std::optional<std::string>;

// The rows both engines read: id, two integers, a double, a decimal, two texts.
struct Row {
  // Each field holds SQL literal text: it goes into DuckDB's INSERT as it stands and through
  // json_value into the engine's input file. The id is not stored; it is the row's index in kRows.
  const char* i;
  const char* j;
  const char* x;
  const char* d;
  const char* s;
  const char* t;
};
// Each column is NULL in exactly one row, either row 3 or row 4. The texts include padding for the
// trims, an empty string, and 'a%b_c', which carries LIKE's wildcards as plain data.
constexpr Row kRows[] = {
    {"3", "-7", "2.5", "12.34", "'apple'", "'Pie'"},
    {"0", "4", "-0.125", "-5.05", "'Banana split'", "'x'"},
    {"-12", "0", "100.0", "0.10", "' spaced '", "''"},
    {"NULL", "9", "NULL", "999.99", "NULL", "'abc'"},
    {"41", "NULL", "1e-3", "NULL", "'a%b_c'", "NULL"},
};

// Turns one SQL literal into JSON: 'apple' becomes "apple", NULL becomes null, and a number passes
// through unchanged. Nothing is escaped, so a text in kRows must hold no quote, backslash or
// control character.
std::string json_value(const char* sql) {
  const std::string v = sql;
  if (v.size() >= 2 && v.front() == '\'') return "\"" + v.substr(1, v.size() - 2) + "\"";
  if (v == "NULL") return "null";
  return v;
}

// The test casts k % 4 to this type, so the four values must stay contiguous from zero.
enum class Kind { integer, real, decimal, text };

// Expressions of one kind, built from the grammar with a fixed seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  std::string expression(Kind kind, int depth = 0) {
    // A leaf comes by a one in three chance, and is forced from depth 3 on. The test starts at
    // depth 1, so operators of the kind functions nest at most two deep before the leaves.
    const bool leaf = depth >= 3 || pick(3) == 0;
    switch (kind) {
      case Kind::integer: return leaf ? one_of({"i", "j", literal_int()}) : integer(depth + 1);
      // A column listed twice is drawn twice as often: x makes two thirds of the real leaves, as d
      // does of the decimal ones.
      case Kind::real: return leaf ? one_of({"x", "x", "CAST(i AS DOUBLE)"}) : real(depth + 1);
      case Kind::decimal: return leaf ? one_of({"d", "d", literal_decimal()}) : decimal(depth + 1);
      case Kind::text: return leaf ? one_of({"s", "t", "'Lit'"}) : text(depth + 1);
    }
    return "NULL";
  }

 private:
  // Gives 0 to n - 1, and n must be positive. A plain remainder depends on the generator alone,
  // while std::uniform_int_distribution may map the same draws differently in each standard
  // library.
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }
  // The options are built before one is picked, so an option that itself draws, such as
  // literal_int(), advances the generator even when it is not chosen.
  std::string one_of(std::initializer_list<std::string> options) {
    auto it = options.begin();
    std::advance(it, pick(static_cast<int>(options.size())));
    return *it;
  }
  // Gives -5 to 15, so negative literals and zero both occur.
  std::string literal_int() { return std::to_string(pick(21) - 5); }
  std::string literal_decimal() { return one_of({"1.25", "0.5", "2.75", "0.01", "3.333", "10.0"}); }

  // Depth does not stop this recursion, it just turns the operands into leaves. NOT adds one
  // condition and AND/OR two, each with a chance of one in nine, so a condition spawns a third of
  // another on average and the recursion dies out. Raising the share of recursive cases towards
  // one per condition would let expressions grow without bound.
  std::string condition(int depth) {
    switch (pick(9)) {
      case 0: return one_of({"i", "j"}) + " " + one_of({"<", "<=", ">", ">=", "=", "<>"}) + " " + expression(Kind::integer, depth);
      case 1: return "x " + one_of({"<", ">"}) + " " + expression(Kind::real, depth);
      case 2: return "d " + one_of({"<", ">", "="}) + " " + literal_decimal();
      case 3: return one_of({"s", "t"}) + " LIKE '" + one_of({"a%", "%a%", "_b%", "%"}) + "'";
      case 4: return one_of({"i", "x", "s", "d"}) + one_of({" IS NULL", " IS NOT NULL"});
      // The bounds are drawn independently, so the lower one can exceed the upper, a range that
      // matches no value.
      case 5: return one_of({"i", "j"}) + " BETWEEN " + literal_int() + " AND " + literal_int();
      // The fixed 0 guarantees a match for either column: i is 0 in row 1 and j is 0 in row 2.
      case 6: return one_of({"i", "j"}) + " IN (" + literal_int() + ", " + literal_int() + ", 0)";
      case 7: return "NOT (" + condition(depth + 1) + ")";
      default: return "(" + condition(depth + 1) + one_of({" AND ", " OR "}) + condition(depth + 1) + ")";
    }
  }

  std::string integer(int depth) {
    const auto e = [&] { return expression(Kind::integer, depth); };
    // Leaves out where the dialect's rules differ from DuckDB's by design:
    // integer division and CAST of a double to an integer truncate here.
    switch (pick(12)) {
      case 0: return "(" + e() + " + " + e() + ")";
      case 1: return "(" + e() + " - " + e() + ")";
      case 2: return "(" + e() + " * " + e() + ")";
      // The divisor is 2 to 6, so it can't be zero. The real division and the decimal remainder
      // likewise take nonzero literals.
      case 3: return "(" + e() + " % " + std::to_string(pick(5) + 2) + ")";
      case 4: return "abs(" + e() + ")";
      case 5: return "sign(" + e() + ")";
      case 6: return "coalesce(" + e() + ", " + e() + ")";
      case 7: return one_of({"greatest(", "least("}) + e() + ", " + e() + ")";
      case 8: return "length(" + expression(Kind::text, depth) + ")";
      case 9: return "CASE WHEN " + condition(depth) + " THEN " + e() + " ELSE " + e() + " END";
      // The parentheses matter: without them a negated -3 would read --3, which starts a comment
      // in SQL.
      case 10: return "-(" + e() + ")";
      default: return "nullif(" + e() + ", " + literal_int() + ")";
    }
  }

  std::string real(int depth) {
    const auto e = [&] { return expression(Kind::real, depth); };
    switch (pick(9)) {
      case 0: return "(" + e() + " + " + e() + ")";
      case 1: return "(" + e() + " * " + e() + ")";
      case 2: return "(" + e() + " - " + expression(Kind::integer, depth) + ")";
      // abs keeps the argument out of the negative range, where a square root has no real value.
      case 3: return "sqrt(abs(" + e() + "))";
      case 4: return "round(" + e() + ", " + std::to_string(pick(3)) + ")";
      case 5: return one_of({"floor(", "ceil("}) + e() + ")";
      case 6: return "abs(" + e() + ")";
      case 7: return "CASE WHEN " + condition(depth) + " THEN " + e() + " ELSE " + e() + " END";
      default: return "(" + e() + " / " + one_of({"2.0", "4.0", "0.5"}) + ")";
    }
  }

  std::string decimal(int depth) {
    const auto e = [&] { return expression(Kind::decimal, depth); };
    switch (pick(11)) {
      case 0: return "(" + e() + " + " + e() + ")";
      case 1: return "(" + e() + " - " + e() + ")";
      case 2: return "(" + e() + " * " + literal_decimal() + ")";
      case 3: return "(" + e() + " % " + literal_decimal() + ")";
      case 4: return "abs(" + e() + ")";
      case 5: return "round(" + e() + ", " + std::to_string(pick(3)) + ")";
      case 6: return one_of({"floor(", "ceil("}) + e() + ")";
      // Mixes a decimal with an integer operand, so the common type of the two has to be derived,
      // as with the real minus integer case above.
      case 7: return "(" + e() + " + " + expression(Kind::integer, depth) + ")";
      case 8: return "CASE WHEN " + condition(depth) + " THEN " + e() + " ELSE " + e() + " END";
      case 9: return "coalesce(" + e() + ", " + literal_decimal() + ")";
      default: return "-(" + e() + ")";
    }
  }

  std::string text(int depth) {
    const auto e = [&] { return expression(Kind::text, depth); };
    switch (pick(11)) {
      case 0: return one_of({"upper(", "lower("}) + e() + ")";
      // The start is 1 to 4 and the length 0 to 3, so empty results and starts past the end of a
      // short text such as 'x' both come up.
      case 1: return "substring(" + e() + ", " + std::to_string(pick(4) + 1) + ", " + std::to_string(pick(4)) + ")";
      case 2: return "(" + e() + " || " + e() + ")";
      case 3: return one_of({"trim(", "ltrim(", "rtrim("}) + e() + ")";
      case 4: return "replace(" + e() + ", 'a', 'o')";
      // Both an integer and a decimal expression are generated here and one is dropped, so this
      // case uses more draws than its text shows.
      case 5: return "CAST(" + one_of({expression(Kind::integer, depth), expression(Kind::decimal, depth)}) + " AS VARCHAR)";
      case 6: return "reverse(" + e() + ")";
      case 7: return "coalesce(" + e() + ", 'none')";
      case 8: return "CASE WHEN " + condition(depth) + " THEN " + e() + " ELSE " + e() + " END";
      case 9: return one_of({"left(", "right("}) + e() + ", " + std::to_string(pick(3) + 1) + ")";
      // The width is 2 to 7, so 'x' gets padded while 'Banana split' is longer than any width
      // drawn.
      default: return "lpad(" + e() + ", " + std::to_string(pick(6) + 2) + ", '*')";
    }
  }

  std::mt19937 random_;
};

// The column type an expression of this kind gets in the collect table. collected() decodes these
// four types; a further one would need its own branch there, as its last branch casts to a string
// array.
const char* sql_type(Kind kind) {
  switch (kind) {
    case Kind::integer: return "BIGINT";
    case Kind::real: return "DOUBLE";
    case Kind::decimal: return "DECIMAL(38, 12)";  // every scale the grammar makes fits
    case Kind::text: return "VARCHAR";
  }
  return "VARCHAR";
}

// The whole text must be a number: empty text and trailing characters give nullopt, so 12abc is
// not read as 12.
std::optional<long double> number(const std::string& text) {
  char* end = nullptr;
  const long double v = std::strtold(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// NULL equals just NULL, and texts must match exactly. Numbers are compared by value, since the
// sides print them differently: a decimal cell carries its column's scale, while DuckDB's comes
// back from a DOUBLE.
bool same_cell(const Cell& ours, const Cell& theirs, Kind kind) {
  if (!ours || !theirs) return !ours && !theirs;
  if (kind == Kind::text) return *ours == *theirs;
  const auto a = number(*ours);
  const auto b = number(*theirs);
  if (!a || !b) return *ours == *theirs;
  if (std::isnan(static_cast<double>(*a)) || std::isnan(static_cast<double>(*b))) {
    return std::isnan(static_cast<double>(*a)) && std::isnan(static_cast<double>(*b));
  }
  // The tolerance is relative for large values and absolute below one: 1000 may be off by 1e-6,
  // while 0.001 may be off by 1e-9.
  return std::fabs(*a - *b) <= 1e-9L * std::max({1.0L, std::fabs(*a), std::fabs(*b)});
}

// The rows of the collect table, in input order (the first column is the id).
std::vector<std::vector<Cell>> collected(rivul_engine* engine, const std::string& table) {
  // A failure to open or import the stream returns no rows, and an error midway drops the rows
  // read so far. one_job_ sees both as a wrong row count.
  std::vector<std::vector<Cell>> rows;
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, table.c_str(), &stream) != 0) return rows;
  auto reader = columnar::ImportRecordBatchReader(&stream);
  if (!reader.ok()) return rows;
  for (;;) {
    auto next = (*reader)->Next();
    if (!next.ok()) return {};
    if (!*next) break;
    const auto& batch = **next;
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      std::vector<Cell> row;
      for (int c = 0; c < batch.num_columns(); ++c) {
        const auto& column = *batch.column(c);
        // Nulls are taken out before the value is decoded; each cast below relies on the type id
        // tested beside it.
        if (column.IsNull(r)) {
          row.emplace_back();
        } else if (column.type()->id() == columnar::Type::INT64) {
          row.emplace_back(std::to_string(static_cast<const columnar::Int64Array&>(column).Value(r)));
        } else if (column.type()->id() == columnar::Type::DECIMAL128) {
          row.emplace_back(static_cast<const columnar::Decimal128Array&>(column).FormatValue(r));
        } else if (column.type()->id() == columnar::Type::DOUBLE) {
          char text[64];
          // to_chars without a precision writes the shortest text that reads back as the same
          // double, so no digits are lost before the comparison. It adds no terminator, hence the
          // explicit end.
          const auto written = std::to_chars(text, text + sizeof text,
                                             static_cast<const columnar::DoubleArray&>(column).Value(r));
          row.emplace_back(std::string(text, written.ptr));
        } else {
          row.emplace_back(static_cast<const columnar::StringArray&>(column).GetString(r));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

struct Expression {
  Kind kind;
  std::string sql;
};

// The engine's cells of each expression (one per row), or none when it
// refused or failed the expression. A batch runs as one job; a batch that is
// refused or fails is halved until the expressions that fail stand alone.
class EngineSide {
 public:
  // Opens the engine and declares the input table with the column types scalar_src has in DuckDB.
  // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit EngineSide(const std::string& input) : engine_(rivul_engine_open(nullptr), rivul_engine_close) {
    EXPECT_NE(engine_, nullptr) << rivul_open_error();
    const std::string source =
        "CREATE TABLE src (id BIGINT, i BIGINT, j BIGINT, x DOUBLE, d DECIMAL(10, 2), s VARCHAR, t VARCHAR) WITH "
        "(connector = 'file', format = 'json', path = '" + input + "');";
    EXPECT_EQ(rivul_exec(engine_.get(), source.c_str()), 0) << rivul_last_error(engine_.get());
  }

  // The result lines up with the batch by index, and an entry stays empty when its expression
  // yielded no cells, or when the engine did not open.
  std::vector<std::optional<std::vector<Cell>>> run(const std::vector<Expression>& batch) {
    std::vector<std::optional<std::vector<Cell>>> out(batch.size());
    run_(batch, 0, batch.size(), out);
    return out;
  }

 private:
  void run_(const std::vector<Expression>& batch, std::size_t first, std::size_t count,
            std::vector<std::optional<std::vector<Cell>>>& out) {
    if (count == 0 || !engine_) return;
    // With one failing expression in 100, halving takes at most 15 jobs to isolate it, against 100
    // jobs of one expression each. The second half takes the odd one: 25 splits into 12 and 13.
    if (one_job_(batch, first, count, out) || count == 1) return;
    run_(batch, first, count / 2, out);
    run_(batch, first + count / 2, count - count / 2, out);
  }

  bool one_job_(const std::vector<Expression>& batch, std::size_t first, std::size_t count,
                std::vector<std::optional<std::vector<Cell>>>& out) {
    // Every attempt takes a new number, so a retry after a failed job cannot collide with a table
    // that job had already created.
    const std::string name = "out" + std::to_string(tables_++);
    std::string columns = "id BIGINT";
    std::string select = "id";
    for (std::size_t k = first; k < first + count; ++k) {
      columns += ", e" + std::to_string(k) + " " + sql_type(batch[k].kind);
      select += ", " + batch[k].sql;
    }
    const std::string script = "CREATE TABLE " + name + " (" + columns + ") WITH (connector = 'collect'); INSERT INTO " +
                               name + " SELECT " + select + " FROM src;";
    if (rivul_exec(engine_.get(), script.c_str()) != 0) return false;
    // A job that fails ends its stream with an error: no rows come back.
    const auto rows = collected(engine_.get(), name);
    // Any other row count means the job failed. Nothing has been written to out yet, so the halves
    // start from empty entries.
    if (rows.size() != std::size(kRows)) return false;
    for (std::size_t k = first; k < first + count; ++k) {
      std::vector<Cell> cells;
      // Column 0 is the id, and the job's expressions follow from its own first one: with first at
      // 50, expression 52 is in column 3. Rows keep input order, so cell r belongs to id r.
      for (const auto& row : rows) cells.push_back(row[1 + k - first]);
      out[k] = std::move(cells);
    }
    return true;
  }

  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine_;
  int tables_ = 0;
};

TEST(ScalarDifferential, ExpressionsAgreeWithDuckDbCellByCell) {
  REQUIRE_DUCKDB(db, error);
  const char* wanted = std::getenv("RIVUL_DIFFERENTIAL_EXPRESSIONS");
  const int count = wanted != nullptr ? std::atoi(wanted) : 240;
  // Only the presence of the variable counts, so any value turns the printing on.
  const bool show = std::getenv("RIVUL_DIFFERENTIAL_SHOW") != nullptr;

  testing::TempDir dir;
  const std::string input = dir / "rows.jsonl";
  std::string values;
  {
    // The inner block closes the stream, and so flushes the file, before the engine reads it.
    std::ofstream out(input);
    for (std::size_t r = 0; r < std::size(kRows); ++r) {
      const Row& row = kRows[r];
      out << "{\"id\":" << r << ",\"i\":" << json_value(row.i) << ",\"j\":" << json_value(row.j)
          << ",\"x\":" << json_value(row.x) << ",\"d\":" << json_value(row.d) << ",\"s\":" << json_value(row.s)
          << ",\"t\":" << json_value(row.t) << "}\n";
      // Row 0 becomes (0, 3, -7, 2.5, 12.34, 'apple', 'Pie'). Both sides get the same id, which
      // later pairs their rows.
      values += std::string(r == 0 ? "" : ", ") + "(" + std::to_string(r) + ", " + row.i + ", " + row.j + ", " +
                row.x + ", " + row.d + ", " + row.s + ", " + row.t + ")";
    }
  }
  // The peer is shared by the process's tests: a table of its own name.
  db->Query("DROP TABLE IF EXISTS scalar_src", &error);
  db->Query("CREATE TABLE scalar_src (id BIGINT, i BIGINT, j BIGINT, x DOUBLE, d DECIMAL(10, 2), s VARCHAR, t VARCHAR)",
            &error);
  // Query leaves error alone when it succeeds, so this check also catches a failure of the DROP
  // above.
  ASSERT_EQ(error, "");
  db->Query("INSERT INTO scalar_src VALUES " + values, &error);
  ASSERT_EQ(error, "");

  // A change to the seed, or to the order or number of draws in the grammar, gives other
  // expressions and so shifts the share checked at the end.
  Generator generator(20261219);
  std::vector<Expression> expressions;
  for (int k = 0; k < count; ++k) {
    // The kinds take turns, so the default 240 expressions hold 60 of each.
    const Kind kind = static_cast<Kind>(k % 4);
    expressions.push_back({kind, generator.expression(kind, 1)});
  }

  std::size_t cells = 0;
  std::size_t equal = 0;
  std::size_t refused = 0;
  std::size_t duck_refused = 0;
  EngineSide engine(input);
  constexpr std::size_t kBatch = 100;
  for (std::size_t first = 0; first < expressions.size(); first += kBatch) {
    const std::vector<Expression> batch(expressions.begin() + static_cast<std::ptrdiff_t>(first),
                                        expressions.begin() +
                                            static_cast<std::ptrdiff_t>(std::min(first + kBatch, expressions.size())));
    const auto ours = engine.run(batch);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      // Declared afresh for each expression, because a successful Query does not clear it; one
      // refusal would otherwise count against every later expression.
      std::string duck_error;
      const std::string cast = batch[k].kind == Kind::text ? "VARCHAR" : "DOUBLE";
      const Table theirs =
          db->Query("SELECT CAST((" + batch[k].sql + ") AS " + cast + ") FROM scalar_src ORDER BY id", &duck_error);
      // Cells are counted before either side's refusal is looked at, so an expression refused by
      // the engine or by DuckDB adds five cells and no equal ones.
      cells += std::size(kRows);
      // DuckDB's refusal is tested first, so an expression that both refuse is counted just once,
      // under DuckDB.
      if (!duck_error.empty() || theirs.size() != std::size(kRows)) {
        ++duck_refused;
        if (show) std::cout << "refused by DuckDB: " << batch[k].sql << ": " << duck_error << "\n";
        continue;
      }
      if (!ours[k]) {
        ++refused;
        if (show) std::cout << "refused: " << batch[k].sql << "\n";
        continue;
      }
      std::size_t same = 0;
      for (std::size_t r = 0; r < std::size(kRows); ++r) same += same_cell((*ours[k])[r], theirs[r][0], batch[k].kind);
      equal += same;
      if (show && same != std::size(kRows)) {
        std::cout << "differs: " << batch[k].sql << "\n";
        for (std::size_t r = 0; r < std::size(kRows); ++r) {
          std::cout << "  row " << r << ": " << (*ours[k])[r].value_or("NULL") << " | "
                    << theirs[r][0].value_or("NULL") << "\n";
        }
      }
    }
  }
  std::cout << "scalar differential: " << expressions.size() << " expressions, " << cells << " cells, " << equal
            << " equal (" << refused << " expressions refused or failed by the engine, " << duck_refused
            << " by DuckDB)\n";
  // 98% when this was written: what differs is what the engine refuses.
  EXPECT_GE(equal * 100, cells * 97);
}

}  // namespace
}  // namespace rivul
