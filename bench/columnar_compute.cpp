// Filter and Take on 10^6 rows, against a plain memcpy of the same bytes, and
// the gather of an exchange's parts.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "columnar/api.h"

namespace col = rivul::columnar;

namespace {

// Measures selecting rows from columnar data: by a boolean mask, by an index list, and by pairs of
// source and row across several arrays. Inputs are built before the timed loop from fixed random
// seeds, so runs work on the same data. A plain memory copy gives a floor to set the filter
// figures against. Most results are reported per input row, while the gather across parts counts
// the rows it picks.
constexpr int64_t kRows = 1'000'000;

// Columns and fields are filled in parallel and must stay in the same order, since a field
// describes the column at its position. No column holds nulls. The text column, when asked for,
// cycles through lengths 0 to 15.
std::shared_ptr<col::RecordBatch> make_batch(bool with_strings) {
  col::Int64Builder a;
  col::Int64Builder b;
  col::StringBuilder s;
  for (int64_t i = 0; i < kRows; ++i) {
    (void)a.Append(i);
    (void)b.Append(i * 3);
    if (with_strings) (void)s.Append(std::string(size_t(i % 16), 'x'));
  }
  col::ArrayVector columns = {*a.Finish(), *b.Finish()};
  col::FieldVector fields = {col::field("event_time", col::int64()), col::field("value", col::int64())};
  if (with_strings) {
    columns.push_back(*s.Finish());
    fields.push_back(col::field("text", col::utf8()));
  }
  return col::RecordBatch::Make(col::schema(fields), kRows, columns);
}

// A mask selecting `percent` of the rows at random.
std::shared_ptr<col::Array> make_mask(int percent) {
  std::mt19937 rng(42);
  col::BooleanBuilder m;
  // The draw is 0 to 99, so a percent of 1 selects a row only when it is 0, and a percent of 99
  // rejects only 99.
  for (int64_t i = 0; i < kRows; ++i) (void)m.Append(int(rng() % 100) < percent);
  return *m.Finish();
}

// Counts 8 bytes per value for every type other than STRING, so a column of another width needs
// its own case here. Strings count their characters plus 4 bytes of offset per row. Two int64
// columns of 500,000 rows give 8,000,000 bytes.
int64_t selected_bytes(const col::RecordBatch& out) {
  int64_t bytes = 0;
  for (const auto& c : out.columns()) {
    if (c->type_id() == col::Type::STRING) {
      bytes += static_cast<const col::StringArray&>(*c).total_values_length() + c->length() * 4;
    } else {
      bytes += c->length() * 8;
    }
  }
  return bytes;
}

void BM_FilterInt64x2(benchmark::State& state) {
  auto batch = make_batch(false);
  auto mask = make_mask(int(state.range(0)));
  int64_t out_bytes = 0;
  for (auto _ : state) {
    auto out = col::compute::Filter(*batch, *mask);
    if (!out.ok()) state.SkipWithError(out.status().ToString().c_str());
    // The inputs don't change between iterations, so the value left by the last one holds for all
    // of them in the byte count below.
    out_bytes = selected_bytes(**out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * out_bytes);
}
BENCHMARK(BM_FilterInt64x2)->Arg(1)->Arg(50)->Arg(99)->Unit(benchmark::kMicrosecond);

void BM_FilterWithStrings(benchmark::State& state) {
  auto batch = make_batch(true);
  auto mask = make_mask(int(state.range(0)));
  for (auto _ : state) {
    auto out = col::compute::Filter(*batch, *mask);
    if (!out.ok()) state.SkipWithError(out.status().ToString().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FilterWithStrings)->Arg(50)->Unit(benchmark::kMicrosecond);

// The memory bound: copying as many bytes as Filter at 50% writes, into a
// fresh buffer each time as Filter does.
void BM_MemcpySameBytes(benchmark::State& state) {
  // At 50 this is 8,000,000 bytes, at 99 it is 15,840,000. Multiplying before dividing keeps the
  // integer result exact.
  const int64_t bytes = kRows * 8 * 2 * state.range(0) / 100;
  // Filling the source with ones touches its memory before timing starts, so the loop does not pay
  // for that.
  std::vector<uint8_t> src(size_t(bytes), 1);
  for (auto _ : state) {
    auto dst = col::AllocateBuffer(bytes);
    std::memcpy((*dst)->mutable_data(), src.data(), size_t(bytes));
    benchmark::DoNotOptimize(dst);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MemcpySameBytes)->Arg(50)->Arg(99)->Unit(benchmark::kMicrosecond);

void BM_TakeInt64x2(benchmark::State& state) {
  auto batch = make_batch(false);
  std::mt19937 rng(7);
  col::Int32Builder idx;
  // Indices fall in 0 to 999,999 and are drawn independently, so some rows are taken several times
  // and others not at all.
  for (int64_t i = 0; i < kRows; ++i) (void)idx.Append(int32_t(rng() % kRows));
  auto indices = *idx.Finish();
  for (auto _ : state) {
    auto out = col::compute::Take(*batch, *indices);
    if (!out.ok()) state.SkipWithError(out.status().ToString().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // 16 is the width of one output row: two int64 values.
  state.SetBytesProcessed(state.iterations() * kRows * 16);
}
BENCHMARK(BM_TakeInt64x2)->Unit(benchmark::kMicrosecond);

void BM_TakeSequentialWithStrings(benchmark::State& state) {
  auto batch = make_batch(true);
  col::Int32Builder idx;
  // The indices step down from 999,999 to 0, so each row is taken exactly once, in reverse order.
  for (int64_t i = 0; i < kRows; ++i) (void)idx.Append(int32_t(kRows - 1 - i));
  auto indices = *idx.Finish();
  for (auto _ : state) {
    auto out = col::compute::Take(*batch, *indices);
    if (!out.ok()) state.SkipWithError(out.status().ToString().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TakeSequentialWithStrings)->Unit(benchmark::kMicrosecond);

// What a keyed exchange's consumer cuts together: a quarter of the rows of
// each of 16 batches of 512, picked at random, one batch after another, in
// int64 columns without nulls and with (arg 1) one column holding some.
void BM_TakeFromParts(benchmark::State& state) {
  constexpr int kSources = 16;
  constexpr int32_t kSourceRows = 512;
  std::mt19937 rng(11);
  std::vector<std::shared_ptr<col::Array>> arrays;
  for (int k = 0; k < kSources; ++k) {
    col::Int64Builder b;
    for (int32_t i = 0; i < kSourceRows; ++i) {
      // With arg 1, rows 0, 7, ... 511 of each source are null, 74 out of 512. A null draws no
      // random number, so the picks made further down can differ between the two args.
      if (state.range(0) == 1 && i % 7 == 0) {
        (void)b.AppendNull();
      } else {
        (void)b.Append(int64_t(rng()));
      }
    }
    arrays.push_back(*b.Finish());
  }
  // These pointers are borrowed from `arrays`, which must stay alive for as long as they are used.
  std::vector<const col::Array*> values;
  for (const auto& a : arrays) values.push_back(a.get());
  std::vector<int32_t> from;
  std::vector<int32_t> rows;
  for (int k = 0; k < kSources; ++k) {
    for (int32_t i = 0; i < kSourceRows; ++i) {
      // One row in four is kept on average, about 128 per source and 2,048 in all. The exact
      // number is only known afterwards, which is why `count` is read from the vector.
      if (rng() % 4 != 0) continue;
      // Entry j of `from` and entry j of `rows` together name one output row, so both must be
      // pushed together. The pairs come out ordered by source, then by row.
      from.push_back(k);
      rows.push_back(i);
    }
  }
  const auto count = int64_t(rows.size());
  for (auto _ : state) {
    auto out = col::compute::TakeFrom(values, from.data(), rows.data(), count);
    if (!out.ok()) state.SkipWithError(out.status().ToString().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TakeFromParts)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
