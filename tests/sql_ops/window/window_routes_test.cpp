// The window operator's routes over generated input: the partitioned layout
// against the working set for every aggregate function and window shape,
// and each columnar route against the row path, late reports included.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/collecting_queue.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "state/in_memory_state_backend.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::window_routes {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Counts of a key of one int64 over windows of 10 sliding by 2.
const Params kHoppingCounts = {{"time_column", "ts"},
                               {"size_ms", "10"},
                               {"slide_ms", "2"},
                               {"group_keys", "k"},
                               {"aggregates", R"([{"name":"n","fn":"count"}])"},
                               {"columnar_output", "k:i64;n:i64;window_start:i64;window_end:i64"}};

constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

// The lines of a run with the rows between two watermarks sorted: the
// order of groups within a firing is free.
std::vector<std::string> canonical(std::vector<std::string> lines) {
  auto from = lines.begin();
  for (auto it = lines.begin();; ++it) {
    if (it == lines.end() || it->starts_with("watermark")) {
      std::sort(from, it);
      if (it == lines.end()) break;
      from = std::next(it);
    }
  }
  return lines;
}

enum class Layout { working_set, partitioned };

GraphRun<sql::Row> run_in(Layout layout, const std::string& kind, std::vector<StreamElement<sql::Row>> input,
                          const Params& values, DeadLetterQueue* queue = nullptr) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", layout == Layout::partitioned
                                                                 ? std::optional<std::string>(spill.path().string())
                                                                 : std::nullopt);
  rivul::testing::ScopedEnv temp_dir("TMPDIR", spill.path().string());
  auto run = run_rows(std::move(input), {operator_of(kind, values)},
                      [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                        if (queue != nullptr) config.dead_letter_queue = queue;
                        config.state_backend = std::make_shared<InMemoryStateBackend>();
                        config.operator_memory_limits[ids.at(0)] = std::uint64_t{1} << 30;
                      });
  EXPECT_TRUE(std::filesystem::is_empty(spill.path())) << "a spill directory stayed";
  return run;
}

// Tags: texts that are their own JSON string and texts that are not.
const std::string kTags[] = {"a", "b", "say \"b\"", "back\\slash", "caf\xc3\xa9 \xff"};

// Generated rows: eight int64 keys (or as many as asked) and a null one, times that wander back
// now and then (some late), a few null times, and value and tag cells, some
// null. Batch b's time column is int64, double every fifth, text every
// seventh (no row has a usable time) or missing every eleventh; its value
// column is double every third.
struct Generated {
  std::vector<std::shared_ptr<columnar::RecordBatch>> batches;
  std::vector<std::int64_t> marks;

  Generated(int count, bool extra_column, std::uint64_t keys = 8) {
    std::mt19937_64 random(17);
    std::int64_t now = 0;
    for (int b = 0; b < count; ++b) {
      columnar::Int64Builder times, k, ints;
      columnar::DoubleBuilder dtimes, doubles;
      columnar::StringBuilder stimes, tag, extra;
      std::int64_t latest = 0;
      for (int i = 0; i < 31; ++i) {
        now += static_cast<std::int64_t>(random() % 4);
        const std::int64_t t = random() % 6 == 0 ? now - 20 - static_cast<std::int64_t>(random() % 60) : now;
        latest = std::max(latest, t);
        EXPECT_TRUE(times.Append(t).ok());
        const bool null_time = random() % 17 == 0;
        EXPECT_TRUE((null_time ? dtimes.AppendNull() : dtimes.Append(static_cast<double>(t) + 0.7)).ok());
        EXPECT_TRUE((null_time ? stimes.AppendNull() : stimes.Append(std::to_string(t))).ok());
        EXPECT_TRUE((random() % 13 == 0 ? k.AppendNull() : k.Append(static_cast<std::int64_t>(random() % keys))).ok());
        const bool null_value = random() % 11 == 0;
        const auto v = static_cast<std::int64_t>(random() % 50);
        EXPECT_TRUE((null_value ? ints.AppendNull() : ints.Append(v)).ok());
        EXPECT_TRUE((null_value ? doubles.AppendNull() : doubles.Append(static_cast<double>(v) / 4)).ok());
        EXPECT_TRUE((random() % 10 == 0 ? tag.AppendNull() : tag.Append(kTags[random() % 5])).ok());
        EXPECT_TRUE(extra.Append("x").ok());
      }
      std::vector<std::pair<std::string, std::shared_ptr<columnar::Array>>> columns;
      columns.emplace_back("k", *k.Finish());
      if (b % 11 != 10) {
        if (b % 7 == 6) {
          columns.emplace_back("ts", *stimes.Finish());
        } else if (b % 5 == 4) {
          columns.emplace_back("ts", *dtimes.Finish());
        } else {
          columns.emplace_back("ts", *times.Finish());
        }
      }
      columns.emplace_back("v", b % 3 == 2 ? *doubles.Finish() : *ints.Finish());
      columns.emplace_back("tag", *tag.Finish());
      if (extra_column) columns.emplace_back("extra", *extra.Finish());
      columnar::Int64Builder event_times;
      for (int i = 0; i < 31; ++i) EXPECT_TRUE(event_times.Append(0).ok());
      batches.push_back(sql::testing::typed_batch(*event_times.Finish(), std::move(columns)));
      marks.push_back(latest - 15);
    }
  }

