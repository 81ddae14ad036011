// The top-N operators built by kind name as a worker builds them: their
// factories' refusals, the retractions they refuse at run time, the layouts
// of the per-key top-N giving one changelog, the global top-N spilling to
// disk, stored state they must refuse rather than drop, and stored
// partitions read back and written again in their stored bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/operator_registry.h"
#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "memory/memory_budget.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_key.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/topn/top_n_per_key_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/support/rows.h"
#include "support/operator_cases.h"
#include "support/orders.h"
#include "support/planted_state.h"
#include "support/row_graph.h"
#include "test_paths.h"

namespace rivul::sql_ops::topn_ops {
namespace {

using namespace sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using config::JsonValue;

// Installs the SQL kinds first, since the lookup goes through the process-wide registry, then asks
// the factory found for row in and row out to build the operator. An unknown kind throws here. A
// factory's refusal of its parameters passes through to the caller, which is what the factory test
// catches.
RowOp build(const std::string& kind, Params values, std::uint32_t parallelism = 1) {
  rivul::testing::install_sql_once();
  const auto factory = cluster::OperatorRegistry::default_instance().find_operator(kind, "row", "row");
  if (!factory) throw std::runtime_error("no operator kind " + kind);
  return std::static_pointer_cast<Operator<sql::Row, sql::Row>>(factory->build({std::move(values), 0, parallelism}));
}

// Stores as the in-memory backend does and differs only in claiming asynchronous reads. Operators
// choose their state layout by that answer, so this reaches the asynchronous layouts without a
// remote store.
class AsyncReadingBackend final : public InMemoryStateBackend {
 public:
  bool supports_async_get() const override { return true; }
};

// Each record as "<kind> <row>", the kind column taken out.
std::vector<std::string> changelog(const GraphRun<sql::Row>& run) {
  std::vector<std::string> out;
  for (const auto& record : run.sink->records()) {
    // Works on a copy because the sink's record is const and the kind column is erased once it has
    // been read. The kind then appears once in a line, at its front.
    sql::Row row = record.value;
    const std::string kind = sql::row_kind_of(row);
    row.erase(sql::kRowKindColumn);
    out.push_back(kind + " " + text(row));
  }
  return out;
}

// Keeps the batch boundaries that changelog() flattens away, so a test can check how the output
// was cut as well as what it says.
std::vector<std::size_t> batch_sizes(const GraphRun<sql::Row>& run) {
  std::vector<std::size_t> out;
  for (const auto& batch : run.sink->batches) out.push_back(batch.size());
  return out;
}

// Takes the rows by value and moves each into its record, so a caller that is done with its vector
// can move it in without copying rows.
StreamElement<sql::Row> batch_of(std::vector<sql::Row> rows) {
  Batch<sql::Row>::Rows records;
  for (auto& r : rows) records.push_back(record(std::move(r)));
  return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
}

// Each case builds an operator without running it. The accepted cases fix how lenient the parsing
// is: a count of ' 5x', '12abc' or ' 3x' passes, so leading space and trailing text are tolerated,
// while 'x5' or 'abc' gets the same text as a missing count. An offset that is not a number
// passes, but a negative one is refused. Sort columns of ',,' count as none.
TEST(TopNFactories, RefuseBadParametersWithTheirTexts) {
  const std::string count_n = "top_n_per_key_row: 'count' must be >= 1";
  const std::string arity_n = "top_n_per_key_row: 'sort_columns' must be non-empty and match 'sort_descending' arity";
  const std::string count_g = "top_n_row: 'count' is required and must be >= 0";
  const std::string arity_g = "top_n_row: 'sort_columns' and 'sort_descending' must be non-empty + same arity";
  const struct {
    const char* kind;
    Params params;
    std::uint32_t parallelism;
    // The whole message is compared, so rewording a factory's refusal means changing it here too.
    std::string error;  // empty: built
  } cases[] = {
      {"top_n_per_key_row", {{"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_n},
      {"top_n_per_key_row", {{"count", "0"}, {"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_n},
      {"top_n_per_key_row", {{"count", "-3"}, {"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_n},
      {"top_n_per_key_row", {{"count", "x5"}, {"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_n},
      // The count is checked first, then the arity, then the rank kind.
      {"top_n_per_key_row", {{"count", "0"}, {"rank_kind", "Rank"}}, 1, count_n},
      {"top_n_per_key_row", {{"count", "2"}, {"sort_columns", "v,w"}, {"sort_descending", "1"}}, 1, arity_n},
      {"top_n_per_key_row", {{"count", "2"}, {"rank_kind", "Rank"}}, 1, arity_n},
      {"top_n_per_key_row",
       {{"count", "2"}, {"sort_columns", "v"}, {"sort_descending", "0"}, {"rank_kind", "Rank"}},
       1,
       "top_n_per_key_row: unknown rank_kind 'Rank'"},
      {"top_n_per_key_row",
       {{"count", " 5x"}, {"partition_columns", "a,,b"}, {"sort_columns", "v"}, {"sort_descending", "TRUE"}},
       4,
       ""},
      {"top_n_row", {{"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_g},
      {"top_n_row", {{"count", "-1"}, {"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_g},
      {"top_n_row", {{"count", "abc"}, {"sort_columns", "v"}, {"sort_descending", "0"}}, 1, count_g},
      {"top_n_row", {{"count", "3"}, {"sort_columns", ",,"}, {"sort_descending", ""}}, 1, arity_g},
      {"top_n_row", {{"count", "3"}, {"sort_columns", "v,w"}, {"sort_descending", "1"}}, 1, arity_g},
      {"top_n_row",
       {{"count", "3"}, {"sort_columns", "v"}, {"sort_descending", "1"}, {"offset", "-2"}},
       1,
       "top_n_row: 'offset' must be >= 0"},
      {"top_n_row",
       {{"count", "3"}, {"sort_columns", "v"}, {"sort_descending", "1"}},
       2,
       "top_n_row: runs as one subtask; got parallelism 2"},
      {"top_n_row", {{"count", "12abc"}, {"sort_columns", "v"}, {"sort_descending", "1"}, {"offset", "x"}}, 1, ""},
      {"limit_row", {}, 1, "limit_row: 'count' param is required and must be >= 0"},
      {"limit_row", {{"count", "-1"}}, 1, "limit_row: 'count' param is required and must be >= 0"},
      {"limit_row", {{"count", "x"}}, 1, "limit_row: 'count' param is required and must be >= 0"},
      {"limit_row", {{"count", "3"}, {"offset", "-1"}}, 1, "limit_row: 'offset' must be >= 0"},
      {"limit_row", {{"count", "3"}}, 2, "limit_row: runs as one subtask; got parallelism 2"},
      {"limit_row", {{"count", " 3x"}, {"offset", "y"}}, 1, ""},
      {"distinct_row", {{"columns", ",a,,b,"}, {"state_ttl_ms", "x"}}, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " expecting " + (c.error.empty() ? "an operator" : c.error));
    const std::string error = rivul::testing::error_of([&] { (void)build(c.kind, c.params, c.parallelism); });
    // error_of gives '<no error>' when nothing was thrown, so the empty text of an accepted case
    // is translated to that before comparing.
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
  }
}

// The update_after row in the first batch must pass: the expected error names the kind of the
// retraction in the second batch, so a refusal of update_after would give a different text.
// Exactly one error is expected for the run.
TEST(TopNInsertOnly, ARetractionReachingTopNLimitOrDistinctFailsTheStage) {
  const std::pair<const char*, Params> kinds[] = {
      {"top_n_per_key_row", {{"count", "2"}, {"sort_columns", "v"}, {"sort_descending", "0"}}},
      {"top_n_row", {{"count", "2"}, {"sort_columns", "v"}, {"sort_descending", "0"}}},
      {"limit_row", {{"count", "5"}}},
      {"distinct_row", {{"columns", "v"}}},
  };
  for (const auto& [kind, values] : kinds) {
    for (const char* row_kind : {"delete", "update_before"}) {
      SCOPED_TRACE(std::string(kind) + " given a " + row_kind + " row");
      sql::Row retraction = row_of({{"v", 2}});
      // The kind travels as a column of the row itself, so a plain row is turned into a retraction
      // by setting that column before it is batched.
      sql::set_row_kind(retraction, row_kind);
      sql::Row update = row_of({{"v", 3}});
      sql::set_row_kind(update, "update_after");
      const auto run = run_rows({batch_of({row_of({{"v", 1}}), update}), batch_of({retraction})}, {build(kind, values)},
                                [](JobConfig& c, const auto&) { c.state_backend = std::make_shared<InMemoryStateBackend>(); });
      ASSERT_EQ(run.errors.size(), 1u);
      EXPECT_EQ(run.errors[0].second,
                std::string(kind) + ": received a '" + row_kind + "' row; this operator takes insert-only input");
    }
  }
}

// A per-key top-N fed record batches, through its columnar path or as their
// rows; its changelog as "<kind> <row>".
struct PerKeyFeed {
  // Over `context` when given (its state then restored at open), else a context of its own.
  explicit PerKeyFeed(Params params, RuntimeContext* context = nullptr)
      : op(build("top_n_per_key_row", std::move(params))) {
    // The context must be set before open(), because open() is where stored state is read. The
    // pointer refers either to the caller's context, which has to outlive this object, or to the
    // ctx member.
    op->set_context(context != nullptr ? context : &ctx);
    op->open();
  }
  // Gives the same rows by either path, so a test can mix the two on one operator. An ASSERT that
  // fails here only returns from feed(), so the calling test goes on to its own checks.
  void feed(std::shared_ptr<columnar::RecordBatch> rb, bool as_batch) {
    if (as_batch) {
      // The row count is read before rb is moved into the batch. The materialize function lets the
      // batch produce rows from its columns should someone ask for them. A true return from
      // process_columnar is required, so a batch the columnar path declines fails the test.
      const auto n = static_cast<std::uint64_t>(rb->num_rows());
      ASSERT_TRUE(op->process_columnar(
          StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rb), n, sql::row_materialize_fn())), out));
    } else {
      auto rows = sql::rows_from_record_batch(*rb);
      ASSERT_TRUE(rows.has_value());
      op->process(StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(*rows))), out);
    }
  }

  // Declared before op so that it is built first and destroyed last: the operator holds a pointer
  // to it when the caller passes no context.
  RuntimeContext ctx;
  RowOp op;
  std::vector<std::string> seen;
  // The emitter captures this, so a PerKeyFeed must stay where it was built; a copy or a move
  // would leave the lambda writing to the old object. Unlike changelog(), the row text keeps its
  // __row_kind column, which is why the expected lines below name the kind twice.
  Emitter<sql::Row> out{[this](StreamElement<sql::Row> e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) seen.push_back(sql::row_kind_of(r.value) + " " + text(r.value));
    }
    return true;
  }};
};

// A record batch's rows are keyed from its columns, rows from their cells:
// the two keys of one partition must meet, or the second row would rank in a
// partition of its own. With the batch first and with the rows first.
TEST(TopNPerKeyKeys, ARecordBatchAndRowsOfOnePartitionRankTogether) {
  using sql::testing::int64s;
  struct Case {
    const char* name;
    const char* partition;
    // A function rather than an array, so that each batch gets key cells built afresh for it.
    std::function<std::shared_ptr<columnar::Array>()> keys;
  };
  const Case cases[] = {
      {"an integer", "k", [] { return int64s({7}); }},
      {"an integer named twice", "k,v,k", [] { return int64s({7}); }},
      {"a column the rows lack", "k,absent", [] { return int64s({7}); }},
      {"a null", "k", [] { return int64s({std::nullopt}); }},
      {"a decimal, packed from its value", "k", [] { return amounts({125}); }},
  };
  for (const Case& c : cases) {
    for (const bool batch_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (batch_first ? ", the batch first" : ", the rows first"));
      // One row is kept and n sorts descending, so the second row, n 2, must push out the first, n
      // 1. That gives three lines: insert 1, delete 1, insert 2. Had the two paths made different
      // keys, each row would lead its own partition and only two inserts would come out.
      PerKeyFeed top(
          {{"count", "1"}, {"partition_columns", c.partition}, {"sort_columns", "n"}, {"sort_descending", "1"}});
      const auto batch = [&](std::int64_t n) {
        return sql::testing::typed_batch(int64s({0}), {{"k", c.keys()}, {"v", int64s({1})}, {"n", int64s({n})}});
      };
      // The flag is negated for the second row, so the two rows always take different paths, in
      // either order.
      top.feed(batch(1), batch_first);
      top.feed(batch(2), !batch_first);
      const std::vector<std::string>& seen = top.seen;
      ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
      // Seven characters cover 'delete' and the space after it, so the kind is checked apart from
      // the row text, whose key cell differs from case to case.
      EXPECT_EQ(seen[1].substr(0, 7), "delete ");
      EXPECT_NE(seen[1].find("\"n\":1"), std::string::npos) << seen[1];
      EXPECT_NE(seen[2].find("\"n\":2"), std::string::npos) << seen[2];
    }
  }
}

// A held row leaves its routing key cell out when its key gives it back: a
// row leaving the top, and a row written by a checkpoint and read back, must
// carry the cell it came with, whether that is its key's routing key, another
// number or a null.
TEST(TopNPerKeyKeys, ARowLeavesWithTheRoutingKeyCellItCameWith) {
  using sql::testing::int64s;
  // The key text is the cells of k and j, 7 and 3, joined by the byte 0x1F. The literal is split
  // in two because a hex escape takes every hex digit after it: written as one, the 3 would become
  // part of the escape.
  const std::int64_t routing = sql::key_text_routing_key("7\x1F" "3");
  const Params values = {{"count", "1"}, {"partition_columns", "k,j"}, {"sort_columns", "n"}, {"sort_descending", "1"}};
  const auto batch = [](std::optional<std::int64_t> key, std::int64_t n) {
    return sql::testing::typed_batch(
        int64s({0}), {{"__key", int64s({key})}, {"j", int64s({3})}, {"k", int64s({7})}, {"n", int64s({n})}});
  };
  // The first value is the routing key the partition columns give, the case where the cell can be
  // left out and derived again. The second is off by one and the third is null; neither can be
  // derived from the key, so the row itself has to keep them.
  for (const std::optional<std::int64_t> key : {std::optional<std::int64_t>(routing), std::optional(routing + 1),
                                                std::optional<std::int64_t>()}) {
    const std::string cell = key ? std::to_string(*key) : "null";
    for (const bool batch_first : {true, false}) {
      SCOPED_TRACE(cell + (batch_first ? ", the batch first" : ", the rows first"));
      PerKeyFeed top(values);
      top.feed(batch(key, 1), batch_first);
      top.feed(batch(key, 2), !batch_first);
      ASSERT_EQ(top.seen.size(), 3u) << ::testing::PrintToString(top.seen);
      // The second row, n 2, displaces the first, so the delete is the line that shows a held row
      // rebuilt. Its __key cell must be the one fed in, a null included, and not one worked out
      // anew.
      EXPECT_EQ(top.seen[1], "delete {\"__key\":" + cell + R"(,"__row_kind":"delete","j":3,"k":7,"n":1})");
    }
    SCOPED_TRACE(cell + ", across a checkpoint");
    InMemoryStateBackend backend;
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(3);
    // Both operators share this context and its backend, under one operator id. The second can
    // therefore know of the first row only through what snapshot_timers() wrote to the backend.
    PerKeyFeed first(values, &ctx);
    first.feed(batch(key, 1), true);
    first.op->snapshot_timers(backend, ctx.operator_id, "");
    std::vector<std::string> stored;
    KeyedState<std::string, std::string>(backend, ctx.operator_id, "topn", string_codec(), string_codec())
        .scan([&](const std::string&, const std::string& bytes) { stored.push_back(bytes); });
    ASSERT_EQ(stored.size(), 1u);
    // The stored text must hold the __key cell in full, even where the operator leaves it out in
    // memory, and carries no __row_kind.
    EXPECT_NE(stored[0].find("{\"__key\":" + cell + R"(,"j":3,"k":7,"n":1})"), std::string::npos);
    PerKeyFeed restored(values, &ctx);
    restored.feed(batch(key, 2), true);
    // Two lines and not three: the restored operator never saw the first row arrive, so its output
    // starts with the delete of the row it read back.
    ASSERT_EQ(restored.seen.size(), 2u) << ::testing::PrintToString(restored.seen);
    EXPECT_EQ(restored.seen[0], "delete {\"__key\":" + cell + R"(,"__row_kind":"delete","j":3,"k":7,"n":1})");
  }
}

// A row that misses a full partition is told from the batch's cells and not
// ranked: a batch must give the changelog its rows give, for rows below the
// last, tying it (the newest of equals ranks first), beating it, with a null
// sort cell, and in a partition that is not full.
TEST(TopNPerKeyKeys, ABatchGivesTheChangelogOfItsRows) {
  using sql::testing::int64s;
  // The first call sets up partition 1 with (p, t) of (5, 1) and (3, 2); p sorts descending, then
  // t ascending. With count 2 that fills it, and the second call then brings p 2, which misses,
  // (3, 2), which ties the last, and (3, 1), which beats it on t. The row with k 2 opens a
  // partition of its own, a null p follows, then 9 ranks above 5, and 1 misses.
  const auto run = [](bool as_batches, const char* count) {
    PerKeyFeed top({{"count", count}, {"partition_columns", "k"}, {"sort_columns", "p,t"}, {"sort_descending", "1,0"}});
    top.feed(sql::testing::typed_batch(int64s({0, 0}),
                                       {{"k", int64s({1, 1})}, {"p", int64s({5, 3})}, {"t", int64s({1, 2})}}),
             as_batches);
    top.feed(sql::testing::typed_batch(int64s({0, 0, 0, 0, 0, 0, 0}),
                                       {{"k", int64s({1, 1, 1, 2, 1, 1, 1})},
                                        {"p", int64s({2, 3, 3, 4, std::nullopt, 9, 1})},
                                        {"t", int64s({3, 2, 1, 1, 5, 4, 6})}}),
             as_batches);
    return top.seen;
  };
  // With count 1 the partition is full after a single row, so p 3 already misses in the first
  // call. With count 2 the same rows reach the tie and the gain on t.
  for (const char* count : {"1", "2"}) {
    SCOPED_TRACE(std::string("count ") + count);
    const std::vector<std::string> rows = run(false, count);
    // Keeps the comparison below from passing on two empty changelogs.
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(run(true, count), rows);
  }
}

// A "topn" value of one partition holding the given row texts.
std::string stored_partition(const std::vector<std::string>& rows) {
  // The form is a little-endian u32 row count, then for each row a u32 length and its text. One
  // row '{}' gives ten bytes: 01 00 00 00, 02 00 00 00, then the two characters. Lengths count
  // bytes, not characters. The texts are not checked, so a test can also plant rows that must not
  // decode.
  Bytes out;
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(rows.size()));
  for (const std::string& row : rows) {
    rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(row.size()));
    for (char c : row) out.push_back(static_cast<std::byte>(c));
  }
  return std::string(rivul::detail::as_chars(out));
}

// 400 rows over 17 partitions, with repeated values.
std::vector<sql::Row> keyed_rows() {
  std::vector<sql::Row> rows;
  for (std::int64_t i = 0; i < 400; ++i) {
    // Seventeen partitions get 23 or 24 rows each, well over the three kept, so rows keep being
    // displaced. The multiplier scatters v over 0 to 100 instead of letting it rise with id; ids 0
    // and 101 both get v 0.
    rows.push_back(row_of({{"id", i}, {"k", i % 17}, {"v", (i * 7919) % 101}}));
  }
  return rows;
}

// For each rank kind the first layout, plain memory, sets the changelog the other three must match
// line for line. A layout is chosen only through the budget, the spill directory and the backend's
// answer on asynchronous reads, the same operator being built each time.
TEST(TopNPerKeyLayouts, InMemoryInAWorkingSetSpilledOrNotAndAsEntriesGiveOneChangelog) {
  rivul::testing::TempDir dir;
  for (const char* rank : {"row_number", "rank", "dense_rank"}) {
    SCOPED_TRACE(rank);
    const Params values = {{"count", "3"},      {"partition_columns", "k"}, {"sort_columns", "v"},
                           {"sort_descending", "1"}, {"rank_kind", rank}};
    struct Layout {
      const char* name;
      std::uint64_t budget;  // 0: none
      bool spill_dir;
      bool async_reads;
    };
    const Layout layouts[] = {
        {"in memory", 0, false, false},
        {"a working set within its budget", 1 << 20, false, false},
        {"a working set spilled on an asynchronous backend", 1024, true, true},
        {"entry partitions", 1024, true, false},
    };
    // Declared inside the loop over rank kinds, so each kind starts with no expectation and takes
    // its own from the in-memory run.
    std::vector<std::string> expected;
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(layout.name);
      rivul::testing::ScopedEnv spill("RIVUL_SQL_SPILL_DIR",
                                      layout.spill_dir ? std::optional<std::string>(dir.path().string()) : std::nullopt);
      std::shared_ptr<StateBackend> backend = layout.async_reads ? std::make_shared<AsyncReadingBackend>()
                                                                 : std::make_shared<InMemoryStateBackend>();
      const auto run = run_rows({batch_of(keyed_rows())}, {build("top_n_per_key_row", values)},
                                [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                                  config.state_backend = backend;
                                  // The limit is set by operator id, and ids exist only once the
                                  // graph is built, which is why it is set in this callback and
                                  // not beforehand.
                                  if (layout.budget > 0) config.operator_memory_limits[ids.at(0)] = layout.budget;
                                });
      ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
      const std::vector<std::string> lines = changelog(run);
      if (expected.empty()) {
        expected = lines;
        // More than 64 changes are needed for the entry layout to send more than one batch; with
        // fewer, the check of batch sizes below would show nothing about the cut at 64.
        ASSERT_GT(expected.size(), 64u);
      }
      EXPECT_EQ(lines, expected);
      // The changes of one input batch go out at its end, in the entry layout every 64.
      const std::vector<std::size_t> sizes = batch_sizes(run);
      if (std::string(layout.name) == "entry partitions") {
        // Rounds up: 130 changes, for example, would be (130 + 63) / 64 = 3 batches, of 64, 64 and
        // 2. The last batch is left out of the check after this one because it holds whatever
        // remains.
        ASSERT_EQ(sizes.size(), (lines.size() + 63) / 64);
        EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end() - 1, [](std::size_t n) { return n == 64; }));
      } else {
        EXPECT_EQ(sizes, std::vector<std::size_t>{lines.size()});
      }
    }
    // That budget does not hold the partitions: without a spill directory the refusal fails the stage.
    rivul::testing::ScopedEnv no_spill("RIVUL_SQL_SPILL_DIR", std::nullopt);
    const auto refused = run_rows({batch_of(keyed_rows())}, {build("top_n_per_key_row", values)},
                                  [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                                    config.state_backend = std::make_shared<AsyncReadingBackend>();
                                    config.operator_memory_limits[ids.at(0)] = 1024;
                                  });
    ASSERT_EQ(refused.errors.size(), 1u);
    // rfind with position 0 tests only whether the text starts with the code, so the rest of the
    // message may change freely.
    EXPECT_EQ(refused.errors[0].second.rfind("MEMORY_LIMIT_EXCEEDED", 0), 0u) << refused.errors[0].second;
  }
  // Checked once after all the runs: each operator that spilled must have removed its files by the
  // time its run was over.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a spill store was left behind";
}

// 6000 rows whose values repeat, in batches of 500.
// 6000 rows in batches of 500, unique by id; `cell(i)` gives row i's v, or
// none to leave the column out.
std::vector<StreamElement<sql::Row>> global_input(const std::function<std::optional<JsonValue>(std::int64_t)>& cell) {
  // The padding of 40 characters gives each row some weight, so that a small budget is soon
  // exceeded. The id makes rows unique and serves as the last sort column, so rows with equal v
  // still have one defined order.
  std::vector<StreamElement<sql::Row>> out;
  std::vector<sql::Row> rows;
  for (std::int64_t i = 0; i < 6000; ++i) {
    sql::Row row = row_of({{"id", i}, {"pad", std::string(40, 'x')}});
    // An empty optional leaves the column out altogether, which is a different input from a cell
    // that holds null.
    if (auto v = cell(i)) row["v"] = std::move(*v);
    rows.push_back(std::move(row));
    if (rows.size() == 500) {
      out.push_back(batch_of(std::move(rows)));
      // A moved-from vector is valid but its contents are unspecified, so it is cleared before it
      // is filled again. Only full batches are sent: 6000 is a multiple of 500, and with another
      // total the last rows would be lost.
      rows.clear();
    }
  }
  return out;
}

// Values run from 0 to 2002 and repeat every 2003 rows: ids 0, 2003 and 4006 all get 0. Ties are
// thus spread over distant batches, and the id has to settle them.
std::optional<JsonValue> integer_cell(std::int64_t i) { return JsonValue((i * 7919) % 2003); }

// Every kind a sort cell can hold, whose byte form on disk must bring back
// the same order: missing, null, booleans, integers and doubles that tie,
// NaN, strings, decimals and arrays.
std::optional<JsonValue> mixed_cell(std::int64_t i) {
  // The last digit of i picks the kind and n repeats every 211 rows, so kinds meet on equal
  // numbers. Rows 3 and 214 both have n 125, one as an integer and the other as a double.
  const std::int64_t n = (i * 7919) % 211;
  switch (i % 10) {
    case 0: return std::nullopt;
    case 1: return JsonValue(nullptr);
    case 2: return JsonValue(n % 2 == 0);
    case 3: return JsonValue(n);
    case 4: return JsonValue(static_cast<double>(n));
    case 5: return JsonValue(n + 0.25);
    case 6: return JsonValue(std::numeric_limits<double>::quiet_NaN());
    case 7: return JsonValue("s" + std::to_string(n));
    case 8: return dec(std::to_string(n) + ".5");
    default: return JsonValue(JsonValue::Array{JsonValue(n), JsonValue("a")});
  }
}

TEST(TopNRowSpill, ABudgetTooSmallForTheCandidatesMovesThemToDiskWithTheSameResult) {
  rivul::testing::TempDir dir;
  for (const auto& [input_name, cell] : {std::pair{"integers", &integer_cell}, std::pair{"every kind", &mixed_cell}}) {
    // Runs of about 150 rows, merged eight at a time: 2200 kept rows never
    // fill a merged run, 350 do, and then bound what still enters.
    for (const auto& [count, offset] : {std::pair{"1500", "700"}, std::pair{"300", "50"}}) {
      SCOPED_TRACE(std::string(input_name) + ": LIMIT " + count + " OFFSET " + offset);
      const auto input = global_input(cell);
      const Params values = {
          {"count", count}, {"offset", offset}, {"sort_columns", "v,id"}, {"sort_descending", "1,0"}};
      // 64 KiB is far less than the kept rows need. The same limit serves both runs below, so the
      // spill directory alone decides between spilling and refusal.
      const auto limited = [](JobConfig& config, const std::vector<OperatorId>& ids) {
        config.operator_memory_limits[ids.at(0)] = 64 * 1024;
      };
      const auto in_memory = run_rows(input, {build("top_n_row", values)});
      ASSERT_TRUE(in_memory.errors.empty()) << in_memory.errors.front().second;
      // The input has 6000 rows and at most 2200 are needed for count and offset together, so the
      // result must be exactly count rows long.
      ASSERT_EQ(in_memory.sink->records().size(), std::stoul(count));
      {
        // The inner block ends this setting before the next one clears the variable for the
        // refused run.
        rivul::testing::ScopedEnv spill("RIVUL_SQL_SPILL_DIR", dir.path().string());
        const auto spilled = run_rows(input, {build("top_n_row", values)}, limited);
        ASSERT_TRUE(spilled.errors.empty()) << spilled.errors.front().second;
        // The texts are compared in order, so a merge that brought the right rows in the wrong
        // order fails too.
        EXPECT_EQ(texts(spilled.sink->records()), texts(in_memory.sink->records()));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the spill store was left behind";
      }
      rivul::testing::ScopedEnv no_spill("RIVUL_SQL_SPILL_DIR", std::nullopt);
      const auto refused = run_rows(input, {build("top_n_row", values)}, limited);
      ASSERT_EQ(refused.errors.size(), 1u);
      EXPECT_EQ(refused.errors[0].second.rfind("MEMORY_LIMIT_EXCEEDED", 0), 0u) << refused.errors[0].second;
    }
  }
}

// Each case plants state, then runs with no input at all, so an error can only come from opening
// the operator. The full text is compared, which fixes the slot and key that the error must name.
TEST(TopNStoredState, StateThatDoesNotDecodeFailsTheOpen) {
  const Params per_key = {{"count", "2"}, {"partition_columns", "k"}, {"sort_columns", "v"}, {"sort_descending", "0"}};
  const Params global = {{"count", "2"}, {"sort_columns", "v"}, {"sort_descending", "0"}};
  const auto slot = [](StateBackend& b, OperatorId op, const char* name) {
    return KeyedState<std::string, std::string>(b, op, name, string_codec(), string_codec());
  };
  const auto partition = stored_partition;
  // Plants the smallest state of the entry layout: its format mark, one group and one row whose
  // text is cell. Keeping the rest well-formed leaves that text as the only thing that can fail to
  // decode.
  const auto entry_layout = [&](StateBackend& b, OperatorId op, const std::string& cell) {
    b.put(op, StateBackend::prefix_operator_key_("topn.entries.format"), "1");
    KeyedState<std::string, std::uint64_t>(b, op, "topn.entries.groups", string_codec(),
                                           rivul::detail::le_uint_codec<std::uint64_t>())
        .put("1", 1);
    slot(b, op, "topn.entries.rows").put("1:1:0", cell);
  };
  // The header is five bytes: a zero byte, then the number of chunks as a little-endian u32. The
  // chunk is optional so that a header can announce one that was never stored.
  const auto candidates = [](StateBackend& b, OperatorId op, std::uint32_t chunks, std::optional<std::string> chunk) {
    Bytes header{std::byte{0}};
    rivul::detail::append_u32_le(header, chunks);
    b.put(op, StateBackend::prefix_operator_key_("topn_row.candidates"), rivul::detail::as_chars(header));
    if (chunk) b.put(op, StateBackend::prefix_operator_key_("topn_row.candidates.0"), *chunk);
  };
  const std::string damaged = "SQL_STATE_ERROR: slot '";
  const struct {
    const char* what;
    const char* kind;
    bool async_reads;
    std::function<void(StateBackend&, OperatorId)> plant;
    std::string error;
  } cases[] = {
      {"a partition of three bytes", "top_n_per_key_row", false,
       [&](StateBackend& b, OperatorId op) { slot(b, op, "topn").put("1", "\x01\x00\x00"); },
       damaged + "topn' holds an entry that does not decode (key '1')"},
      {"a partition whose second row runs past the end", "top_n_per_key_row", false,
       [&](StateBackend& b, OperatorId op) {
         std::string value = partition({"{\"k\":1,\"v\":1}", "{\"k\":1,\"v\":2}"});
         // The second row's length still says 13 while only 10 of its bytes are left, so a decoder
         // that trusted the length would read past the end.
         value.resize(value.size() - 3);
         slot(b, op, "topn").put("1", value);
       },
       damaged + "topn' holds an entry that does not decode (key '1')"},
      {"a stored row that is not an object", "top_n_per_key_row", true,
       [&](StateBackend& b, OperatorId op) { slot(b, op, "topn").put("1", partition({"[1,2]"})); },
       damaged + "topn' holds an entry that does not decode (key '1')"},
      {"a list cell that is not a row", "top_n_per_key_row", false,
       [&](StateBackend& b, OperatorId op) { entry_layout(b, op, "not json"); },
       damaged + "topn.entries.rows' holds an entry that does not decode (key '1:1:0')"},
      {"entry partitions restored on an asynchronous backend", "top_n_per_key_row", true,
       [&](StateBackend& b, OperatorId op) { entry_layout(b, op, "{\"k\":1,\"v\":1}"); },
       "SQL_SPILL_ERROR: entry partitions require a synchronous backend"},
      {"candidates of a header cut short", "top_n_row", false,
       [](StateBackend& b, OperatorId op) {
         // The length is given because the text starts with a zero byte; built from the bare
         // literal, the string would be empty. Two bytes are too few for the five of a header.
         b.put(op, StateBackend::prefix_operator_key_("topn_row.candidates"), std::string("\x00\x01", 2));
       },
       damaged + "topn_row.candidates' holds an entry that does not decode (key '')"},
      {"candidates whose chunk is missing", "top_n_row", false,
       [&](StateBackend& b, OperatorId op) { candidates(b, op, 1, std::nullopt); },
       damaged + "topn_row.candidates.0' holds an entry that does not decode (key '')"},
      {"a candidate that is not a row", "top_n_row", false,
       [&](StateBackend& b, OperatorId op) { candidates(b, op, 1, partition({"\"text\""})); },
       damaged + "topn_row.candidates.0' holds an entry that does not decode (key '')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<StateBackend> backend = c.async_reads ? std::make_shared<AsyncReadingBackend>()
                                                          : std::make_shared<InMemoryStateBackend>();
    const auto run = run_rows({}, {build(c.kind, std::string(c.kind) == "top_n_row" ? global : per_key)},
                              [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                                // Planted here because this callback is the first place that knows
                                // the operator's id, and the state has to be in the backend before
                                // the job opens the operator.
                                c.plant(*backend, ids.at(0));
                                config.state_backend = backend;
                              });
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].second, c.error);
  }
}

// Partitions a checkpoint stored are found by the keys of rows that arrive,
// their rows come back cell for cell, and the next checkpoint writes each
// partition in the bytes the stored form has always had, which a restore
// reads back: in memory, under a budget, and spilled to disk whole.
TEST(TopNPerKeyRestore, StoredPartitionsAreFoundReadBackAndWrittenInTheirStoredBytes) {
  rivul::testing::TempDir dir;
  const Params values = {{"count", "2"}, {"partition_columns", "k,j"}, {"sort_columns", "v"}, {"sort_descending", "1"}};
  const std::string first = R"({"j":"a","k":1,"s":"\u00e9\n\"","v":5})";
  const std::string second = R"({"j":"a","k":1,"v":3,"x":[1.5,-0.0,{"y":null}]})";
  const std::string lone = R"({"k":true,"v":2.5})";
  // What the stored form of these rows is: the row codec's bytes of each.
  const Codec<sql::Row> row_codec = sql::row_json_codec();
  const auto stored = [&](const std::vector<std::string>& texts) {
    std::vector<sql::Row> rows;
    for (const std::string& t : texts) rows.push_back(*row_codec.decode(rivul::detail::as_bytes(t)));
    const Bytes bytes = sql::topn_rows_codec().encode(rows);
    return std::string(rivul::detail::as_chars(bytes));
  };
  const struct {
    const char* what;
    std::uint64_t budget;  // 0: none
    bool spill_dir;
  } modes[] = {{"in memory", 0, false}, {"under a budget", 1 << 20, false}, {"spilled", 1200, true}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.what);
    rivul::testing::ScopedEnv spill("RIVUL_SQL_SPILL_DIR",
                                    mode.spill_dir ? std::optional<std::string>(dir.path().string()) : std::nullopt);
    // A spill directory and a budget choose the entry layout unless reads are asynchronous.
    std::unique_ptr<StateBackend> held = mode.spill_dir ? std::make_unique<AsyncReadingBackend>()
                                                         : std::make_unique<InMemoryStateBackend>();
    // The context keeps a bare pointer to the backend, so held must outlive both operators; being
    // declared before them, it does.
    StateBackend& backend = *held;
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(3);
    if (mode.budget > 0) ctx.memory_budget = std::make_shared<MemoryBudget>(mode.budget, "test");
    // The keys are written out by hand in their stored form: k's text, the byte 0x1F, then j's,
    // with a string in its quotes and nothing at all for a missing j. The operator must work out
    // these same bytes from the rows that arrive, or it would start new partitions.
    plant_slot(backend, ctx.operator_id, "topn", "1\x1F\"a\"", stored_partition({first, second}));
    plant_slot(backend, ctx.operator_id, "topn", "true\x1F", stored_partition({lone}));
    std::vector<std::string> seen;
    Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
      if (e.is_data()) {
        for (const auto& r : e.batch().rows()) seen.push_back(text(r.value));
      }
      return true;
    });
    RowOp op = build("top_n_per_key_row", values);
    op->set_context(&ctx);
    op->open();
    // 1.0 keys as 1 does; a missing j as a null one.
    op->process(batch_of({row_of({{"id", "new"}, {"j", "a"}, {"k", 1.0}, {"v", 4}}), row_of({{"k", true}, {"v", 1}}),
                          row_of({{"j", "b"}, {"k", 2}, {"v", 0}})}),
                out);
    // Partition (1, a) holds v 5 and 3 and keeps two, so v 4 pushes out 3, which must come back
    // with its nested cells and its -0.0 intact. Partition (true, none) held one row and has room,
    // and (2, b) is new, so those two only insert.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"__row_kind":"delete","j":"a","k":1,"v":3,"x":[1.5,-0.0,{"y":null}]})",
                        R"({"__row_kind":"insert","id":"new","j":"a","k":1.0,"v":4})",
                        R"({"__row_kind":"insert","k":true,"v":1})",
                        R"({"__row_kind":"insert","j":"b","k":2,"v":0})",
                    }));
    // Looked at while the operator is still open: files exist in the spilled mode and in no other,
    // which shows that the budget really moved partitions to disk.
    EXPECT_EQ(!std::filesystem::is_empty(dir.path()), mode.spill_dir);
    op->snapshot_timers(backend, ctx.operator_id, "");
    std::map<std::string, std::string> slot;
    KeyedState<std::string, std::string>(backend, ctx.operator_id, "topn", string_codec(), string_codec())
        .scan([&](const std::string& key, const std::string& bytes) { slot[key] = bytes; });
    // The rows stand in rank order, v 5 before 4 and 2.5 before 1, without the kind column they
    // were emitted with. The new row keeps its k of 1.0 although it was filed under the key of 1.
    EXPECT_EQ(slot, (std::map<std::string, std::string>{
                        {"1\x1F\"a\"", stored({first, R"({"id":"new","j":"a","k":1.0,"v":4})"})},
                        {"2\x1F\"b\"", stored({R"({"j":"b","k":2,"v":0})"})},
                        {"true\x1F", stored({lone, R"({"k":true,"v":1})"})},
                    }));
    // What that checkpoint wrote comes back.
    seen.clear();
    // The first operator is destroyed before the second opens on the same context, so what the
    // second knows comes from the backend alone.
    op.reset();
    const RowOp restored = build("top_n_per_key_row", values);
    restored->set_context(&ctx);
    restored->open();
    restored->process(batch_of({row_of({{"j", "a"}, {"k", 1}, {"v", 6}})}), out);
    // The restored partition holds v 5 and 4, so v 6 removes 4. The delete shows that a row
    // written by the second checkpoint, and not just a planted one, comes back cell for cell.
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"__row_kind":"delete","id":"new","j":"a","k":1.0,"v":4})",
                                              R"({"__row_kind":"insert","j":"a","k":1,"v":6})"}));
  }
}

