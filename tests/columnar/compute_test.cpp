/*
 * Checks the functions that filter, gather, split and cast columnar data. The row tests build a
 * batch with mixed_batch, often sliced at an offset that is not a multiple of eight, work out the
 * wanted row numbers with a plain loop and let expect_rows compare the result with the source. A
 * negative row number there stands for a row that must come out null. Tests that pass a
 * CountingPool also fix how many allocations a call may make, and the refusal tests fix the kind
 * of error and in places its exact text.
 */
#include <gtest/gtest.h>

#include <random>

#include "columnar/compute.h"
#include "test_util.h"

namespace rivul::columnar {
namespace {

using testing::CountingPool;

// A batch of every column type the engine filters: rows 0..n-1 with nulls
// at different positions per column.
std::shared_ptr<RecordBatch> mixed_batch(int64_t n) {
  // The null patterns have different periods, 5, 7, 4 and 6, so a column that picked up another
  // column's validity bits would show. The int32 and decimal columns get no nulls. Failures are
  // recorded with EXPECT_OK because the ASSERT macros cannot be used in a function that returns a
  // value.
  Int64Builder i64;
  Int32Builder i32;
  BooleanBuilder b;
  StringBuilder s;
  Decimal128Builder d(decimal128(38, 2));
  auto items = std::make_shared<FloatBuilder>();
  ListBuilder l(default_memory_pool(), items);
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_OK(i % 5 == 3 ? i64.AppendNull() : i64.Append(i));
    EXPECT_OK(i32.Append(int32_t(-i)));
    EXPECT_OK(i % 7 == 2 ? b.AppendNull() : b.Append(i % 2 == 0));
    EXPECT_OK(i % 4 == 1 ? s.AppendNull() : s.Append(std::string(size_t(i % 6), char('a' + i % 26))));
    EXPECT_OK(d.Append(-i, uint64_t(i) * 3));
    if (i % 6 == 5) {
      EXPECT_OK(l.AppendNull());
    } else {
      EXPECT_OK(l.Append());
      // A list gets i % 3 items and its second item is null: row 2 holds {2, null}, row 3 is an
      // empty list and row 5 a null one. The items go to the child builder after the list's own
      // Append has opened the row.
      for (int64_t k = 0; k < i % 3; ++k) EXPECT_OK(k == 1 ? items->AppendNull() : items->Append(float(i + k)));
    }
  }
  auto sch = schema({field("i64", int64()), field("i32", int32()), field("b", boolean()),
                     field("s", utf8()), field("d", decimal128(38, 2)),
                     field("l", list(float32()))});
  return RecordBatch::Make(sch, n,
                           {*i64.Finish(), *i32.Finish(), *b.Finish(), *s.Finish(), *d.Finish(), *l.Finish()});
}

// Row i of out must equal row rows[i] of in, and an entry below zero asks for a null in all
// columns. The result is validated before its rows are read. A failed ASSERT returns from this
// helper alone, so the calling test goes on.
void expect_rows(const RecordBatch& out, const RecordBatch& in, const std::vector<int64_t>& rows) {
  ASSERT_EQ(out.num_rows(), int64_t(rows.size()));
  ASSERT_TRUE(out.schema()->Equals(*in.schema()));
  ASSERT_OK(out.ValidateFull());
  for (int c = 0; c < in.num_columns(); ++c) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& got = *out.column(c)->data();
      if (rows[i] < 0) {
        ASSERT_TRUE(out.column(c)->IsNull(int64_t(i))) << c << " row " << i;
        continue;
      }
      ASSERT_TRUE(ArrayRangeEquals(got, *in.column(c)->data(), int64_t(i), rows[i], 1))
          << "column " << c << " row " << i << " from " << rows[i] << "\n"
          << out.column(c)->Slice(int64_t(i), 1)->ToString() << " vs "
          << in.column(c)->Slice(rows[i], 1)->ToString();
      ASSERT_EQ(out.column(c)->IsNull(int64_t(i)), in.column(c)->IsNull(rows[i]));
    }
  }
}

std::shared_ptr<Array> mask_of(const std::vector<int>& v) {  // 1 true, 0 false, -1 null
  BooleanBuilder b;
  for (int x : v) EXPECT_OK(x < 0 ? b.AppendNull() : b.Append(x == 1));
  return *b.Finish();
}