  // Each batch, as Arrow or as rows, followed by its watermark.
  std::vector<StreamElement<sql::Row>> input(bool arrow) const {
    std::vector<StreamElement<sql::Row>> out;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      out.push_back(arrow ? columnar(batches[b]) : row_form(batches[b]));
      out.push_back(wm(marks[b]));
    }
    out.push_back(wm(kEnd));
    return out;
  }
};

// Aggregates folded from the columns, and all the others.
constexpr char kColumnAggs[] =
    R"([{"name":"n","fn":"count"},{"name":"nv","fn":"count","input_column":"v"},)"
    R"({"name":"s","fn":"sum","input_column":"v"},{"name":"a","fn":"avg","input_column":"v"},)"
    R"({"name":"lo","fn":"min","input_column":"v"},{"name":"hi","fn":"max","input_column":"v"},)"
    R"({"name":"sd","fn":"stddev_pop","input_column":"v"},{"name":"vr","fn":"var_samp","input_column":"v"}])";
constexpr char kOtherAggs[] =
    R"([{"name":"n","fn":"count"},{"name":"d","fn":"count","input_column":"v","distinct":true},)"
    R"({"name":"tags","fn":"string_agg","input_column":"tag","separator":","},)"
    R"({"name":"dt","fn":"string_agg","input_column":"tag","separator":"+","distinct":true},)"
    R"({"name":"vs","fn":"array_agg","input_column":"v"},{"name":"dv","fn":"array_agg","input_column":"tag","distinct":true},)"
    R"({"name":"p","fn":"percentile","input_column":"v","percentile":0.5},)"
    R"({"name":"q","fn":"approx_percentile","input_column":"v","percentile":0.9},)"
    R"({"name":"sv","fn":"stddev","input_column":"v"},{"name":"va","fn":"variance","input_column":"v"}])";

TEST(WindowRowRoutes, ThePartitionedLayoutGivesTheRowsOfTheWorkingSet) {
  const Generated generated(12, false);
  const std::string all = std::string(kColumnAggs).substr(0, std::string(kColumnAggs).size() - 1) + "," +
                          std::string(kOtherAggs).substr(1);
  const struct {
    const char* kind;
    Params shape;
  } shapes[] = {
      {"tumbling_window_row", {{"size_ms", "20"}}},
      {"hopping_window_row", {{"size_ms", "30"}, {"slide_ms", "10"}}},
      {"cumulate_window_row", {{"size_ms", "40"}, {"step_ms", "10"}}},
  };
  for (const auto& shape : shapes) {
    for (const char* lateness : {"0", "5"}) {
      SCOPED_TRACE(std::string(shape.kind) + ", lateness " + lateness);
      Params values = {{"time_column", "ts"}, {"group_keys", "k"}, {"aggregates", all},
                       {"allowed_lateness_ms", lateness}, {"late_records_to_dlq", "true"}};
      values.insert(shape.shape.begin(), shape.shape.end());
      CollectingQueue in_memory_late, partitioned_late;
      const auto in_memory = run_in(Layout::working_set, shape.kind, generated.input(false), values, &in_memory_late);
      const auto partitioned = run_in(Layout::partitioned, shape.kind, generated.input(false), values, &partitioned_late);
      ASSERT_TRUE(in_memory.errors.empty()) << in_memory.errors.front().second;
      ASSERT_TRUE(partitioned.errors.empty()) << partitioned.errors.front().second;
      const auto expected = canonical(lines(in_memory));
      EXPECT_GT(expected.size(), 60u);
      EXPECT_EQ(canonical(lines(partitioned)), expected);
      EXPECT_GT(in_memory_late.reports().size(), 0u);
      EXPECT_EQ(partitioned_late.reports().size(), in_memory_late.reports().size());
      EXPECT_EQ(partitioned.dropped, in_memory.dropped);
    }
  }
}

