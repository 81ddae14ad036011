// SQL row operators over 10^6 rows of 6 columns (id int64, price float64, qty
// int32, name utf8, amount decimal(10,2), flag bool; some nulls), in batches
// of 65536 rows, each iteration paired with a reference in the same run:
// - the columnar filter (price > 50 AND qty >= 3) beside a hand-written loop
//   over the same Arrow arrays that computes the selection bits and cuts the
//   batch with the same filter kernel;
// - the columnar projection (id, name passed on, price * qty and
//   price * 1.1 + 2 computed) beside a hand-written loop computing the two
//   columns and their validity into new arrays;
// - the row path of both (rows built from the batch, then the row programs)
//   beside the columnar path;
// - JSON text to row (declared columns) beside simdjson parsing the same
//   lines, in MB/s.
// Counters: "ns_per_row" (ours), "ref_ns_per_row", "vs_ref" (ours over the
// reference), "rows_per_s"; for JSON "MB_per_s" and "ref_MB_per_s".

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "columnar/api.h"
#include "json/decimal.h"
#include "core/arrow_batcher.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/basic/filter_row_predicate.h"
#include "sql_ops/basic/project_row.h"
#include "sql_ops/basic/row_stages.h"
#include "sql_ops/basic/row_text_operators.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)
using columnar::ArrayData;
using columnar::Buffer;

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kBatchRows = 65536;

using rivul::bench::next_random;

const std::vector<std::shared_ptr<columnar::RecordBatch>>& batches() {
  static const auto data = [] {
    std::vector<std::shared_ptr<columnar::RecordBatch>> out;
    std::uint64_t seed = 42;
    for (std::int64_t start = 0; start < kRows; start += kBatchRows) {
      const std::int64_t n = std::min(kBatchRows, kRows - start);
      columnar::Int64Builder times, ids;
      columnar::DoubleBuilder prices;
      columnar::Int32Builder qtys;
      columnar::StringBuilder names;
      columnar::Decimal128Builder amounts(columnar::decimal128(10, 2));
      columnar::BooleanBuilder flags;
      for (std::int64_t i = start; i < start + n; ++i) {
        const std::uint64_t r = next_random(seed);
        (void)times.Append(i);
        (void)ids.Append(i);
        (void)(r % 50 == 0 ? prices.AppendNull() : prices.Append(double(r % 10000) / 100.0));
        (void)(r % 37 == 0 ? qtys.AppendNull() : qtys.Append(std::int32_t(r % 7)));
        (void)names.Append("item-" + std::to_string(r % 1000));
        (void)amounts.Append(columnar::Decimal128(std::int64_t(r % 100000)));
        (void)flags.Append(r % 2 == 0);
      }
      out.push_back(columnar::RecordBatch::Make(
          columnar::schema({arrow_event_time_field(), columnar::field("id", columnar::int64()),
                            columnar::field("price", columnar::float64()), columnar::field("qty", columnar::int32()),
                            columnar::field("name", columnar::utf8()),
                            columnar::field("amount", columnar::decimal128(10, 2)),
                            columnar::field("flag", columnar::boolean())}),
          n,
          columnar::ArrayVector{*times.Finish(), *ids.Finish(), *prices.Finish(), *qtys.Finish(), *names.Finish(),
                                *amounts.Finish(), *flags.Finish()}));
    }
    return out;
  }();
  return data;
}

// ---- hand-written references ----

std::shared_ptr<Buffer> allocate(std::int64_t bytes) { return std::shared_ptr<Buffer>(*columnar::AllocateBuffer(bytes)); }