TEST(FilterTest, KeepsTrueRowsAndDropsNullMaskValues) {
  auto batch = mixed_batch(200);
  std::mt19937 rng(7);
  // Scattered rows (gathered one by one) and long runs (copied as ranges).
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> m;
    while (m.size() < 200) {
      // The first three rounds draw a new value for each row, the later ones draw runs of 5 to 44
      // rows. The value is -1, 0 or 1, and the inner loop cuts the last run so that the mask has
      // exactly 200 entries.
      const size_t run = round < 3 ? 1 : 5 + rng() % 40;
      const int v = int(rng() % 3) - 1;
      for (size_t k = 0; k < run && m.size() < 200; ++k) m.push_back(v);
    }
    std::vector<int64_t> rows;
    for (int i = 0; i < 200; ++i)
      if (m[size_t(i)] == 1) rows.push_back(i);
    ASSERT_OK_AND_ASSIGN(auto out, compute::Filter(batch, mask_of(m)));
    expect_rows(*out, *batch, rows);
    // The same on a slice at an odd offset.
    auto sliced = batch->Slice(11, 150);
    // Row i of the slice is batch row 11 + i and is decided by m[29 + i]. The offsets leave
    // remainders 3 and 5 by eight, so data bits and mask bits do not line up within a byte.
    ASSERT_OK_AND_ASSIGN(auto out_sliced,
                         compute::Filter(*sliced, *mask_of(m)->Slice(29, 150)));
    std::vector<int64_t> sliced_rows;
    for (int64_t i = 0; i < 150; ++i)
      if (m[size_t(i + 29)] == 1) sliced_rows.push_back(i);
    expect_rows(*out_sliced, *sliced, sliced_rows);
  }
}

TEST(FilterTest, SlicedInputsAndMasksAtOddOffsets) {
  auto batch = mixed_batch(300)->Slice(13, 150);
  std::vector<int> m(170);
  // Five of every eleven entries are true, at most two of them adjacent: 0, 2, 5, 8, 10, 11 and so
  // on. Entry 26 is null, as 182 % 11 is 6 and 26 is a multiple of 13; entry 13 stays true, as 91
  // % 11 is 3.
  for (size_t i = 0; i < m.size(); ++i) m[i] = (i * 7 % 11) < 5 ? 1 : (i % 13 == 0 ? -1 : 0);
  auto mask = mask_of(m)->Slice(5, 150);
  std::vector<int64_t> rows;
  for (int64_t i = 0; i < 150; ++i)
    if (m[size_t(i + 5)] == 1) rows.push_back(i);
  ASSERT_OK_AND_ASSIGN(auto out, compute::Filter(*batch, *mask));
  expect_rows(*out, *batch, rows);
}

TEST(FilterTest, AllNoneAndRunsAreZeroCopy) {
  CountingPool pool;
  auto batch = mixed_batch(100);
  std::vector<int> all(100, 1);
  ASSERT_OK_AND_ASSIGN(auto same, compute::Filter(*batch, *mask_of(all), &pool));
  EXPECT_EQ(same->column(3)->data(), batch->column(3)->data());

  std::vector<int> run(100, 0);
  for (int i = 40; i < 70; ++i) run[size_t(i)] = 1;
  // A null outside the run drops its row just as false does, so rows 40 to 69 are still one block.
  // The result can then be a view at offset 40 over the same value buffer, with no allocation.
  run[10] = -1;
  ASSERT_OK_AND_ASSIGN(auto slice, compute::Filter(*batch, *mask_of(run), &pool));
  EXPECT_EQ(slice->num_rows(), 30);
  EXPECT_EQ(slice->column(0)->offset(), 40);
  EXPECT_EQ(slice->column(0)->data()->buffers[1], batch->column(0)->data()->buffers[1]);

  ASSERT_OK_AND_ASSIGN(auto none, compute::Filter(*batch, *mask_of(std::vector<int>(100, 0)), &pool));
  EXPECT_EQ(none->num_rows(), 0);
  ASSERT_OK(none->ValidateFull());
  EXPECT_EQ(pool.calls(), 0);

  ASSERT_OK_AND_ASSIGN(auto empty, RecordBatch::MakeEmpty(batch->schema()));
  ASSERT_OK_AND_ASSIGN(auto empty_out, compute::Filter(*empty, *mask_of({})));
  EXPECT_EQ(empty_out->num_rows(), 0);
}