// Each route of an Arrow batch leaves what the row path leaves: the folded
// from its columns, rows narrowed to the columns read, the declined batch
// the row path takes, and the partitioned layout's narrowed rows; the late
// rows are reported on each with the same payloads.
TEST(WindowRowRoutes, EveryColumnarRouteGivesTheRowsOfTheRowPath) {
  const Generated wide(24, true);
  const Generated narrow(24, false);
  const Params columns_read = {{"time_column", "ts"},           {"size_ms", "20"},      {"slide_ms", "10"},
                               {"allowed_lateness_ms", "5"},    {"group_keys", "k"},    {"aggregates", kColumnAggs},
                               {"late_records_to_dlq", "true"}};
  Params others = columns_read;
  others["aggregates"] = kOtherAggs;
  others["group_keys"] = "tag,k";
  Params text_keys = columns_read;
  text_keys["group_keys"] = "tag,k";
  const struct {
    const char* title;
    const Generated* input;
    bool arrow;
    Layout layout;
    const Params* values;
    std::uint64_t declined;  // Arrow batches that take the row path
  } runs[] = {
      {"rows", &wide, false, Layout::working_set, &columns_read, 0},
      {"Arrow batches folded from their columns", &wide, true, Layout::working_set, &columns_read, 0},
      {"Arrow batches into the partitioned layout", &wide, true, Layout::partitioned, &columns_read, 0},
      {"rows", &wide, false, Layout::working_set, &others, 0},
      // Less the two batches without a time column, which are no wider.
      {"Arrow batches folded from narrowed rows", &wide, true, Layout::working_set, &others, 2},
      {"Arrow batches into the partitioned layout", &wide, true, Layout::partitioned, &others, 0},
      {"Arrow batches no wider than the columns read, declined", &narrow, true, Layout::working_set, &others, 24},
      {"rows", &wide, false, Layout::working_set, &text_keys, 0},
      {"Arrow batches of a text and an int64 key folded from their columns", &wide, true, Layout::working_set,
       &text_keys, 0},
  };
  std::map<const Params*, std::vector<std::string>> expected;
  // The late rows' payloads hold every column of their batch.
  std::map<std::pair<const Params*, const Generated*>, std::vector<std::string>> expected_late;
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.title) + (r.values == &columns_read ? " (aggregates from columns)" : ""));
    CollectingQueue queue;
    const auto run = run_in(r.layout, "hopping_window_row", r.input->input(r.arrow), *r.values, &queue);
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    std::vector<std::string> got = canonical(lines(run));
    got.push_back("dropped " + std::to_string(run.dropped.at(0)));
    std::vector<std::string> late;
    for (const BadRecord& report : queue.reports()) late.push_back(report.payload + " " + report.error);
    std::sort(late.begin(), late.end());
    if (r.arrow) { EXPECT_EQ(run.materialized, r.declined); }
    auto [it, first] = expected.try_emplace(r.values, got);
    EXPECT_EQ(got, it->second);
    if (first) { EXPECT_GT(got.size(), 100u); }
    auto [late_it, first_late] = expected_late.try_emplace(std::pair(r.values, r.input), late);
    EXPECT_EQ(late, late_it->second);
    if (first_late) { EXPECT_GT(late.size(), 5u); }
  }
}

