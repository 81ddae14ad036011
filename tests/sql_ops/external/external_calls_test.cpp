// The operators that call out of the engine, built by kind name as a worker
// builds them: when the batch form of model prediction calls its model, what
// a failed or short batch gives, the asynchronous form ordered and
// unordered, and the parameters and names every factory refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/task.h"
#include "common/scoped_env.h"
#include "expr/async_function_registry.h"
#include "expr/model_provider_registry.h"
#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/external/async_lookup_row.h"
#include "support/registered_ops.h"

namespace rivul::sql_ops::external {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using sql::Row;
using Params = std::map<std::string, std::string>;
using Element = StreamElement<Row>;

// y = 2x for the feature x; a negative x fails. Options: "form" ("batch":
// three rows a call; "async": concurrent calls) and "short" (a batch comes
// back one row short). Every call's row count is kept.
class RecordingModel final : public sql::ModelProvider {
 public:
  RecordingModel(const sql::ModelProviderRegistry::Options& options, std::shared_ptr<std::vector<std::size_t>> calls)
      : form_(options.contains("form") ? options.at("form") : ""), short_(options.contains("short")),
        calls_(std::move(calls)) {}

  Row predict(const Row& features) override {
    const double x = features.find(std::string_view("x"))->second.as_number();
    if (x < 0) throw std::runtime_error("recording model: negative x");
    Row out;
    out["y"] = config::JsonValue(static_cast<std::int64_t>(2 * x));
    return out;
  }
  std::vector<Row> predict_batch(const std::vector<Row>& features) override {
    {
      std::lock_guard lock(mutex_);
      calls_->push_back(features.size());
    }
    std::vector<Row> out;
    for (const Row& row : features) out.push_back(predict(row));
    if (short_) out.pop_back();
    return out;
  }
  bool supports_async() const override { return form_ == "async"; }
  std::size_t preferred_batch_size() const override { return form_ == "batch" ? 3 : 0; }

 private:
  std::string form_;
  bool short_;
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::size_t>> calls_;
};

// The row counts of the recording model's calls since the last call of this.
std::shared_ptr<std::vector<std::size_t>> recorded_calls() {
  static const auto calls = [] {
    auto kept = std::make_shared<std::vector<std::size_t>>();
    sql::ModelProviderRegistry::global().register_provider(
        "recording", [kept](const sql::ModelProviderRegistry::Options& options) {
          return std::make_shared<RecordingModel>(options, kept);
        });
    return kept;
  }();
  calls->clear();
  return calls;
}

RowOp predictor(Params extra) {
  Params values = {{"feature_columns", "x"}, {"output_columns", "y"}, {"model.provider", "recording"}};
  for (auto& [k, v] : extra) values[k] = v;
  return operator_of("ml_predict_row", values);
}

Element xs(std::initializer_list<int> values) {
  Batch<Row>::Rows records;
  for (int x : values) {
    Row row;
    row["x"] = config::JsonValue(std::int64_t{x});
    records.push_back(Record<Row>{std::move(row), x * 100, std::nullopt});
  }
  return Element::data(Batch<Row>(std::move(records)));
}

Element barrier(std::uint64_t id) {
  CheckpointBarrier b;
  b.checkpoint_id = id;
  return Element(b);
}

// What an operator emits: "x->y@time" per row (y "null" when none),
// "W<time>" per watermark, "B<id>" per barrier; "error: <text>" once it
// throws.
std::vector<std::string> run(Operator<Row, Row>& op, const std::vector<Element>& input) {
  std::vector<std::string> seen;
  Emitter<Row> out([&seen](Element e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) {
        const auto y = r.value.find(std::string_view("y"));
        seen.push_back(r.value.find(std::string_view("x"))->second.serialize() + "->" +
                       (y == r.value.end() ? "missing" : y->second.serialize()) + "@" +
                       std::to_string(r.event_time.value_or(-1)));
      }
    } else if (e.kind() == Element::kWatermark) {
      seen.push_back("W" + std::to_string(e.watermark().timestamp));
    } else if (e.kind() == Element::kBarrier) {
      seen.push_back("B" + std::to_string(e.barrier().checkpoint_id));
    }
    return true;
  });
  try {
    op.open();
    for (const Element& e : input) op.process(e, out);
    op.flush(out);
  } catch (const std::exception& e) {
    seen.push_back(std::string("error: ") + e.what());
  }
  return seen;
}

