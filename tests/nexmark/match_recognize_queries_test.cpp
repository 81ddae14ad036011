// MATCH_RECOGNIZE through the C interface over a generated ticker file whose
// symbols interleave row by row: a dip (A B+ C, a row, a strict fall, then a
// rise) gives, per symbol, the matches of a plain matcher written below for
// this one pattern, one row per match or every captured row with its own
// classifier. A fall or a rise compares a row with the one before it in its
// own symbol, so a match that took a row of another symbol would differ.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "support/rows.h"

namespace rivul::match_recognize_queries {
namespace {

constexpr int kSymbols = 12;
constexpr int kRows = 3000;
constexpr std::int64_t kJobTimeoutMs = 120000;

struct Tick {
  std::string symbol;
  std::int64_t ts;
  std::int64_t price;
};

// Prices walk by -2 to +2, so that equal neighbours (which neither fall nor
// rise) occur as often as falls and rises.
std::vector<Tick> ticks() {
  std::vector<Tick> out;
  std::vector<std::int64_t> price(kSymbols, 100);
  std::uint64_t state = 20261219;
  for (int i = 0; i < kRows; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const int s = static_cast<int>((state >> 33) % kSymbols);
    price[s] += static_cast<std::int64_t>((state >> 45) % 5) - 2;
    out.push_back(Tick{"S" + std::to_string(s), 1000 + 10 * static_cast<std::int64_t>(i), price[s]});
  }
  return out;
}

// One dip: the rows of A, B+ and C of one symbol, in order.
using Dip = std::vector<const Tick*>;

// Per symbol, from the earliest row on: a row, then the longest strict fall
// after it, then a rise ends a match and the search goes on after it;
// otherwise the search starts again one row later.
std::vector<Dip> dips(const std::vector<Tick>& rows) {
  std::map<std::string, std::vector<const Tick*>> by_symbol;
  for (const Tick& t : rows) by_symbol[t.symbol].push_back(&t);
  std::vector<Dip> out;
  for (const auto& [symbol, series] : by_symbol) {
    std::size_t i = 0;
    while (i < series.size()) {
      std::size_t j = i + 1;
      while (j < series.size() && series[j]->price < series[j - 1]->price) ++j;
      if (j > i + 1 && j < series.size() && series[j]->price > series[j - 1]->price) {
        out.emplace_back(series.begin() + static_cast<std::ptrdiff_t>(i),
                         series.begin() + static_cast<std::ptrdiff_t>(j) + 1);
        i = j + 1;
      } else {
        ++i;
      }
    }
  }
  return out;
}

std::string variable_at(const Dip& dip, std::size_t k) {
  if (k == 0) return "A";
  return k + 1 == dip.size() ? "C" : "B";
}

// ONE ROW PER MATCH of the dips: symbol, start_price, low, end_price, cls.
nexmark::Table one_row_per_match(const std::vector<Dip>& found) {
  nexmark::Table out;
  for (const Dip& dip : found) {
    out.push_back({dip.front()->symbol, std::to_string(dip.front()->price), std::to_string(dip[dip.size() - 2]->price),
                   std::to_string(dip.back()->price), "C"});
  }
  return out;
}

class MatchRecognizeQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = ticks();
    std::ofstream file(dir_.path() / "ticker.jsonl");
    for (const Tick& t : rows_) {
      file << "{\"symbol\":\"" << t.symbol << "\",\"ts\":" << t.ts << ",\"price\":" << t.price << "}\n";
    }
  }

  // B and C as one comparison of a cell with the previous row's, which is
  // evaluated on the two cells in place.
  static constexpr const char* kDefines = "B AS B.price < PREV(B.price), C AS C.price > PREV(C.price)";

  std::string script(const char* collect_columns, const char* rows_per_match, const char* defines = kDefines) const {
    return "CREATE TABLE ticker (symbol VARCHAR, ts BIGINT, price BIGINT) WITH (connector = 'file', format = "
           "'json', path = '" +
           (dir_.path() / "ticker.jsonl").string() +
           "', event_time_column = 'ts');\n"
           "CREATE TABLE dips (" +
           collect_columns +
           ") WITH (connector = 'collect');\n"
           "INSERT INTO dips SELECT * FROM ticker MATCH_RECOGNIZE (\n"
           "  PARTITION BY symbol ORDER BY ts\n"
           "  MEASURES FIRST(A.price) AS start_price, LAST(B.price) AS low, LAST(C.price) AS end_price,\n"
           "    CLASSIFIER() AS cls\n  " +
           rows_per_match +
           "\n  PATTERN (A B+ C)\n"
           "  DEFINE " +
           defines + ");";
  }

  testing::TempDir dir_;
  std::vector<Tick> rows_;
};

TEST_F(MatchRecognizeQueries, OneRowPerMatchGivesEachDipOfEachSymbol) {
  const std::vector<Dip> expected = dips(rows_);
  ASSERT_GT(expected.size(), 100u);
  const nexmark::Table theirs = one_row_per_match(expected);
  for (int parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    const nexmark::Folded ours =
        nexmark::run_and_fold(script("symbol VARCHAR, start_price BIGINT, low BIGINT, end_price BIGINT, cls VARCHAR",
                                     "ONE ROW PER MATCH"),
                              "dips", parallelism, kJobTimeoutMs);
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(nexmark::compare(ours, theirs), "");
  }
}

// Conditions that are more than one comparison go through the general
// predicate program; prices are never null, so these find the same dips.
TEST_F(MatchRecognizeQueries, ConditionsBeyondOneComparisonFindTheSameDips) {
  const std::vector<Dip> expected = dips(rows_);
  const nexmark::Table theirs = one_row_per_match(expected);
  const nexmark::Folded ours = nexmark::run_and_fold(
      script("symbol VARCHAR, start_price BIGINT, low BIGINT, end_price BIGINT, cls VARCHAR", "ONE ROW PER MATCH",
             "B AS B.price < PREV(B.price) AND B.price IS NOT NULL, "
             "C AS NOT (C.price <= PREV(C.price)) AND C.price IS NOT NULL"),
      "dips", 1, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
}

TEST_F(MatchRecognizeQueries, AllRowsPerMatchGivesEachCapturedRowWithItsOwnClassifier) {
  nexmark::Table theirs;
  for (const Dip& dip : dips(rows_)) {
    for (std::size_t k = 0; k < dip.size(); ++k) {
      theirs.push_back({dip[k]->symbol, std::to_string(dip[k]->ts), std::to_string(dip[k]->price),
                        std::to_string(dip.front()->price), std::to_string(dip[dip.size() - 2]->price),
                        std::to_string(dip.back()->price), variable_at(dip, k)});
    }
  }
  const nexmark::Folded ours = nexmark::run_and_fold(
      script("symbol VARCHAR, ts BIGINT, price BIGINT, start_price BIGINT, low BIGINT, end_price BIGINT, cls VARCHAR",
             "ALL ROWS PER MATCH"),
      "dips", 3, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
}

}  // namespace
}  // namespace rivul::match_recognize_queries