// Tumbling windows over batches of many rows to each group fold a group's
// rows of one window together from the second batch on; with late rows,
// rows without a usable time and batches without the time column, the rows,
// the late reports and the drop count are those of the row path.
TEST(WindowRowRoutes, TumblingBatchesOfFewGroupsFoldByGroupAsTheRowPathDoes) {
  const Generated few(24, true, 2);
  Params values = {{"time_column", "ts"}, {"size_ms", "10"}, {"allowed_lateness_ms", "5"}, {"group_keys", "k"},
                   {"aggregates", kColumnAggs}, {"late_records_to_dlq", "true"}};
  std::vector<std::string> expected, expected_late;
  for (const bool arrow : {false, true}) {
    SCOPED_TRACE(arrow ? "Arrow batches" : "rows");
    CollectingQueue queue;
    const auto run = run_in(Layout::working_set, "tumbling_window_row", few.input(arrow), values, &queue);
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    std::vector<std::string> got = canonical(lines(run));
    got.push_back("dropped " + std::to_string(run.dropped.at(0)));
    std::vector<std::string> late;
    for (const BadRecord& report : queue.reports()) late.push_back(report.payload + " " + report.error);
    if (!arrow) {
      expected = got;
      expected_late = late;
      EXPECT_GT(got.size(), 50u);
      EXPECT_GT(late.size(), 5u);
      continue;
    }
    EXPECT_EQ(run.materialized, 0u);
    EXPECT_EQ(got, expected);
    // In the order of their batches, as the row path reports them.
    EXPECT_EQ(late, expected_late);
  }
}

// Over many keys each seen a few times, a group leaves once its windows
// fired and the next group to open takes its place in memory: rows and Arrow
// batches give what the partitioned layout, which keeps no groups, gives.
TEST(WindowRowRoutes, GroupsThatLeaveAndOpenAgainUnderOtherKeysGiveTheRowsOfThePartitionedLayout) {
  const Generated sparse(24, false, 300);
  const Params values = {{"time_column", "ts"}, {"size_ms", "30"}, {"slide_ms", "10"}, {"group_keys", "k"},
                         {"aggregates", kColumnAggs}};
  const auto expected = canonical(lines(run_in(Layout::partitioned, "hopping_window_row", sparse.input(false), values)));
  EXPECT_GT(expected.size(), 1000u);
  for (const bool arrow : {false, true}) {
    SCOPED_TRACE(arrow ? "Arrow batches" : "rows");
    const auto run = run_in(Layout::working_set, "hopping_window_row", sparse.input(arrow), values);
    ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
    EXPECT_EQ(canonical(lines(run)), expected);
  }
}

// Hopping counts over Arrow batches of int64 keys fold into panes, and a
// firing of many ends writes each group's windows in one visit of its
// panes; the rows still leave end after end, each end's by key text (10
// before 9), exactly as the row path leaves them, as one columnar batch.
TEST(WindowRowRoutes, HoppingCountsFiredGroupAfterGroupLeaveInTheOrderOfTheRowPath) {
  const std::int64_t keys[] = {9, 10, 100, 7, 71, 8, 1000, 12, 3, 33, 34, 5};
  std::mt19937_64 random(23);
  std::vector<StreamElement<sql::Row>> arrow, rows;
  std::int64_t now = 0;
  for (int b = 0; b < 18; ++b) {
    columnar::Int64Builder k, ts, event_times;
    for (int i = 0; i < 40; ++i) {
      now += static_cast<std::int64_t>(random() % 2);
      EXPECT_TRUE(k.Append(keys[random() % std::size(keys)]).ok());
      // Now and then a row some panes back.
      EXPECT_TRUE(ts.Append(random() % 7 == 0 ? now - 5 : now).ok());
      EXPECT_TRUE(event_times.Append(0).ok());
    }
    const auto batch = sql::testing::typed_batch(*event_times.Finish(), {{"k", *k.Finish()}, {"ts", *ts.Finish()}});
    arrow.push_back(columnar(batch));
    rows.push_back(row_form(batch));
    // A watermark every third batch fires the windows of many ends at once.
    if (b % 3 == 2) {
      arrow.push_back(wm(now - 3));
      rows.push_back(wm(now - 3));
    }
  }
  arrow.push_back(wm(kEnd));
  rows.push_back(wm(kEnd));
  const Params& values = kHoppingCounts;
  const auto expected = run_in(Layout::working_set, "hopping_window_row", std::move(rows), values);
  const auto run = run_in(Layout::working_set, "hopping_window_row", std::move(arrow), values);
  ASSERT_TRUE(expected.errors.empty()) << expected.errors.front().second;
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  EXPECT_GT(lines(expected).size(), 300u);
  EXPECT_EQ(lines(run), lines(expected));
  EXPECT_EQ(run.materialized, 0u);
  for (const auto& b : run.sink->batches) EXPECT_TRUE(b.is_columnar());
}