TEST(TopNRowRestore, AnOperatorRestoredAfterItsResultWentOutEmitsNothingAgain) {
  InMemoryStateBackend backend;
  RuntimeContext ctx;
  ctx.state_backend = &backend;
  ctx.operator_id = OperatorId(9);
  const Params values = {{"count", "2"}, {"sort_columns", "v"}, {"sort_descending", "1"}};
  std::vector<std::string> seen;
  Emitter<sql::Row> out([&](StreamElement<sql::Row> e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) seen.push_back(text(r.value));
    } else if (e.kind() == StreamElement<sql::Row>::kWatermark) {
      // The watermark goes into the same list as the rows, so the comparison also shows that the
      // result leaves before the end-of-input watermark does.
      seen.push_back("watermark");
    }
    return true;
  });
  const RowOp first = build("top_n_row", values);
  first->set_context(&ctx);
  first->open();
  first->process(batch_of({row_of({{"v", 1}}), row_of({{"v", 3}}), row_of({{"v", 2}})}), out);
  first->process(StreamElement<sql::Row>(Watermark{Watermark::kEndOfInput, false}), out);
  first->flush(out);
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"v\":3}", "{\"v\":2}", "watermark"}));
  // Taken after the result went out. The stored state therefore has to record that it was emitted,
  // or the restored operator would send it a second time.
  first->snapshot_timers(backend, ctx.operator_id, "");

  seen.clear();
  const RowOp restored = build("top_n_row", values);
  restored->set_context(&ctx);
  restored->open();
  // A v of 5 would rank first if the restored operator still took candidates. Neither it nor the
  // old result may come out, only the watermark.
  restored->process(batch_of({row_of({{"v", 5}})}), out);
  restored->process(StreamElement<sql::Row>(Watermark{Watermark::kEndOfInput, false}), out);
  restored->flush(out);
  EXPECT_EQ(seen, std::vector<std::string>{"watermark"});
}

// The family's cases with the state partitioned or behind asynchronous reads,
// and restored from one of those or memory into another.
TEST(TopNModes, EveryCaseGivesItsOutputInEveryModeAndAcrossModes) {
  // The callback hands the lines back as they are, so no sorting or folding hides a difference in
  // order between modes.
  expect_in_every_state_mode(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/topn/cases.txt",
                             [](const std::vector<std::string>& lines) { return lines; });
}

}  // namespace
}  // namespace rivul::sql_ops::topn_ops
