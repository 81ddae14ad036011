// Scripts written to hurt the host: huge chains and deep nesting, texts that
// try to hide tokens from the nesting check, bytes that are not text, and
// texts beyond the size bound. Each must end in a clear error, never a crash.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "sql/front/errors.h"
#include "sql/front/parse.h"
#include "support/ast_dump.h"

namespace rivul::sql {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kTooDeep =
    "unsupported SQL construct: expression or query nested too deeply (more than 16000 levels of operators, "
    "joins, set operations and brackets)";
const std::string kDeeperThanBound = "unsupported SQL construct: expression or query nested deeper than 1000 levels";

struct Hostile {
  const char* name;
  std::function<std::string()> sql;
  std::string message;  // of a TranslationError
  bool located = true;       // its location lies in the text; else 0, none known (queries and joins have none)
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

class HostileScript : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileScript, EndsInAClearError) {
  const std::string sql = GetParam().sql();
  try {
    parse(sql);
    ADD_FAILURE() << "accepted";
  } catch (const TranslationError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
    if (GetParam().located) {
      EXPECT_GT(e.location(), 0);
      EXPECT_LT(static_cast<std::size_t>(e.location()), sql.size());
    } else {
      EXPECT_EQ(e.location(), 0);
    }
  }
}

// Chains the grammar nests without limit, at the sizes that crashed the host,
// and texts that would hide such a chain from a scanner that misreads quotes,
// dollar signs or keywords used as names.
INSTANTIATE_TEST_SUITE_P(
    Chains, HostileScript,
    ::testing::Values(
        Hostile{"sum_of_100000_terms", [] { return "SELECT 1" + repeat("+1", 100000); }, kTooDeep},
        Hostile{"chain_of_100000_joins", [] { return "SELECT * FROM t" + repeat(" JOIN t ON true", 100000); },
                kTooDeep},
        Hostile{"subscripts_400000", [] { return "SELECT a" + repeat("[1]", 400000); }, kTooDeep},
        Hostile{"field_steps_400000", [] { return "SELECT (r)" + repeat(".f", 400000); }, kTooDeep},
        Hostile{"casts_100000", [] { return "SELECT x" + repeat("::int", 100000); }, kTooDeep},
        Hostile{"union_of_100000", [] { return "SELECT 1, 2" + repeat(" UNION SELECT 1, 2", 100000); }, kTooDeep},
        Hostile{"is_null_chain_100000", [] { return "SELECT x IS NULL" + repeat(" = y IS NULL", 100000); },
                kTooDeep},
        Hostile{"between_chain_100000",
                [] { return "SELECT x BETWEEN 1 AND 2" + repeat(" IS NULL = y BETWEEN 1 AND 2", 100000); }, kTooDeep},
        Hostile{"nots_100000", [] { return "SELECT " + repeat("NOT ", 100000) + "true"; }, kTooDeep},
        Hostile{"subqueries_3000", [] { return repeat("SELECT (", 3000) + "SELECT 1" + repeat(")", 3000); },
                kTooDeep},
        Hostile{"match_recognize_words_512k", [] { return "SELECT * FROM x" + repeat(".MATCH_RECOGNIZE", 32768); },
                kTooDeep},
        Hostile{"reserved_words_as_field_names", [] { return "SELECT " + repeat("t.from + t.on + ", 50000) + "1"; },
                kTooDeep},
        Hostile{"dollar_signs_inside_names", [] { return "SELECT a$b$ + " + repeat("1+", 100000) + "1 AS x$b$"; },
                kTooDeep},
        Hostile{"escaped_quote_in_e_string", [] { return "SELECT E'\\'' , " + repeat("1+", 100000) + "1 --'"; },
                kTooDeep},
        Hostile{"continued_e_string",
                [] { return "SELECT E'x'\n  '\\'' , " + repeat("1+", 100000) + "1 --'"; }, kTooDeep},
        Hostile{"keyword_as_label", [] { return "SELECT 1 AS case, 1 AS end, " + repeat("1+", 100000) + "1"; },
                kTooDeep}),
    [](const auto& info) { return std::string(info.param.name); });

// Scripts whose parse trees would take gigabytes though their text is within
// the size bound, and names the grammar would cut: refused on the tokens.
INSTANTIATE_TEST_SUITE_P(
    Size, HostileScript,
    ::testing::Values(
        Hostile{"in_list_of_200000", [] { return "SELECT x FROM t WHERE x IN (" + repeat("1,", 200000) + "1)"; },
                "list of more than 100000 items (select list, IN list, VALUES or arguments); split it or read the "
                "values from a table"},
        Hostile{"select_list_of_200000", [] { return "SELECT " + repeat("a,", 200000) + "a FROM t"; },
                "list of more than 100000 items (select list, IN list, VALUES or arguments); split it or read the "
                "values from a table"},
        Hostile{"statements_20000", [] { return repeat("SELECT 1;\n", 20000); },
                "script of more than 10000 statements; split it into smaller scripts"},
        Hostile{"tokens_1600000", [] { return repeat("SELECT " + repeat("1+", 400) + "1;", 2000); },
                "script of more than 1000000 tokens (words, numbers, strings and operators); split it into smaller "
                "scripts"},
        Hostile{"identifier_of_64_bytes", [] { return "SELECT a FROM t WHERE " + std::string(64, 'c') + " = 1"; },
                "identifier longer than 63 bytes: " + std::string(64, 'c')},
        Hostile{"quoted_identifier_of_64_bytes",
                [] { return "SELECT \"" + std::string(62, 'c') + "\"\"x\" FROM t"; },
                "identifier longer than 63 bytes: " + std::string(62, 'c') + "\"x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Trees past the translator's bound but within the nesting check reach the
// translator, whose error names the place. The parser's JSON for them is far
// deeper than 1024 levels.
INSTANTIATE_TEST_SUITE_P(
    TranslatorBound, HostileScript,
    ::testing::Values(
        Hostile{"sum_of_1500_terms", [] { return "SELECT 1" + repeat("+1", 1500); }, kDeeperThanBound},
        Hostile{"sum_of_4000_terms", [] { return "SELECT 1" + repeat("+1", 4000); }, kDeeperThanBound},
        Hostile{"nots_1200", [] { return "SELECT " + repeat("NOT ", 1200) + "true"; }, kDeeperThanBound},
        Hostile{"nots_5000", [] { return "SELECT " + repeat("NOT ", 5000) + "true"; }, kDeeperThanBound},
        Hostile{"subqueries_600", [] { return repeat("SELECT (", 600) + "SELECT 1" + repeat(")", 600); },
                kDeeperThanBound, false},
        Hostile{"derived_tables_600",
                [] { return repeat("SELECT * FROM (", 600) + "SELECT 1" + repeat(") s", 600); }, kDeeperThanBound, false},
        Hostile{"function_calls_2000", [] { return "SELECT " + repeat("f(", 2000) + "1" + repeat(")", 2000); },
                kDeeperThanBound},
        Hostile{"case_1500",
                [] { return "SELECT " + repeat("CASE WHEN true THEN ", 1500) + "1" + repeat(" END", 1500); },
                kDeeperThanBound},
        Hostile{"casts_2000", [] { return "SELECT x" + repeat("::int", 2000); }, kDeeperThanBound},
        Hostile{"joins_1500", [] { return "SELECT * FROM t" + repeat(" JOIN t ON true", 1500); }, kDeeperThanBound, false},
        Hostile{"unions_1500", [] { return "SELECT 1" + repeat(" UNION SELECT 1", 1500); }, kDeeperThanBound, false},
        Hostile{"subscripts_1200", [] { return "SELECT a" + repeat("[1]", 1200); }, kDeeperThanBound},
        Hostile{"field_steps_1200", [] { return "SELECT (r)" + repeat(".f", 1200); }, kDeeperThanBound},
        Hostile{"subscript_under_deep_sum", [] { return "SELECT a[1" + repeat("+1", 999) + "]"; },
                kDeeperThanBound}),
    [](const auto& info) { return std::string(info.param.name); });

// The nesting bound of the translator is reachable: below it a deep tree parses.
TEST(SqlParseDepth, TreesBelowTheBoundParse) {
  EXPECT_EQ(parse("SELECT 1" + repeat("+1", 600)).statements.size(), 1u);
  EXPECT_EQ(parse("SELECT " + repeat("NOT ", 900) + "true").statements.size(), 1u);
  EXPECT_EQ(parse(repeat("SELECT (", 400) + "SELECT 1" + repeat(")", 400)).statements.size(), 1u);
  EXPECT_EQ(parse("SELECT a" + repeat("[1]", 900)).statements.size(), 1u);
  // Wide is not deep: long lists and AND / OR chains stay flat.
  EXPECT_EQ(parse("SELECT x FROM t WHERE x IN (" + repeat("1, ", 10000) + "1)").statements.size(), 1u);
  EXPECT_EQ(parse("SELECT x FROM t WHERE x = 1" + repeat(" OR x = 1 AND y BETWEEN 1 AND 2", 2000)).statements.size(),
            1u);
  EXPECT_EQ(testing::dump(parse("SELECT CASE WHEN a THEN 1 END AS end, t.from + 1 FROM t")),
            "(select (case (when a 1)) as end (+ t.from 1) from t)");
}

// Names the grammar keeps whole, and runs of comments, which its scanner
// reads in time quadratic in the run: the grammar sees blanks in their place.
TEST(SqlParseSize, LongNamesAndCommentRuns) {
  const std::string name63(63, 'n');
  EXPECT_EQ(testing::dump(parse("SELECT " + name63 + ", \"" + name63 + "\" FROM t")),
            "(select " + name63 + " " + name63 + " from t)");
  EXPECT_EQ(testing::dump(parse("SELECT a " + repeat("/**/", 80000) + " FROM t")), "(select a from t)");
  EXPECT_EQ(testing::dump(parse("SELECT a " + repeat("/*", 40000) + repeat("*/", 40000) + " FROM t")),
            "(select a from t)");
  EXPECT_EQ(testing::dump(parse(repeat("-- note\n", 40000) + "SELECT a FROM t")), "(select a from t)");
  // The comment right after a string stays (it ends the string), but as "/**/".
  EXPECT_THROW(parse("SELECT 'a' " + repeat("/*", 40000) + repeat("*/", 40000) + "\n'b' FROM t"), ParseError);
  EXPECT_EQ(testing::dump(parse("SELECT 'a' " + repeat("/*", 40000) + repeat("*/", 40000) + "\n, 'b' FROM t")),
            "(select 'a' 'b' from t)");
  EXPECT_EQ(testing::dump(parse("SELECT 'a' " + repeat("/**/", 80000) + " FROM t")), "(select 'a' from t)");
  // An unclosed comment is refused as written, not blanked into valid text.
  EXPECT_THROW(parse("SELECT a FROM t /* unclosed"), ParseError);
  EXPECT_THROW(parse("SELECT 'a' /* unclosed"), ParseError);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SqlParseSize, TextsBeyondTheBoundAreRefusedBeforeParsing) {
  auto refused = [](const std::string& sql, const std::string& message) {
    try {
      parse(sql);
      ADD_FAILURE() << "accepted";
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.location(), 0);
    }
  };
  std::string big = "SELECT 1 -- ";
  big.resize((std::size_t{16} << 20) + 1, 'x');
  refused(big, "SQL text of 16777217 bytes is longer than the limit of 16777216 bytes (RIVUL_SQL_MAX_TEXT_BYTES)");
  {
    ScopedEnv limit("RIVUL_SQL_MAX_TEXT_BYTES", "20");
    EXPECT_EQ(parse("SELECT 1234567890123").statements.size(), 1u);
    refused("SELECT 12345678901234", "SQL text of 21 bytes is longer than the limit of 20 bytes (RIVUL_SQL_MAX_TEXT_BYTES)");
  }
  for (const char* bad : {"0", "-1", "16MiB", ""}) {
    ScopedEnv limit("RIVUL_SQL_MAX_TEXT_BYTES", bad);
    try {
      parse("SELECT 1");
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("RIVUL_SQL_MAX_TEXT_BYTES must be a positive decimal number of bytes, not '") + bad + "'");
    }
  }
}

}  // namespace
}  // namespace rivul::sql