// A window of hopping counts sums its panes once it follows the window
// before: that one's sums, less the pane that left, with the pane that
// came. A row that comes back into a pane both have (to the key there
// already, or a new one) changes the sums of the windows still to fire;
// the rows are the row path's.
TEST(WindowRowRoutes, HoppingCountsOfAPaneThatTookRowsAfterItWasSummed) {
  const auto batch_of = [](std::vector<std::pair<std::int64_t, std::int64_t>> key_times) {
    columnar::Int64Builder k, ts, event_times;
    for (const auto& [key, t] : key_times) {
      EXPECT_TRUE(k.Append(key).ok());
      EXPECT_TRUE(ts.Append(t).ok());
      EXPECT_TRUE(event_times.Append(0).ok());
    }
    return sql::testing::typed_batch(*event_times.Finish(), {{"k", *k.Finish()}, {"ts", *ts.Finish()}});
  };
  const std::vector<std::shared_ptr<columnar::RecordBatch>> batches = {
      batch_of({{1, 0}, {1, 1}, {2, 2}, {1, 3}, {1, 5}, {1, 7}, {2, 8}, {1, 9}, {3, 11}}),
      // Into the pane at 8, to its key there: summed by the windows up to
      // the one ending at 10, read by the next ones.
      batch_of({{1, 9}, {1, 12}, {1, 13}}),
      // A new key into the pane at 10, summed by the windows ending at 12 and 14.
      batch_of({{2, 11}, {1, 15}, {3, 17}}),
      // Into the pane at 14, to its key there.
      batch_of({{1, 15}, {1, 40}, {2, 41}}),
  };
  const std::int64_t marks[] = {10, 14, 18, kEnd};
  std::vector<StreamElement<sql::Row>> arrow, rows;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    arrow.push_back(columnar(batches[b]));
    rows.push_back(row_form(batches[b]));
    arrow.push_back(wm(marks[b]));
    rows.push_back(wm(marks[b]));
  }
  const Params& values = kHoppingCounts;
  // Without a memory limit of its own, as panes keep counts.
  const auto run_over = [&](std::vector<StreamElement<sql::Row>> input) {
    return run_rows(std::move(input), {operator_of("hopping_window_row", values)},
                    [](JobConfig& config, const std::vector<OperatorId>&) {
                      config.state_backend = std::make_shared<InMemoryStateBackend>();
                    });
  };
  const auto expected = run_over(std::move(rows));
  const auto run = run_over(std::move(arrow));
  ASSERT_TRUE(expected.errors.empty()) << expected.errors.front().second;
  ASSERT_TRUE(run.errors.empty()) << run.errors.front().second;
  const std::vector<std::string> got = lines(run);
  EXPECT_EQ(got, lines(expected));
  // The window [2, 12) counts both rows at 9, [10, 20) both at 15.
  EXPECT_NE(std::find(got.begin(), got.end(), R"(@11 {"k":1,"n":5,"window_end":12,"window_start":2})"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), R"(@19 {"k":1,"n":4,"window_end":20,"window_start":10})"), got.end());
  EXPECT_EQ(run.materialized, 0u);
}