TEST(FilterTest, RefusesBadMasks) {
  auto batch = mixed_batch(3);
  EXPECT_EQ(compute::Filter(*batch, *mask_of({1, 0})).status().ToString(),
            "Invalid: Filter inputs must all be the same length: 3 rows, mask of 2");
  Int32Builder ints;
  ASSERT_OK(ints.AppendValues({1, 0, 1}));
  EXPECT_TRUE(compute::Filter(*batch, **ints.Finish()).status().IsTypeError());
}

TEST(FilterTest, ArrayOverload) {
  StringBuilder s;
  ASSERT_OK(s.AppendValues({"a", "b", "c", "d"}));
  ASSERT_OK_AND_ASSIGN(auto strings, s.Finish());
  ASSERT_OK_AND_ASSIGN(auto out, compute::Filter(*strings, *mask_of({1, 0, -1, 1})));
  StringBuilder e;
  ASSERT_OK(e.AppendValues({"a", "d"}));
  EXPECT_TRUE(out->Equals(*e.Finish()));
}

TEST(TakeTest, GathersRowsWithNullIndicesAndRepeats) {
  auto batch = mixed_batch(120)->Slice(3, 100);
  // Each -1 becomes a null index. The others include a repeat, a consecutive stretch and both ends
  // of the slice: index 99 is row 102 of the full batch, which has more rows behind it.
  std::vector<int64_t> rows = {0, 99, -1, 5, 5, 17, 42, -1, 63, 1, 2, 3, 98, 11};
  Int32Builder idx;
  for (int64_t r : rows) ASSERT_OK(r < 0 ? idx.AppendNull() : idx.Append(int32_t(r)));
  ASSERT_OK_AND_ASSIGN(auto indices, idx.Finish());
  ASSERT_OK_AND_ASSIGN(auto out, compute::Take(*batch, *indices));
  expect_rows(*out, *batch, rows);
  // Indices sliced at an odd offset.
  ASSERT_OK_AND_ASSIGN(auto tail, compute::Take(*batch, *indices->Slice(3)));
  expect_rows(*tail, *batch, std::vector<int64_t>(rows.begin() + 3, rows.end()));
  ASSERT_OK_AND_ASSIGN(auto none, compute::Take(*batch, *indices->Slice(0, 0)));
  EXPECT_EQ(none->num_rows(), 0);
  ASSERT_OK(none->ValidateFull());
}

TEST(TakeTest, BoundsAreChecked) {
  auto batch = mixed_batch(10);
  Int32Builder idx;
  ASSERT_OK(idx.AppendValues({1, 10}));
  ASSERT_OK_AND_ASSIGN(auto over, idx.Finish());
  EXPECT_EQ(compute::Take(*batch, *over).status().ToString(), "Index error: Index 10 out of bounds");
  // The builder is used again after Finish, which leaves it empty. Were 1 and 10 still in it, the
  // error would name 10 and not -1.
  ASSERT_OK(idx.AppendValues({-1}));
  ASSERT_OK_AND_ASSIGN(auto negative, idx.Finish());
  EXPECT_EQ(compute::Take(*batch, *negative).status().ToString(), "Index error: Index -1 out of bounds");
  // A null index is not checked: its value is meaningless.
  ASSERT_OK(idx.AppendValues({7, 1000}, {true, false}));
  ASSERT_OK_AND_ASSIGN(auto masked, idx.Finish());
  ASSERT_OK_AND_ASSIGN(auto out, compute::Take(*batch, *masked));
  EXPECT_TRUE(out->column(1)->IsNull(1));
  Int64Builder wide;
  ASSERT_OK(wide.Append(0));
  EXPECT_TRUE(compute::Take(*batch, **wide.Finish()).status().IsTypeError());
}

