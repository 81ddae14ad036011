// Compiled value expressions and predicates over 10^6 SQL rows, each iteration
// paired with a hand-written loop that reads the same cells from the same rows
// and computes the same result (for the registered function: calls it directly;
// for the regular expression: searches with the compiled pattern).
// Counters: "ns_per_row" (ours),
// "ref_ns_per_row" (the hand loop) and "vs_hand_loop" (ours over the loop).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/json.h"
#include "expr/json_predicate.h"
#include "expr/json_value_expr.h"
#include "expr/predicate_operand_exprs.h"
#include "expr/regex.h"
#include "expr/scalar_function_registry.h"
#include "sql/rows/row.h"

namespace {

using rivul::config::JsonValue;
using rivul::operators::RowColumnReader;
using rivul::sql::Row;

constexpr int kRows = 1000000;

const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      Row row;
      row["a"] = JsonValue(i % 1000);
      row["b"] = JsonValue(i % 7 + 1);
      row["c"] = JsonValue(0.5 * (i % 13));
      row["d"] = JsonValue(i % 11);
      row["e"] = JsonValue(i % 5 + 1);
      row["name"] = JsonValue("row-" + std::to_string(i));
      out.push_back(std::move(row));
    }
    return out;
  }();
  return r;
}

// ((a + b) * c - d) / e + a: five operations, integers and doubles mixed.
constexpr const char* kExpression =
    R"({"op":"add","args":[{"op":"div","args":[{"op":"sub","args":[{"op":"mul","args":[)"
    R"({"op":"add","args":[{"col":"a"},{"col":"b"}]},{"col":"c"}]},{"col":"d"}]},{"col":"e"}]},{"col":"a"}]})";

// a > 100 AND b <= 5 AND c IS NOT NULL
constexpr const char* kPredicate =
    R"({"op":"and","args":[{"op":"gt","col":"a","literal":100},{"op":"le","col":"b","literal":5},)"
    R"({"op":"is_not_null","col":"c"}]})";

const JsonValue& cell(const Row& row, std::string_view name) { return row.find(name)->second; }

double hand_expression(const Row& row) {
  const auto a = cell(row, "a").get<std::int64_t>();
  const auto b = cell(row, "b").get<std::int64_t>();
  const double c = cell(row, "c").get<double>();
  const auto d = cell(row, "d").get<std::int64_t>();
  const auto e = cell(row, "e").get<std::int64_t>();
  return ((double(a + b) * c - double(d)) / double(e)) + double(a);
}

bool hand_predicate(const Row& row) {
  const JsonValue& c = cell(row, "c");
  return cell(row, "a").get<std::int64_t>() > 100 && cell(row, "b").get<std::int64_t>() <= 5 &&
         c.kind() != JsonValue::null_kind;
}

template <typename Ours, typename Reference>
void paired(benchmark::State& state, Ours&& ours, Reference&& reference) {
  const auto& data = rows();
  double own = 0, ref = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Row& row : data) ours(row);
    const auto t1 = std::chrono::steady_clock::now();
    for (const Row& row : data) reference(row);
    const auto t2 = std::chrono::steady_clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    own += o;
    ref += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  const double n = double(state.iterations()) * kRows;
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_hand_loop"] = own / ref;
}

void BM_ArithmeticExpression(benchmark::State& state) {
  const auto program = rivul::operators::value_expr_detail::compile_value_expr(rivul::config::parse(kExpression));
  double sum = 0, check = 0;
  paired(
      state,
      [&](const Row& row) {
        const RowColumnReader reader{row};
        sum += program->eval(reader).get<double>();
      },
      [&](const Row& row) { check += hand_expression(row); });
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(check);
  if (sum != check) state.SkipWithError("results differ");
}
BENCHMARK(BM_ArithmeticExpression)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ThreeClausePredicate(benchmark::State& state) {
  const auto program = rivul::operators::pred_detail::compile_pred(rivul::config::parse(kPredicate));
  std::int64_t kept = 0, check = 0;
  paired(
      state,
      [&](const Row& row) {
        const RowColumnReader reader{row};
        kept += program->eval(reader) == rivul::operators::pred_detail::PredResult::True;
      },
      [&](const Row& row) { check += hand_predicate(row); });
  benchmark::DoNotOptimize(kept);
  if (kept != check) state.SkipWithError("results differ");
}
BENCHMARK(BM_ThreeClausePredicate)->UseManualTime()->Unit(benchmark::kMillisecond);

// A registered function called by name: the entry is bound once per program,
// so a row costs a generation check, not a registry lookup under its mutex.
void BM_RegisteredFunctionCall(benchmark::State& state) {
  const rivul::ScalarFunctionRegistry::Function twice = [](const std::vector<JsonValue>& args) {
    return JsonValue(args[0].get<std::int64_t>() * 2);
  };
  rivul::ScalarFunctionRegistry::global().register_function("bench_twice", nullptr, twice);
  const auto program = rivul::operators::value_expr_detail::compile_value_expr(
      rivul::config::parse(R"({"op":"bench_twice","args":[{"col":"a"}]})"));
  std::int64_t sum = 0, check = 0;
  paired(
      state,
      [&](const Row& row) {
        const RowColumnReader reader{row};
        sum += program->eval(reader).get<std::int64_t>();
      },
      [&](const Row& row) {
        std::vector<JsonValue> args{cell(row, "a")};
        check += twice(args).get<std::int64_t>();
      });
  benchmark::DoNotOptimize(sum);
  if (sum != check) state.SkipWithError("results differ");
}
BENCHMARK(BM_RegisteredFunctionCall)->UseManualTime()->Unit(benchmark::kMillisecond);

// regexp_extract per row: the pattern is compiled once and found again in the
// per-thread cache; the reference searches with the compiled pattern directly.
void BM_RegexpExtract(benchmark::State& state) {
  const auto program = rivul::operators::value_expr_detail::compile_value_expr(
      rivul::config::parse(R"({"op":"regexp_extract","args":[{"col":"name"},{"lit":"-([0-9]+)$"},{"lit":1}]})"));
  const auto re = rivul::sql::Regex::compile("-([0-9]+)$").regex;
  std::size_t bytes = 0, check = 0;
  std::vector<std::ptrdiff_t> captures;
  paired(
      state,
      [&](const Row& row) {
        const RowColumnReader reader{row};
        bytes += program->eval(reader).get<std::string>().size();
      },
      [&](const Row& row) {
        const std::string& s = cell(row, "name").get<std::string>();
        if (re->search(s, captures)) check += std::string(s, std::size_t(captures[2]), std::size_t(captures[3] - captures[2])).size();
      });
  if (bytes != check) state.SkipWithError("results differ");
}
BENCHMARK(BM_RegexpExtract)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
