/*
 * Tests two row operators: one adds an int64 __key that decides where a row is routed, the other
 * renames selected columns to sink columns by position. Most checks send the same data once as
 * columnar batches and once as rows and require the same result. Expected keys come from a
 * separate computation here, which starts from the key text and not from the operator's code.
 * Where columnar batches are enabled, the tests also check that the batch stays columnar, which
 * arrays and schemas are shared, and how empty batches and bad parameters are handled.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/key_group.h"
#include "runtime/sink_stage.h"
#include "sql/rows/row_key.h"
#include "sql_ops/basic/row_bind_columns.h"
#include "sql_ops/basic/row_compute_key.h"
#include "support/orders.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;

// The routing key of a key text, built here from its definition: the text's
// FNV-1a hash with its top byte set so that the key's own key group is the
// text's.
std::int64_t routed(std::string_view text) {
  const auto fnv = [](const unsigned char* bytes, std::size_t n) {
    std::uint64_t h = sql::kFnvOffsetBasis;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * sql::kFnvPrime;
    return h;
  };
  const std::uint64_t h = fnv(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The top byte whose key hashes (its 8 bytes, least significant first) to
  // exactly the text's group.
  for (unsigned top = 0; top < 256; ++top) {
    // Keeps the low 56 bits of the hash and tries each value for the top byte. That byte is hashed
    // last, and the last FNV step xors it in and multiplies by an odd prime, so the 256 candidates
    // give 256 different low bytes and exactly one fits.
    const std::uint64_t bits = (h & 0x00FFFFFFFFFFFFFFull) | (std::uint64_t(top) << 56);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    // The text's group is the low seven bits of its hash, 0 to 127. Comparing the key's whole low
    // byte with it also demands that bit 7 is clear: a text hash ending in 0xE5 needs a key hash
    // ending in 0x65.
    if ((fnv(bytes, 8) & 0xFF) == (h & 0x7F)) return static_cast<std::int64_t>(bits);
  }
  ADD_FAILURE() << "no top byte puts the key in its text's group";
  return 0;
}

// Millisecond timestamps, as a TIMESTAMP(3) column holds them.
std::shared_ptr<columnar::Array> millis(std::initializer_list<std::optional<std::int64_t>> v) {
  columnar::TimestampBuilder builder(columnar::timestamp(columnar::TimeUnit::MILLI), columnar::default_memory_pool());
  for (const auto& x : v) {
    if (x) {
      EXPECT_TRUE(builder.Append(*x).ok());
    } else {
      EXPECT_TRUE(builder.AppendNull().ok());
    }
  }
  std::shared_ptr<columnar::Array> out;
  EXPECT_TRUE(builder.Finish(&out).ok());
  return out;
}

// An empty form leaves key_text out, so those cases test the default, which must give the joined
// text.
RowOp compute_key(const std::string& columns, const std::string& form = "") {
  if (form.empty()) return make_row_compute_key(params({{"columns", columns}}));
  return make_row_compute_key(params({{"columns", columns}, {"key_text", form}}));
}

std::vector<std::int64_t> keys(const Records<sql::Row>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.value.find("__key")->second.get<std::int64_t>());
  return out;
}

// A row reaches the subtask that owns the key group its consumer stores its
// state under: the routing key is made from the very key text the keyed
// operators write (joined, or as a JSON array for set operations and
// semi-joins).
TEST(RowComputeKey, KeysFallInTheKeyGroupOfTheConsumersKeyText) {
  struct Case {
    std::string columns;
    std::string form;
    sql::Row row;
    std::string text;
  };
  // The joined form writes cells as JSON with byte 0x1F between them. A null or absent cell writes
  // nothing while an empty string writes two quotes, so their keys differ. The empty name in a,,b
  // is skipped, which leaves two absent cells and one separator. The array form spells null out.
  // Literals are split after \x1F because a hex digit right behind it would be read as part of the
  // escape.
  const Case cases[] = {
      {"a,b", "", row_of({{"a", "x"}, {"b", 7}}), "\"x\"\x1F" "7"},
      {"b,a", "joined", row_of({{"a", "x"}, {"b", 7}}), "7\x1F\"x\""},
      {"a,,b", "", row_of({{"z", 1}}), "\x1F"},
      {"a", "", row_of({{"a", nullptr}}), ""},
      {"a", "", row_of({{"a", ""}}), "\"\""},
      {"a", "", row_of({{"a", 3}}), "3"},
      {"a", "", row_of({{"a", 3.7}}), "3.7"},
      {"a", "", row_of({{"a", true}}), "true"},
      {"a", "", row_of({{"a", kBig}}), "9007199254740993"},
      {"a,a", "", row_of({{"a", 1}, {"__key", "old"}}), "1\x1F" "1"},
      {"a,b", "array", row_of({{"a", "x"}, {"b", 7}}), "[\"x\",7]"},
      {"a,b", "array", row_of({{"a", nullptr}}), "[null,null]"},
  };
  for (const auto& c : cases) {
    Batch<sql::Row> batch;
    batch.records.push_back(Record<sql::Row>{c.row, 9, 3});
    const auto run = run_rows({StreamElement<sql::Row>::data(std::move(batch))}, {compute_key(c.columns, c.form)});
    const auto records = run.sink->records();
    ASSERT_EQ(records.size(), 1u);
    const std::vector<std::int64_t> got = keys(records);
    EXPECT_EQ(got, std::vector<std::int64_t>{routed(c.text)}) << c.columns << " " << text(c.row);
    // Uses the program's own key group functions, so the rule is checked apart from the arithmetic
    // repeated in routed().
    EXPECT_EQ(key_group_of_int64(got[0]), key_group_of(c.text)) << c.columns << " " << text(c.row);
    EXPECT_EQ(records[0].event_time, 9);
    // A row batch loses its source partition here, whereas a columnar batch keeps its partition
    // column, as the next test checks.
    EXPECT_FALSE(records[0].partition.has_value());
  }
}

// The columnar path makes keys without building rows, and must give the same numbers as the row
// path: equal cells that arrive in different batch forms have to reach the same key group.
TEST(RowComputeKey, ColumnarAndRowKeysAgree) {
  // Puts values side by side that are easily confused: 2^53 + 1 and 2^53, -0.0 and 0.0, an empty
  // string and a null, plus control and non-ASCII bytes. Event time is column 0, which makes
  // __source_partition column 6.
  const auto rb = typed_batch(int64s({1, 2, 3, 4}),
                              {{"i", int64s({kBig, kBigLess, std::nullopt, -5})},
                               {"d", doubles({-0.0, 0.0, 2.9, -2.5})},
                               {"s", strings({"x", "", std::nullopt, "\x01" "1.5"})},
                               {"a", amounts({150, 1, std::nullopt, -7})},
                               {"f", bools({true, false, std::nullopt, true})},
                               {"__source_partition", int32s({0, 1, 0, 1})},
                              {"q", int32s({-3, std::nullopt, 0, 2147483647})},
                              {"t", millis({-86400001, 0, std::nullopt, 1735689600000})},
                              {"e", strings({"quote\"d", "tab\t", "\xc3\xa9", "\x7f"})}});
  // Window bounds come in runs: a row whose cells and hash so far are its
  // predecessor's, next to one whose hash so far differs, of a null, and of
  // other lengths, past several lanes of rows.
  const auto runs = typed_batch(
      int64s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
      {{"i", int64s({7, 7, 7, 8, 8, -8, std::nullopt, std::nullopt, 8, 123456789012345, 123456789012345, 0, 0, 0, 5,
                     kBig, kBig, -1, -1})},
       {"s", strings({"x", "x", "y", "y", "y", "y", "y", "y", "y", "z", "z", "z", "", "", "", "x", "x", "x", "x"})},
       {"t", millis({1000, 1000, 1000, 1000, 3000, 3000, std::nullopt, 3000, 3000, 3000, 3000, 5000, 5000, 5000, 5000,
                     -7, -7, -7, 99})},
       {"q", int32s({1, 1, 1, std::nullopt, std::nullopt, 1, 1, 1, 22, 22, 22, 22, 333, 333, 333, 333, 333, -4, -4})}});
  // Texts of every length from 1 to 20 bytes, eight rows side by side
  // each of other lengths, the extremes included.
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  const auto widths = typed_batch(
      int64s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}),
      {{"w", int64s({kMin64, 7, -12, 345, -4567, 56789, -678901, 7890123, -89012345, 901234567, -1234567890,
                     12345678901, -123456789012, 1234567890123, -12345678901234, 123456789012345,
                     -1234567890123456, 12345678901234567, -123456789012345678, 1234567890123456789, kMax64})},
       {"n", int32s({kMin32, -1, 9, 10, 99, 100, -999, 2147483647, 0, 5, 5, 5, 5, -5, -5, 42, 43, 44, 45, 46, 47})}});
  const std::vector<const char*> all = {"i", "d", "s,a", "f,i,missing", "a,d,s,f,i", "q,t,s", "t,i", "e,s"};
  const std::vector<const char*> of_runs = {"i", "t", "q", "s,t", "t,i", "i,t,q", "q,s,i", "s,t,q"};
  const std::vector<const char*> of_widths = {"w", "n", "w,n", "n,w"};
  // Each batch also runs as a slice that starts past row 0. The slice of runs starts at row 5,
  // whose s and t equal those of row 4, so it begins inside a run and its first row has no
  // predecessor to take a hash from.
  const struct {
    std::shared_ptr<columnar::RecordBatch> batch;
    const std::vector<const char*>& columns;
    bool partitioned;  // its column 6 says where each row came from
  } batches[] = {{rb, all, true},           {rb->Slice(1, 3), all, true},
                 {runs, of_runs, false},     {runs->Slice(5, 13), of_runs, false},
                 {widths, of_widths, false}, {widths->Slice(3, 17), of_widths, false}};
  const bool columnar_on = rivul::detail::columnar_enabled();
  // A slice reads its own rows of each column, offsets and validity alike.
  for (const auto& [batch, column_lists, partitioned] : batches) {
    for (const char* form : {"joined", "array"}) {
      for (const char* columns : column_lists) {
        const auto by_columns = run_rows({columnar(batch)}, {compute_key(columns, form)});
        const auto by_rows = run_rows({row_form(batch)}, {compute_key(columns, form)});
        EXPECT_EQ(keys(by_columns.sink->records()), keys(by_rows.sink->records())) << columns << " " << form;
        if (columnar_on) {
          // No batch may be turned into rows on the way, or the comparison would test the row path
          // against itself. The ASSERT after it also guards the access to batches[0].arrow.
          EXPECT_EQ(by_columns.materialized, 0u);
          ASSERT_TRUE(all_batches_columnar(by_columns));
          const auto& out = *by_columns.sink->batches[0].arrow;
          EXPECT_EQ(out.schema()->field(out.num_columns() - 1)->ToString(), "__key: int64");
          if (partitioned) {
            // Compares shared pointers, so the output must hold the very same array and not an
            // equal copy.
            EXPECT_EQ(out.column(6), batch->column(6));  // the partition column stays
          }
        }
      }
    }
  }
  const auto t = keys(run_rows({columnar(rb)}, {compute_key("t,s")}).sink->records());
  // A timestamp keys as its plain millisecond number. Row 2 is null in both columns, which leaves
  // the separator alone.
  EXPECT_EQ(t[0], routed("-86400001\x1F\"x\""));
  EXPECT_EQ(t[2], routed("\x1F"));
  // 2^53 + 1 and 2^53 differ.
  const auto k = keys(run_rows({columnar(rb)}, {compute_key("i")}).sink->records());
  // A path that went through double would round the first value to the second and give equal keys.
  EXPECT_NE(k[0], k[1]);
  EXPECT_EQ(k[0], routed("9007199254740993"));
  // A decimal keys by value, as the operators' key texts have it.
  const auto a = keys(run_rows({columnar(rb)}, {compute_key("a")}).sink->records());
  EXPECT_EQ(a[0], routed("\"\\u0001" "1.5\""));

  // A `__key` column already there is replaced, and its field says int64.
  const auto keyed = typed_batch(int64s({1}), {{"__key", strings({"old"})}, {"a", int64s({4})}});
  const auto run = run_rows({columnar(keyed)}, {compute_key("a")});
  EXPECT_EQ(keys(run.sink->records()), std::vector<std::int64_t>{routed("4")});
  if (columnar_on) {
    // Field 1 is where the old string column stood: the new key takes its place instead of going
    // to the end.
    EXPECT_EQ(run.sink->batches[0].arrow->schema()->field(1)->ToString(), "__key: int64");
  }
}

// Batches of one schema go out under one schema object, which the exchange
// compares by pointer when it gathers their parts; a batch of another schema
// gets its own, and the one before comes back after it.
TEST(RowComputeKey, BatchesOfOneSchemaShareTheirOutputSchema) {
  if (!rivul::detail::columnar_enabled()) GTEST_SKIP() << "columnar batches are off";
  const auto plain = [](std::int64_t a) { return typed_batch(int64s({1}), {{"a", int64s({a})}}); };
  const auto keyed = typed_batch(int64s({1}), {{"__key", strings({"old"})}, {"a", int64s({6})}});
  const auto run = run_rows({columnar(plain(4)), columnar(plain(5)), columnar(keyed), columnar(plain(7))},
                            {compute_key("a")});
  EXPECT_EQ(keys(run.sink->records()), (std::vector<std::int64_t>{routed("4"), routed("5"), routed("6"), routed("7")}));
  ASSERT_TRUE(all_batches_columnar(run));
  ASSERT_EQ(run.sink->batches.size(), 4u);
  std::vector<std::shared_ptr<columnar::Schema>> schemas;
  for (const auto& b : run.sink->batches) schemas.push_back(b.arrow->schema());
  EXPECT_EQ(schemas[0], schemas[1]);
  EXPECT_NE(schemas[1], schemas[2]);
  const std::string plain_fields = schemas[0]->ToString();
  ASSERT_EQ(schemas[2]->num_fields(), 3);
  EXPECT_EQ(schemas[2]->field(1)->ToString(), "__key: int64");
  // Compared as text, so a new schema object with equal fields is enough here, unlike the pointer
  // check on the first two batches.
  EXPECT_EQ(schemas[3]->ToString(), plain_fields);
  EXPECT_EQ(schemas[3]->field(schemas[3]->num_fields() - 1)->ToString(), "__key: int64");
}

TEST(RowComputeKey, EmptyBatchesAndFactory) {
  auto empty = columnar::RecordBatch::MakeEmpty(orders()[0]->schema());
  // Empty batches, columnar or row, are dropped and not passed on.
  EXPECT_TRUE(run_rows({columnar(*empty), StreamElement<sql::Row>::data({})}, {compute_key("id")}).sink->batches.empty());
  EXPECT_NE(make_row_compute_key(params({{"columns", ""}, {"column", "id"}})), nullptr);
  // A list of commas has no names left once the empty ones are skipped, so it is refused like a
  // missing one.
  for (const auto& ctx : {params({}), params({{"columns", ""}, {"column", ""}}), params({{"columns", ",,"}})}) {
    try {
      (void)make_row_compute_key(ctx);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "row_compute_key: 'columns' (or 'column') param is required");
    }
  }
  try {
    (void)compute_key("id", "list");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "row_compute_key: 'key_text' must be 'joined' or 'array', not 'list'");
  }
}

RowOp bind(const std::string& select, const std::string& sink) {
  return make_row_bind_columns(params({{"select_columns", select}, {"sink_columns", sink}}));
}

TEST(RowBindColumns, BindsByPositionOnBothPaths) {
  struct Case {
    std::string select, sink;
    bool columnar;
  };
  // A repeated source, a repeated target and a source that is not there all stay columnar. The
  // cases with __row_kind or __source_partition as a target must take the row path.
  const Case cases[] = {
      {"id,name", "x,y", true},
      {"id,id", "x,y", true},
      {"id,name", "x,x", true},
      {"id,nope", "x,y", true},
      {"__row_kind,id", "kind,__row_kind", false},
      {"id,price", "__source_partition,p", false},
  };
  const bool columnar_on = rivul::detail::columnar_enabled();
  for (const auto& c : cases) {
    const auto by_columns = run_rows(all_columnar(orders()), {bind(c.select, c.sink)});
    const auto by_rows = run_rows(all_rows(orders()), {bind(c.select, c.sink)});
    EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records())) << c.select << " " << c.sink;
    if (columnar_on) {
      EXPECT_EQ(all_batches_columnar(by_columns), c.columnar) << c.select;
      if (c.columnar) {
        EXPECT_EQ(by_columns.materialized, 0u);
      }
    }
  }
  const auto rbs = orders();
  const auto run = run_rows(all_columnar(rbs), {bind("id,name", "x,y")});
  EXPECT_EQ(texts(run.sink->records())[0], R"(100 {"__row_kind":"insert","x":1,"y":"apple"})");
  if (columnar_on) {
    // The bound column is the input's own array under a new name, compared by pointer. Keeping rbs
    // lets both sides refer to the same batch.
    EXPECT_EQ(run.sink->batches[0].arrow->column(1), rbs[0]->column(1));
  }
}

TEST(RowBindColumns, RowsPartitionsAndDuplicates) {
  Batch<sql::Row> rows;
  // Neither c nor __key is selected, so both go; __row_kind passes through unselected, as do the
  // record's event time and partition.
  rows.records.push_back(Record<sql::Row>{
      row_of({{"a", 1}, {"b", "s"}, {"c", true}, {"__key", 5}, {"__row_kind", "update_after"}}), 7, 2});
  // With b absent, y is left out of the output instead of being set to null. The dash in the
  // expected text stands for no event time.
  rows.records.push_back(Record<sql::Row>{row_of({{"a", 2}}), std::nullopt, std::nullopt});
  const auto run = run_rows({StreamElement<sql::Row>::data(std::move(rows)), StreamElement<sql::Row>::data({})},
                            {bind("a,b", "x,y")});
  const auto records = run.sink->records();
  EXPECT_EQ(texts(records),
            (std::vector<std::string>{R"(7 {"__row_kind":"update_after","x":1,"y":"s"})", R"(- {"x":2})"}));
  EXPECT_EQ(records[0].partition, 2);
  EXPECT_EQ(run.sink->batches.size(), 2u);  // an empty row batch gives an empty batch

  // A bound `__row_kind` target gives way to the row's own kind.
  Batch<sql::Row> kinds;
  // This row's own kind, insert, beats the bound delete; the next row has none and takes the bound
  // value.
  kinds.records.push_back(record(row_of({{"a", "delete"}, {"__row_kind", "insert"}})));
  kinds.records.push_back(record(row_of({{"a", "delete"}})));
  EXPECT_EQ(texts(run_rows({StreamElement<sql::Row>::data(std::move(kinds))}, {bind("a", "__row_kind")}).sink->records()),
            (std::vector<std::string>{R"(- {"__row_kind":"insert"})", R"(- {"__row_kind":"delete"})"}));

  // The partition column stays in a columnar batch; two fields of one name
  // send the batch the row way.
  const auto partitioned = typed_batch(int64s({1}), {{"a", int64s({1})}, {"__source_partition", int32s({3})}});
  const auto twice = typed_batch(int64s({1}), {{"a", int64s({1})}, {"a", int64s({2})}});
  if (rivul::detail::columnar_enabled()) {
    const auto kept = run_rows({columnar(partitioned)}, {bind("a", "x")});
    EXPECT_EQ(kept.sink->batches[0].arrow->schema()->ToString(), "event_time: int64\nx: int64\n__source_partition: int32");
    EXPECT_FALSE(run_rows({columnar(twice)}, {bind("a", "x")}).sink->batches[0].is_columnar());
  }
  // Holds with columnar batches on or off: of the two fields named a, the later value, 2, wins.
  EXPECT_EQ(texts(run_rows({columnar(twice)}, {bind("a", "x")}).sink->records()),
            std::vector<std::string>{R"(1 {"x":2})"});
  auto empty = columnar::RecordBatch::MakeEmpty(partitioned->schema());
  // Unlike the empty row batch above, an empty columnar batch gives no output batch.
  EXPECT_TRUE(run_rows({columnar(*empty)}, {bind("a", "x")}).sink->batches.empty());
}

TEST(RowBindColumns, FactoryRefusals) {
  // Returns an empty string when the factory accepts the lists, which is what the last check
  // expects for one name on each side.
  const auto message = [](const std::string& select, const std::string& sink) -> std::string {
    try {
      (void)make_row_bind_columns(params({{"select_columns", select}, {"sink_columns", sink}}));
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message("a,b,c", "x,y"),
            "row_bind_columns: select_columns and sink_columns must be non-empty and the same length (got 3 and 2)");
  // An empty parameter counts as 0 names, not as one empty name.
  EXPECT_EQ(message("", "x,y"),
            "row_bind_columns: select_columns and sink_columns must be non-empty and the same length (got 0 and 2)");
  EXPECT_EQ(message("a", "x"), "");
}

}  // namespace
}  // namespace rivul::sql_ops