// Each result row is its source array's row, whatever the column type and
// the arrays' offsets and nulls, rows scattered or runs of consecutive rows
// (copied as blocks); a type it does not gather is refused.
TEST(TakeFromTest, GathersRowsAcrossArraysOfOneType) {
  const auto first = mixed_batch(40)->Slice(5, 30);
  const auto second = mixed_batch(50);
  const auto span = [](int32_t begin, int32_t end) {
    std::vector<int32_t> rows;
    for (int32_t r = begin; r < end; ++r) rows.push_back(r);
    return rows;
  };
  const auto join = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    // from[i] selects the source array and rows[i] the row within it, so both vectors need the
    // same length. Rows count from the start of a slice: source 0 with row 29 is the last row of
    // first, row 34 of the batch it was cut from.
    std::vector<int32_t> from, rows;
  } cases[] = {
      {"scattered", {1, 0, 0, 1, 1, 0, 1, 0}, {49, 0, 29, 3, 3, 17, 12, 8}},
      // Every row of each source, as the parts behind one key are.
      {"every row of each", join(std::vector<int32_t>(30, 0), std::vector<int32_t>(50, 1)), join(span(0, 30), span(0, 50))},
      // Runs off a byte's bits in source and result, one of one row, and one that jumps back.
      {"consecutive runs", join(join(std::vector<int32_t>(11, 1), std::vector<int32_t>(9, 0)), {1, 0, 0, 0}),
       join(join(span(3, 14), span(9, 18)), {20, 8, 9, 1})},
  };
  // Stops before column 5, the lists, which are refused further down. In the last case the run of
  // nine rows starts at result row 11 and at row 14 of the batch under the slice, bits 3 and 6 of
  // their bytes, so boolean and validity bits must be shifted as they are copied.
  for (const auto& [what, from, rows] : cases) for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(std::string(what) + ": " + first->schema()->field(c)->name());
    const std::vector<const Array*> values = {first->column(c).get(), second->column(c).get()};
    ASSERT_OK_AND_ASSIGN(auto out, compute::TakeFrom(values, from.data(), rows.data(), int64_t(rows.size())));
    ASSERT_OK(out->ValidateFull());
    ASSERT_EQ(out->length(), int64_t(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
      const Array& source = *values[size_t(from[i])];
      EXPECT_EQ(out->IsNull(int64_t(i)), source.IsNull(rows[i])) << i;
      EXPECT_TRUE(ArrayRangeEquals(*out->data(), *source.data(), int64_t(i), rows[i], 1))
          << i << ": " << out->Slice(int64_t(i), 1)->ToString() << " vs " << source.Slice(rows[i], 1)->ToString();
    }
  }
  const std::vector<const Array*> lists = {first->column(5).get()};
  const int32_t zero = 0;
  EXPECT_TRUE(compute::TakeFrom(lists, &zero, &zero, 1).status().IsNotImplemented());
}

// Every part holds exactly its rows in input order, whatever the column
// type, nulls and input offset; rows sent nowhere are left out.
TEST(PartitionTest, EachPartHoldsItsRowsInOrder) {
  auto batch = mixed_batch(260)->Slice(3, 250);
  std::mt19937 random(7);
  std::vector<int32_t> targets(static_cast<size_t>(batch->num_rows()));
  for (auto& t : targets) t = int32_t(random() % 6) - 1;  // -1 and 4 are outside the four parts
  ASSERT_OK_AND_ASSIGN(auto parts, compute::Partition(batch, targets.data(), 4));
  ASSERT_EQ(parts.size(), 4u);
  for (int32_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    std::vector<int64_t> rows;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i] == j) rows.push_back(int64_t(i));
    }
    // A part without rows is a null pointer, so this check has to come before the dereference.
    ASSERT_NE(parts[size_t(j)], nullptr);
    expect_rows(*parts[size_t(j)], *batch, rows);
  }

  // A part without rows is null; one that takes every row is the input.
  std::vector<int32_t> all_to_two(targets.size(), 2);
  ASSERT_OK_AND_ASSIGN(auto whole, compute::Partition(batch, all_to_two.data(), 3));
  EXPECT_EQ(whole[0], nullptr);
  EXPECT_EQ(whole[1], nullptr);
  EXPECT_EQ(whole[2], batch);
  // With zero parts, target 2 is out of range, which leaves the rows out and is no error. A
  // negative part count is one.
  ASSERT_OK_AND_ASSIGN(auto none, compute::Partition(batch, all_to_two.data(), 0));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(compute::Partition(batch, all_to_two.data(), -1).ok());
}

