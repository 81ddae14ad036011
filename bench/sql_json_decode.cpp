// JSON lines of a bid event (7 fields: three integers, a timestamp and three
// strings) decoded to columnar row batches by "json_string_to_row_columnar",
// in batches of 1024 lines on one thread: MB/s and records/s. Beside it, in
// the same run, simdjson's own on-demand parse of the same lines (each line
// already padded, every value read), and the row decoder for scale.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "operators/operator_base.h"
#include "sql_ops/basic/json_string_to_row_columnar.h"
#include "sql_ops/basic/row_text_operators.h"
#include "sql_ops/basic/row_stages.h"

namespace {

// One pass over the input is 64 batches of 1024 lines, 65536 records in all; the rates at the end
// of each benchmark rest on this product.
constexpr std::size_t kBatch = 1024;
constexpr std::size_t kBatches = 64;

// Built once, on the first call, and shared by all three benchmarks. The fixed seed gives the same
// lines on every run, so rates can be compared between runs.
const std::vector<std::string>& bid_lines() {
  static const std::vector<std::string> lines = [] {
    std::mt19937_64 random(42);
    std::vector<std::string> out;
    out.reserve(kBatch * kBatches);
    for (std::size_t i = 0; i < kBatch * kBatches; ++i) {
      const auto auction = 1000 + random() % 100000;
      const auto bidder = 2000 + random() % 1000000;
      const auto price = random() % 100000000;
      const auto channel = random() % 10000;
      const auto date_time = 1700000000000 + static_cast<std::int64_t>(i) * 13;
      // The values hold no quotes or backslashes, so plain concatenation yields valid JSON.
      // "extra" is an x and 0 to 23 y's, which makes the line length vary.
      out.push_back(R"({"auction":)" + std::to_string(auction) + R"(,"bidder":)" + std::to_string(bidder) +
                    R"(,"price":)" + std::to_string(price) + R"(,"channel":"channel-)" + std::to_string(channel) +
                    R"(","url":"https://www.nexmark.com/item.htm?query=1&channel_id=)" + std::to_string(channel) +
                    R"(","dateTime":)" + std::to_string(date_time) + R"(,"extra":"x)" +
                    std::string(static_cast<std::size_t>(random() % 24), 'y') + R"("})");
    }
    return out;
  }();
  return lines;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& l : bid_lines()) n += static_cast<std::int64_t>(l.size());
  return n;
}

// The column names must match the keys that bid_lines() writes.
const char* kSchema =
    "auction:i64;bidder:i64;price:i64;channel:str;url:str;dateTime:ts_ms;extra:str";

std::vector<rivul::StreamElement<std::string>> input_batches() {
  std::vector<rivul::StreamElement<std::string>> out;
  const auto& lines = bid_lines();
  for (std::size_t b = 0; b < kBatches; ++b) {
    rivul::Batch<std::string> batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.records.push_back(rivul::Record<std::string>{lines[b * kBatch + i], std::nullopt, std::nullopt});
    }
    out.push_back(rivul::StreamElement<std::string>::data(std::move(batch)));
  }
  return out;
}

void run_operator(benchmark::State& state, rivul::Operator<std::string, rivul::sql::Row>& op, bool want_columnar) {
  const auto input = input_batches();
  // Counts over all iterations of a run, not per pass, so the check after the loop multiplies by
  // the iteration count: 10 iterations must give 640.
  std::size_t columnar = 0;
  rivul::Emitter<rivul::sql::Row> out([&](rivul::StreamElement<rivul::sql::Row> e) {
    if (e.is_data() && e.batch().is_columnar()) ++columnar;
    benchmark::DoNotOptimize(e);
    return true;
  });
  for (auto _ : state) {
    for (const auto& element : input) op.process(element, out);
  }
  // Exact equality also catches an operator that splits or merges batches, not just one that emits
  // rows.
  if (want_columnar && columnar != state.iterations() * kBatches) state.SkipWithError("a batch was not columnar");
  // Bytes are those of the JSON input, not of the decoded rows, so MB/s means the same for the
  // decoders and the simdjson reference.
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kBatches));
}

void BM_ColumnarJsonDecode(benchmark::State& state) {
  rivul::plugin::BuildContext ctx;
  ctx.params = {{"schema_columns", kSchema}, {"row_layout", "2"}};
  const auto op = rivul::sql_ops::make_json_string_to_row_columnar(ctx);
  run_operator(state, *op, true);
}

void BM_RowJsonDecode(benchmark::State& state) {
  rivul::plugin::BuildContext ctx;
  ctx.params = {{"schema_columns", kSchema}};
  const auto op = rivul::sql_ops::make_json_string_to_row(ctx);
  run_operator(state, *op, false);
}

// The reference: simdjson's on-demand parser over the same lines, each
// already in a padded buffer, reading every value of every line.
void BM_SimdjsonOndemandParse(benchmark::State& state) {
  // Padding copies each line, so it is done before timing starts.
  std::vector<simdjson::padded_string> padded;
  for (const auto& l : bid_lines()) padded.emplace_back(l);
  // One parser serves all lines, so its buffers are reused. A document is valid only until the
  // next iterate() call, hence its scope inside the loop.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& line : padded) {
      simdjson::ondemand::document doc = parser.iterate(line);
      for (auto field : doc.get_object()) {
        simdjson::ondemand::value value = field.value();
        if (value.type() == simdjson::ondemand::json_type::string) {
          // On-demand parsing is lazy: a string is unescaped only when asked for. Adding its size
          // to the sum makes that work count.
          sum += std::string_view(value.get_string()).size();
        } else {
          sum += static_cast<std::uint64_t>(std::int64_t(value.get_int64()));
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kBatches));
}

}  // namespace

BENCHMARK(BM_ColumnarJsonDecode);
BENCHMARK(BM_SimdjsonOndemandParse);
BENCHMARK(BM_RowJsonDecode);

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