// price > 50 AND qty >= 3: the selection bits computed 64 rows at a time
// from the raw values and validity bitmaps (offset 0 in these batches), the
// kept rows of every column taken by the filter kernel.
std::int64_t hand_filter(const columnar::RecordBatch& rb) {
  const std::int64_t n = rb.num_rows();
  const ArrayData& price = *rb.column_data(2);
  const ArrayData& qty = *rb.column_data(3);
  const double* p = price.GetValues<double>(1);
  const std::int32_t* q = qty.GetValues<std::int32_t>(1);
  const std::uint8_t* pv = price.buffers[0]->data();
  const std::uint8_t* qv = qty.buffers[0]->data();
  const std::int64_t bytes = columnar::bit_util::BytesForBits(n);
  auto mask = allocate(bytes);
  std::uint8_t* bits = mask->mutable_data();
  for (std::int64_t base = 0; base < n; base += 8) {
    std::uint8_t byte = 0;
    const std::int64_t m = std::min<std::int64_t>(8, n - base);
    for (std::int64_t b = 0; b < m; ++b) {
      byte |= std::uint8_t((p[base + b] > 50) & (q[base + b] >= 3)) << b;
    }
    bits[base / 8] = byte & pv[base / 8] & qv[base / 8];
  }
  auto selection = columnar::MakeArray(ArrayData::Make(columnar::boolean(), n, {nullptr, mask}, 0));
  return (*columnar::compute::Filter(rb, *selection))->num_rows();
}

// price * qty and price * 1.1 + 2 into new arrays; id and name passed on.
// Validity is the AND of the input bitmaps, byte by byte (the arrays of
// these batches start at offset 0); the second column shares price's.
std::int64_t hand_project(const columnar::RecordBatch& rb) {
  const std::int64_t n = rb.num_rows();
  const ArrayData& price = *rb.column_data(2);
  const ArrayData& qty = *rb.column_data(3);
  const double* p = price.GetValues<double>(1);
  const std::int32_t* q = qty.GetValues<std::int32_t>(1);
  auto total = allocate(n * 8), adjusted = allocate(n * 8);
  double* t = total->mutable_data_as<double>();
  double* a = adjusted->mutable_data_as<double>();
  for (std::int64_t i = 0; i < n; ++i) {
    t[i] = p[i] * double(q[i]);
    a[i] = p[i] * 1.1 + 2;
  }
  const std::int64_t bytes = columnar::bit_util::BytesForBits(n);
  auto total_valid = allocate(bytes);
  for (std::int64_t i = 0; i < bytes; ++i) {
    total_valid->mutable_data()[i] = price.buffers[0]->data()[i] & qty.buffers[0]->data()[i];
  }
  columnar::ArrayVector columns{
      rb.column(0), rb.column(1), rb.column(4),
      columnar::MakeArray(ArrayData::Make(columnar::float64(), n, {total_valid, total})),
      columnar::MakeArray(ArrayData::Make(columnar::float64(), n, {price.buffers[0], adjusted}))};
  auto out = columnar::RecordBatch::Make(
      columnar::schema({rb.schema()->field(0), rb.schema()->field(1), rb.schema()->field(4),
                        columnar::field("total", columnar::float64()), columnar::field("adjusted", columnar::float64())}),
      n, std::move(columns));
  return out->num_rows();
}

// ---- operator drivers ----

using RowOp = std::shared_ptr<Operator<sql::Row, sql::Row>>;

RowOp make_filter() {
  return sql_ops::make_filter_row_predicate(plugin::BuildContext{
      {{"predicate",
        R"({"op":"and","args":[{"op":"gt","col":"price","literal":50},{"op":"ge","col":"qty","literal":3}]})"}}});
}