// Counts of tumbling and hopping windows over Arrow batches of a key of
// one int64, or of an int64 and a text, are kept per pane, a window's
// summed when it fires; a null key, a text that is no plain JSON string
// (one that needs an escape, a decimal's, one beyond ASCII), a batch of
// rows or a checkpoint turns them into groups part-way. The rows, their
// order (by key text within an end: -1 before -10, 10 before 9, a text
// before its extensions by a byte above the quote, after those by one
// below it) and the windows a checkpoint stores are those of the row path
// in every case.
TEST(WindowRowRoutes, PaneCountsLeaveTheRowsAndTheStoredWindowsOfTheRowPath) {
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::int64_t> texts_apart = {9, 10, -1, -10, 0, 100, 99, 1234567890123, 12345678901234567,
                                                 kLeast, kEnd, -100};
  const std::vector<std::int64_t> small = {9, 10, 100, 7, 71, 8, 1000, 12, 3};
  const std::vector<std::int64_t> few = {9, 10, -1};
  // Texts that look like numbers, the empty one, and texts that extend
  // another by a space or '!' (below the quote) or by 'c' (above it).
  const std::vector<std::string> plain = {"ab", "ab ", "ab!", "abc", "", "123", "-5", "12", "1e3", "null", "Ab"};
  const struct Case {
    const char* title;
    const char* kind;
    const char* size;
    const char* slide;
    const std::vector<std::int64_t>* keys;
    int null_key_at = -1;  // a batch with a null key
    int rows_at = -1;      // a batch given as rows
    int barrier_at = -1;   // a checkpoint after this batch
    int jump_at = -1;      // times jump far ahead before this batch
    bool columnar = true;  // the output in columnar batches
    const std::vector<std::string>* texts = nullptr;  // a second key, of these texts
    const char* odd_text = nullptr;  // one row's text in the batch of null_key_at, in place of a null
  } cases[] = {
      {"hopping, keys whose texts order apart from their values", "hopping_window_row", "10", "2", &texts_apart},
      {"hopping, a slide that does not divide the size", "hopping_window_row", "10", "4", &small},
      {"hopping, a null key part-way", "hopping_window_row", "10", "2", &small, 7},
      {"hopping, a batch of rows part-way", "hopping_window_row", "10", "2", &small, -1, 7},
      {"hopping, a checkpoint part-way", "hopping_window_row", "10", "2", &texts_apart, -1, -1, 7},
      {"hopping, times that jump far ahead", "hopping_window_row", "10", "2", &small, -1, -1, -1, 9},
      {"tumbling", "tumbling_window_row", "6", "0", &texts_apart, -1, -1, 9, 12},
      {"tumbling, a null key part-way", "tumbling_window_row", "6", "0", &small, 5},
      {"hopping, rows out", "hopping_window_row", "10", "2", &texts_apart, -1, -1, 7, -1, false},
      {"tumbling, integers and texts", "tumbling_window_row", "6", "0", &few, -1, -1, -1, -1, true, &plain},
      {"hopping, integers and texts", "hopping_window_row", "10", "2", &few, -1, -1, -1, -1, true, &plain},
      {"hopping, integers and texts, rows out", "hopping_window_row", "10", "4", &small, -1, -1, -1, -1, false,
       &plain},
      {"tumbling, integers and texts, a checkpoint part-way", "tumbling_window_row", "6", "0", &few, -1, -1, 8, -1,
       true, &plain},
      {"tumbling, integers and texts, a null text part-way", "tumbling_window_row", "6", "0", &few, 5, -1, -1, -1,
       true, &plain},
      {"tumbling, integers and texts, a text that needs an escape part-way", "tumbling_window_row", "6", "0", &few, 5,
       -1, -1, -1, true, &plain, "\t"},
      {"hopping, integers and texts, a decimal's text part-way", "hopping_window_row", "10", "2", &few, 7, -1, -1, -1,
       true, &plain, "\x01" "12"},
      {"tumbling, integers and texts, a text beyond ASCII part-way", "tumbling_window_row", "6", "0", &few, 5, -1, -1,
       -1, true, &plain, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::mt19937_64 random(29);
    std::vector<StreamElement<sql::Row>> arrow, rows;
    std::int64_t now = 0;
    for (int b = 0; b < 18; ++b) {
      if (b == c.jump_at) now += 100000;
      columnar::Int64Builder k, ts, v, event_times;
      columnar::StringBuilder texts;
      for (int i = 0; i < 40; ++i) {
        now += static_cast<std::int64_t>(random() % 2);
        const std::int64_t key = (*c.keys)[random() % c.keys->size()];
        const bool odd = b == c.null_key_at && i == 20;
        if (c.texts == nullptr) {
          EXPECT_TRUE((odd ? k.AppendNull() : k.Append(key)).ok());
        } else {
          EXPECT_TRUE(k.Append(key).ok());
          const std::string& text = (*c.texts)[random() % c.texts->size()];
          EXPECT_TRUE((!odd ? texts.Append(text) : c.odd_text != nullptr ? texts.Append(c.odd_text) : texts.AppendNull())
                          .ok());
        }
        // Now and then a row some panes back.
        EXPECT_TRUE(ts.Append(random() % 7 == 0 ? now - 5 : now).ok());
        EXPECT_TRUE((random() % 5 == 0 ? v.AppendNull() : v.Append(i)).ok());
        EXPECT_TRUE(event_times.Append(0).ok());
      }
      std::vector<std::pair<std::string, std::shared_ptr<columnar::Array>>> columns = {
          {"k", *k.Finish()}, {"ts", *ts.Finish()}, {"v", *v.Finish()}};
      if (c.texts != nullptr) columns.emplace_back("s", *texts.Finish());
      const auto batch = sql::testing::typed_batch(*event_times.Finish(), std::move(columns));
      arrow.push_back(b == c.rows_at ? row_form(batch) : columnar(batch));
      rows.push_back(row_form(batch));
      if (b == c.barrier_at) {
        arrow.push_back(StreamElement<sql::Row>(CheckpointBarrier{1}));
        rows.push_back(StreamElement<sql::Row>(CheckpointBarrier{1}));
      }
      // A watermark every third batch fires the windows of many ends at once.
      if (b % 3 == 2) {
        arrow.push_back(wm(now - 3));
        rows.push_back(wm(now - 3));
      }
    }
    arrow.push_back(wm(kEnd));
    rows.push_back(wm(kEnd));
    Params values = {{"time_column", "ts"},
                     {"size_ms", c.size},
                     {"slide_ms", c.slide},
                     {"group_keys", c.texts != nullptr ? "k,s" : "k"},
                     {"aggregates", R"([{"name":"n","fn":"count"},{"name":"m","fn":"count","input_column":"v"}])"}};
    if (c.columnar) {
      values["columnar_output"] = c.texts != nullptr ? "k:i64;s:str;n:i64;m:i64;window_start:i64;window_end:i64"
                                                     : "k:i64;n:i64;m:i64;window_start:i64;window_end:i64";
    }
    struct Run {
      std::vector<std::string> lines;
      std::vector<std::pair<std::string, std::string>> stored;
    };
    const auto run_over = [&](std::vector<StreamElement<sql::Row>> input) {
      auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
      std::vector<OperatorId> ids;
      const auto run = run_rows(std::move(input), {operator_of(c.kind, values)},
                                [&](JobConfig& config, const std::vector<OperatorId>& stage_ids) {
                                  config.state_backend = backend;
                                  ids = stage_ids;
                                });
      EXPECT_TRUE(run.errors.empty()) << run.errors.front().second;
      Run out{lines(run), {}};
      if (c.barrier_at >= 0) out.stored = window_slot(*backend, 1, ids.at(0));
      return out;
    };
    const Run expected = run_over(std::move(rows));
    const Run got = run_over(std::move(arrow));
    EXPECT_GT(expected.lines.size(), 200u);
    EXPECT_EQ(got.lines, expected.lines);
    if (c.barrier_at >= 0) {
      EXPECT_GT(expected.stored.size(), 3u);
      EXPECT_EQ(got.stored, expected.stored);
    }
  }
}

}  // namespace
}  // namespace rivul::sql_ops::window_routes