// Columns of scattered types cost one allocation per part with rows, and
// no more: their buffers are slices of it.
TEST(PartitionTest, OneAllocationPerPart) {
  // Four of the six columns are used, without int32 and list. Together they need validity bits,
  // boolean bits, offsets, string bytes and fixed-width values, so one buffer allocated on its own
  // would push the count above three.
  auto full = mixed_batch(100);
  auto batch = RecordBatch::Make(
      schema({full->schema()->field(0), full->schema()->field(2), full->schema()->field(3), full->schema()->field(4)}),
      100, {full->column(0), full->column(2), full->column(3), full->column(4)});
  std::vector<int32_t> targets(100);
  for (size_t i = 0; i < targets.size(); ++i) targets[i] = int32_t(i % 3);
  CountingPool pool;
  ASSERT_OK_AND_ASSIGN(auto parts, compute::Partition(batch, targets.data(), 3, &pool));
  EXPECT_EQ(pool.calls(), 3);
  for (int32_t j = 0; j < 3; ++j) {
    std::vector<int64_t> rows;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i] == j) rows.push_back(int64_t(i));
    }
    expect_rows(*parts[size_t(j)], *batch, rows);
  }
}

TEST(CastTest, WidensIntegersOfOneSignedness) {
  Int8Builder i8;
  ASSERT_OK(i8.AppendValues({-128, 0, 1, 127, 5, -3, 9, 10, 11, 12}, {true, false, true, true, true, true, true, false, true, true}));
  ASSERT_OK_AND_ASSIGN(auto small, i8.Finish());
  for (auto target : {int16(), int32(), int64()}) {
    // Nulls sit at positions 1 and 7, so the three offsets see two, one and no nulls. Offset 8
    // leaves the last two values.
    for (int64_t off : {0, 3, 8}) {
      auto input = small->Slice(off);
      ASSERT_OK_AND_ASSIGN(auto out, compute::Cast(*input, target));
      ASSERT_TRUE(out->type()->Equals(*target));
      ASSERT_OK(out->ValidateFull());
      ASSERT_EQ(out->null_count(), input->null_count());
      ASSERT_OK_AND_ASSIGN(auto back_to_64, compute::Cast(*out, int64()));
      auto typed = std::static_pointer_cast<Int64Array>(back_to_64);
      auto src = std::static_pointer_cast<Int8Array>(input);
      for (int64_t i = 0; i < input->length(); ++i) {
        ASSERT_EQ(out->IsNull(i), input->IsNull(i));
        if (!input->IsNull(i)) {
          ASSERT_EQ(typed->Value(i), src->Value(i));
        }
      }
    }
  }
  UInt32Builder u32;
  ASSERT_OK(u32.AppendValues({0xFFFFFFFFu, 7}));
  ASSERT_OK_AND_ASSIGN(auto unsigned_in, u32.Finish());
  // The top bit of the input is set, which tells zero extension from sign extension: the result
  // must be 4294967295, not 2^64 - 1.
  ASSERT_OK_AND_ASSIGN(auto u64, compute::Cast(*unsigned_in, uint64()));
  EXPECT_EQ(std::static_pointer_cast<UInt64Array>(u64)->Value(0), 0xFFFFFFFFull);

  ASSERT_OK_AND_ASSIGN(auto same, compute::Cast(*small, int8()));
  EXPECT_EQ(same->data(), small->data());

  struct Refused {
    std::shared_ptr<Array> in;
    std::shared_ptr<DataType> to;
  };
  // These change signedness, go to floating point, narrow or go to text. uint32 to int64 is
  // refused although int64 could hold the values, since signedness has to stay the same. CanCast
  // must agree with Cast on each pair.
  for (const auto& r : std::vector<Refused>{{small, uint16()}, {small, float64()},
                                            {unsigned_in, int64()}, {u64, uint32()},
                                            {small, utf8()}}) {
    Status st = compute::Cast(*r.in, r.to).status();
    EXPECT_TRUE(st.IsNotImplemented()) << st.ToString();
    EXPECT_FALSE(compute::CanCast(*r.in->type(), *r.to));
  }
  EXPECT_EQ(compute::Cast(*small, utf8()).status().ToString(),
            "NotImplemented: Unsupported cast from int8 to string");
}

}  // namespace
}  // namespace rivul::columnar