RowOp make_project() {
  return sql_ops::make_project_row(plugin::BuildContext{
      {{"outputs", R"([{"name":"id","expr":{"col":"id"}},{"name":"name","expr":{"col":"name"}},
          {"name":"total","expr":{"op":"mul","args":[{"col":"price"},{"col":"qty"}]}},
          {"name":"adjusted","expr":{"op":"add","args":[{"op":"mul","args":[{"col":"price"},{"lit":1.1}]},{"lit":2}]}}])"}}});
}

// Every batch through the operator: its columnar path, or, with rows, the row
// path the stage takes when columnar processing is off. Returns output rows.
std::int64_t drive(Operator<sql::Row, sql::Row>& op, bool rows) {
  std::int64_t out_rows = 0;
  Emitter<sql::Row> out = rivul::bench::counting_output(out_rows);
  for (const auto& rb : batches()) {
    const auto element = StreamElement<sql::Row>::data(
        Batch<sql::Row>(rb, std::uint64_t(rb->num_rows()), sql::row_materialize_fn()));
    if (rows || !op.process_columnar(element, out)) op.process(element, out);
  }
  return out_rows;
}

template <typename Ours, typename Reference>
void paired(benchmark::State& state, Ours&& ours, Reference&& reference) {
  double own = 0, ref = 0;
  std::int64_t a = 0, b = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    a = ours();
    const auto t1 = std::chrono::steady_clock::now();
    b = reference();
    const auto t2 = std::chrono::steady_clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    own += o;
    ref += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  if (a != b) state.SkipWithError("different row counts");
  const double n = double(state.iterations()) * double(kRows);
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_ref"] = own / ref;
  state.counters["rows_per_s"] = n / own;
}

std::int64_t over_batches(std::int64_t (*fn)(const columnar::RecordBatch&)) {
  std::int64_t total = 0;
  for (const auto& rb : batches()) total += fn(*rb);
  return total;
}

void BM_FilterColumnarVsHandLoop(benchmark::State& state) {
  auto op = make_filter();
  paired(state, [&] { return drive(*op, false); }, [] { return over_batches(hand_filter); });
}
BENCHMARK(BM_FilterColumnarVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FilterRowPathVsColumnar(benchmark::State& state) {
  auto op = make_filter();
  paired(state, [&] { return drive(*op, true); }, [&] { return drive(*op, false); });
}
BENCHMARK(BM_FilterRowPathVsColumnar)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProjectColumnarVsHandLoop(benchmark::State& state) {
  auto op = make_project();
  paired(state, [&] { return drive(*op, false); }, [] { return over_batches(hand_project); });
}
BENCHMARK(BM_ProjectColumnarVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProjectRowPathVsColumnar(benchmark::State& state) {
  auto op = make_project();
  paired(state, [&] { return drive(*op, true); }, [&] { return drive(*op, false); });
}
BENCHMARK(BM_ProjectRowPathVsColumnar)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- JSON text to row ----

const std::vector<std::string>& lines() {
  static const auto data = [] {
    std::vector<std::string> out;
    std::uint64_t seed = 7;
    for (std::int64_t i = 0; i < kRows; ++i) {
      const std::uint64_t r = next_random(seed);
      out.push_back(R"({"id":)" + std::to_string(i) + R"(,"price":)" + std::to_string(double(r % 10000) / 100.0) +
                    R"(,"qty":)" + std::to_string(r % 7) + R"(,"name":"item-)" + std::to_string(r % 1000) +
                    R"(","amount":)" + std::to_string(r % 100000) + "." + std::to_string(r % 10) +
                    R"(,"flag":)" + (r % 2 == 0 ? "true" : "false") + "}");
    }
    return out;
  }();
  return data;
}

void BM_JsonTextToRowVsParser(benchmark::State& state) {
  auto op = sql_ops::make_json_string_to_row(plugin::BuildContext{
      {{"schema_columns", "id:i64;price:f64;qty:i32;name:str;amount:dec_10_2;flag:bool"}}});
  std::int64_t bytes = 0;
  std::vector<Batch<std::string>> input;
  for (std::size_t i = 0; i < lines().size(); ++i) {
    if (i % std::size_t(kBatchRows) == 0) input.emplace_back();
    input.back().records.push_back(Record<std::string>{lines()[i], std::int64_t(i), std::nullopt});
    bytes += std::int64_t(lines()[i].size());
  }
  simdjson::dom::parser parser;
  double own = 0, ref = 0;
  std::int64_t decoded = 0, parsed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Emitter<sql::Row> out = rivul::bench::counting_output(decoded);
    for (const auto& b : input) op->process(StreamElement<std::string>::data(b), out);
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& line : lines()) {
      simdjson::dom::element doc;
      if (parser.parse(line).get(doc) == simdjson::SUCCESS) ++parsed;
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    own += o;
    ref += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  if (decoded != parsed) state.SkipWithError("different row counts");
  const double total = double(bytes) * double(state.iterations());
  state.counters["MB_per_s"] = total / own / 1e6;
  state.counters["ref_MB_per_s"] = total / ref / 1e6;
  state.counters["vs_ref"] = own / ref;
  state.counters["rows_per_s"] = double(kRows) * double(state.iterations()) / own;
}
BENCHMARK(BM_JsonTextToRowVsParser)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