TEST(ExternalCalls, TheBatchFormCallsItsModelAtItsSizeAndBeforeEveryWatermarkBarrierAndTheEnd) {
  const auto calls = recorded_calls();
  const RowOp op = predictor({{"model.form", "batch"}});
  EXPECT_EQ(run(*op, {xs({1, 2, 3, 4}), Element(Watermark{450, false}), xs({5, 6}), barrier(7), xs({7})}),
            (std::vector<std::string>{"1->2@100", "2->4@200", "3->6@300", "4->8@400", "W450", "5->10@500",
                                      "6->12@600", "B7", "7->14@700"}));
  EXPECT_EQ(*calls, (std::vector<std::size_t>{3, 1, 2, 1}));
}

TEST(ExternalCalls, AFailedOrShortBatchFailsTheOperatorOrGivesNullsUnderOnErrorNull) {
  const struct {
    const char* name;
    Params options;
    std::vector<std::string> expected;
  } cases[] = {
      {"a failing row", {{"model.form", "batch"}},
       {"1->2@100", "2->4@200", "3->6@300", "error: recording model: negative x"}},
      {"a failing row, on_error null", {{"model.form", "batch"}, {"model.on_error", "null"}},
       {"1->2@100", "2->4@200", "3->6@300", "-4->null@-400", "5->null@500", "6->null@600"}},
      {"one row short", {{"model.form", "batch"}, {"model.short", "1"}},
       {"error: ml_predict_batch_row: the model gave 2 rows for a batch of 3"}},
      {"one row short, on_error null", {{"model.form", "batch"}, {"model.short", "1"}, {"model.on_error", "null"}},
       {"1->null@100", "2->null@200", "3->null@300", "-4->null@-400", "5->null@500", "6->null@600"}},
      {"one row at a time, on_error null", {{"model.on_error", "null"}},
       {"1->2@100", "2->4@200", "3->6@300", "-4->null@-400", "5->10@500", "6->12@600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded_calls();
    const RowOp op = predictor(c.options);
    EXPECT_EQ(run(*op, {xs({1, 2, 3}), xs({-4, 5, 6})}), c.expected);
  }
}

TEST(ExternalCalls, TheAsynchronousFormGivesEveryRowAtItsTimeOrderedOrNot) {
  const std::vector<std::string> in_order = {"1->2@100", "2->4@200", "3->6@300", "W350",
                                             "4->8@400", "5->10@500", "6->12@600"};
  for (const char* ordered : {"true", "false"}) {
    SCOPED_TRACE(ordered);
    recorded_calls();
    const RowOp op = predictor({{"model.form", "async"}, {"ordered", ordered}, {"async_threads", "4"}});
    const auto lookup = std::dynamic_pointer_cast<RowLookupOperator>(op);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->name(), "async_ml_predict_row");
    EXPECT_EQ(lookup->ordered(), std::string(ordered) == "true");
    std::vector<std::string> seen = run(*op, {xs({1, 2, 3}), Element(Watermark{350, false}), xs({4, 5, 6})});
    if (!lookup->ordered()) {
      // Completion order within the rows before and after the watermark.
      ASSERT_EQ(seen.size(), in_order.size());
      std::sort(seen.begin(), seen.begin() + 3);
      std::sort(seen.begin() + 4, seen.end());
    }
    EXPECT_EQ(seen, in_order);
  }
}

async::Task<Row> echo(Row row) { co_return row; }

std::string refusal(const std::string& kind, const Params& values) {
  try {
    operator_of(kind, values);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ExternalCalls, FactoriesReadTheirBoundsAndRefuseWhatIsNotThere) {
  sql::AsyncFunctionRegistry::global().register_function("external_calls_echo", [](const Row& r) { return echo(r); });
  const Params lookup = {{"function_name", "external_calls_echo"}};
  const Params model = {{"model.provider", "recording"}, {"model.form", "async"}};
  const auto with = [](Params base, const std::string& name, const std::string& value) {
    base[name] = value;
    return base;
  };
  // Bounds of the three asynchronous kinds, and the count a build keeps.
  const struct {
    std::string kind;
    Params base;
  } kinds[] = {{"async_lookup_row", lookup}, {"async_lookup_join_row", lookup}, {"ml_predict_row", model}};
  recorded_calls();
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string head = k.kind + ": 'max_in_flight' must be ";
    for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
             {"-1", head + "a whole number, got '-1'"},
             {"12x", head + "a whole number, got '12x'"},
             {"", head + "a whole number, got ''"},
             {"65537", head + "at most 65536"},
             {"100000000000000000000000", head + "at most 65536"}}) {
      EXPECT_EQ(refusal(k.kind, with(k.base, "max_in_flight", value)), error) << value;
    }
    for (const auto& [value, kept] : std::vector<std::pair<std::string, std::size_t>>{
             {"0", 1}, {"000", 1}, {"65536", 65536}, {"0007", 7}}) {
      const auto op = std::dynamic_pointer_cast<RowLookupOperator>(operator_of(k.kind, with(k.base, "max_in_flight", value)));
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->max_in_flight(), kept) << value;
    }
    const auto op = std::dynamic_pointer_cast<RowLookupOperator>(operator_of(k.kind, k.base));
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->max_in_flight(), 64u);
  }
  const struct {
    std::string kind;
    Params values;
    std::string error;
  } refusals[] = {
      {"ml_predict_row", with(model, "async_threads", "257"), "ml_predict_row: 'async_threads' must be at most 256"},
      {"ml_predict_row", with(model, "async_threads", "-3"),
       "ml_predict_row: 'async_threads' must be a whole number, got '-3'"},
      {"ml_predict_row", {{"model.form", "batch"}},
       "ml_predict_row: model has no 'provider' (set it in CREATE MODEL WITH)"},
      {"ml_predict_row", {{"model.provider", ""}},
       "ml_predict_row: model has no 'provider' (set it in CREATE MODEL WITH)"},
      {"ml_predict_row", {{"model.provider", "nope"}},
       "ML_PREDICT: model provider 'nope' is not registered (is its implementation linked / installed?)"},
      // A reference is resolved for the registry and shown as written.
      {"ml_predict_row", {{"model.provider", "env://EXTERNAL_CALLS_NO_PROVIDER"}},
       "ML_PREDICT: model provider 'env://EXTERNAL_CALLS_NO_PROVIDER' is not registered (is its implementation "
       "linked / installed?)"},
      {"async_lookup_row", {}, "async_lookup_row: 'function_name' param is required"},
      {"async_lookup_row", {{"function_name", "nope"}},
       "async_lookup_row: function 'nope' is not registered in AsyncFunctionRegistry::global()"},
      {"async_lookup_join_row", {}, "async_lookup_join_row: 'function_name' param is required"},
      {"async_lookup_join_row", {{"function_name", "nope"}},
       "async_lookup_join_row: function 'nope' is not registered in AsyncFunctionRegistry::global()"},
      {"process_table_function_row", {{"function_name", "nope"}},
       "process_table_function_row: function 'nope' is not registered in PtfRegistry::global()"},
  };
  rivul::testing::ScopedEnv missing("EXTERNAL_CALLS_NO_PROVIDER", "nope");
  for (const auto& r : refusals) EXPECT_EQ(refusal(r.kind, r.values), r.error) << r.kind;
  rivul::testing::ScopedEnv provider("EXTERNAL_CALLS_PROVIDER", "recording");
  EXPECT_EQ(refusal("ml_predict_row", {{"model.provider", "env://EXTERNAL_CALLS_PROVIDER"}}), "");
}

}  // namespace
}  // namespace rivul::sql_ops::external
