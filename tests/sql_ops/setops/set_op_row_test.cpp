// set_op_row's factory texts, its bucket codec and the stored state that
// does not decode; its streams are in the family's cases, played here with
// the state in every mode and restored across modes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/keeping_backend.h"
#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/setops/set_op_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "support/operator_cases.h"
#include "support/row_graph.h"
#include "support/two_inputs.h"
#include "test_paths.h"

namespace rivul::sql_ops::set_op_test {
namespace {

using namespace testing;              // NOLINT(google-build-using-namespace)
using namespace testing::two_inputs;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using Op = sql::SetOpRowOp;

CoRowOp set_op(Params values) { return make_set_op_row(params(std::move(values))); }

// Mode names match by exact case, so "INTERSECT" is refused. An empty mode is refused as well,
// while leaving the parameter out builds the operator.
TEST(SetOpRowFactory, TakesOnlyTheTwoModesAsWritten) {
  for (const char* mode : {"INTERSECT", "union", ""}) {
    try {
      (void)set_op({{"mode", mode}});
      ADD_FAILURE() << "built with mode " << mode;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "set_op_row: 'mode' must be 'intersect' or 'except'");
    }
  }
  EXPECT_EQ(set_op({})->name(), "set_op_row");
  EXPECT_EQ(set_op({{"mode", "except"}, {"all", "TRUE"}})->name(), "set_op_row");
}

TEST(SetOpRowBucket, ComesBackWithItsRowsAndCountsBeyondThirtyTwoBits) {
  Op::Bucket bucket;
  // 2^40 is 1099511627776, which a 32-bit count would cut to 0.
  bucket.left_count = std::int64_t{1} << 40;
  bucket.right_count = 3;
  bucket.emitted = 3;
  bucket.has_left_row = true;
  // A tagged decimal, a null and a row kind must all survive the trip through bytes.
  bucket.left_row = parse_row(R"({"a":"\u00011.50","b":null,"__row_kind":"insert"})");
  std::string bytes;
  Op::encode_bucket(bucket, bytes);
  const auto back = Op::decode_bucket(bytes);
  // Fatal on failure, because the optional is dereferenced right below.
  ASSERT_TRUE(back.has_value()) << bytes;
  EXPECT_EQ(back->left_count, bucket.left_count);
  EXPECT_EQ(back->right_count, 3);
  EXPECT_EQ(back->emitted, 3);
  EXPECT_TRUE(back->has_left_row);
  // The flag was never set, so a bucket without a right row must not come back as one holding an
  // empty row.
  EXPECT_FALSE(back->has_right_row);
  EXPECT_EQ(back->left_row, bucket.left_row);
}

// Each case plants bad bytes in the backend before the run, then sends one row whose key leads to
// them.
TEST(SetOpRowState, AStoredEntryThatDoesNotDecodeFailsTheStage) {
  const auto damaged = [](const char* slot) {
    return "SQL_STATE_ERROR: slot '" + std::string(slot) + "' holds an entry that does not decode (key '[7]')";
  };
  // The entries fail at different depths: broken JSON, missing counts, a count below zero, a row
  // that is not an object, valid JSON of the wrong shape, and a deadline of the wrong length.
  const struct {
    const char* title;
    Params params;
    const char* slot;
    const char* bytes;
  } cases[] = {
      {"a bucket that is no JSON", {}, "setop", "{"},
      {"a bucket without its counts", {}, "setop", R"({"lc":1})"},
      {"a bucket with a negative count", {}, "setop", R"({"em":0,"lc":-1,"rc":0})"},
      {"a bucket whose left row is a number", {}, "setop", R"({"em":0,"lc":1,"lr":5,"rc":0})"},
      {"a bucket read at open with a time-to-live", {{"state_ttl_ms", "1000"}}, "setop", "[]"},
      {"a deadline of three bytes", {{"state_ttl_ms", "1000"}}, "setop_ttl", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Params values = {{"left_columns", "k"}, {"right_columns", "k"}};
    for (const auto& [k, v] : c.params) values[k] = v;
    const auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    const auto run = run_co({rows(kLeft, {R"({"k":7})"})}, set_op(values),
                            [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                              // The entry must sit under the operator's own id, which is known
                              // only once the graph is built, hence the write inside this
                              // callback. Key "[7]" is the key columns' values as a JSON array, so
                              // the row {"k":7} meets it.
                              KeyedState<std::string, std::string>(*backend, ids.at(0), c.slot, string_codec(),
                                                                   string_codec())
                                  .put("[7]", c.bytes);
                              config.state_backend = backend;
                            });
    EXPECT_EQ(first_error(run), damaged(c.slot));
  }
}

// The buckets a run holds decoded go back to the backend when they pass
// their share of the operator's memory, and are read again: the output is
// that of a run that holds them all.
TEST(SetOpRowMemory, BucketsPastTheirShareAreWrittenBackAndReadAgain) {
  std::vector<Step> steps;
  // 20 batches of 10 rows for each side make 400 rows over at most 60 keys, so buckets are visited
  // again after others have taken their place.
  for (int batch = 0; batch < 20; ++batch) {
    for (const std::size_t side : {kLeft, kRight}) {
      std::vector<std::string> lines;
      for (int i = 0; i < 10; ++i) {
        // For batch 2 and i 5 the left key is 25 * 7 % 60 = 55 and the right key 25 * 3 % 60 = 15.
        // The left side reaches all 60 keys, the right only the 20 multiples of 3, so many left
        // rows have no counterpart.
        const int k = (batch * 10 + i) * (side == kLeft ? 7 : 3) % 60;
        // On the right side rows 3 and 7 of each batch are deletes, so right counts go down as
        // well as up.
        const char* kind = side == kRight && i % 4 == 3 ? R"(,"__row_kind":"delete")" : "";
        lines.push_back("{\"k\":" + std::to_string(k) + ",\"side\":" + std::to_string(side) + kind + "}");
      }
      steps.push_back(rows(side, lines));
    }
  }
  // Returns the sink's rows as text in arrival order, which makes the comparison below sensitive
  // to order too. A limit of 0 leaves the operator's memory limit unset.
  const auto output = [&](std::uint64_t limit) {
    const auto run = run_co(steps, set_op({{"mode", "except"}, {"all", "true"}, {"left_columns", "k"},
                                           {"right_columns", "k"}}),
                            [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                              config.state_backend = std::make_shared<InMemoryStateBackend>();
                              if (limit != 0) config.operator_memory_limits[ids.at(0)] = limit;
                            });
    EXPECT_EQ(first_error(run), "");
    std::vector<std::string> lines;
    for (const auto& batch : run.sink->batches) {
      for (const auto& record : batch.records) lines.push_back(config::JsonValue(sql::to_json_object(record.value)).serialize(0));
    }
    return lines;
  };
  const std::vector<std::string> whole = output(0);
  // Keeps the comparison from passing on two outputs that are empty or nearly so.
  EXPECT_GT(whole.size(), 100u);
  // A quarter of it, 4 KiB, holds about a dozen buckets.
  EXPECT_EQ(output(16 * 1024), whole);
}

// Every case of the family with its state partitioned or read
// asynchronously, and restored from one mode into another.
TEST(SetOpsModes, EveryCaseGivesItsOutputInEveryModeAndAcrossModes) {
  // The cases are read from a text file in the source tree, so one added there is run here without
  // a change to this test.
  expect_in_every_state_mode(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/setops/cases.txt",
                             rows_unordered_between_marks);
}

}  // namespace
}  // namespace rivul::sql_ops::set_op_test
