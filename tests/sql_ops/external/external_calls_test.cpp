// The operators that call out of the engine, built by kind name as a worker
// builds them: when the batch form of model prediction calls its model, what
// a failed or short batch gives, the asynchronous form ordered and
// unordered, lookups through a function's batch form, and the parameters
// and names every factory refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/completion.h"
#include "async/completion_executor.h"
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
  // Tests pass these options as "model.form" and "model.short". The presence of "short" is what
  // counts, whatever its value. The calls vector is shared with recorded_calls, so the counts
  // outlast the model.
  RecordingModel(const sql::ModelProviderRegistry::Options& options, std::shared_ptr<std::vector<std::size_t>> calls)
      : form_(options.contains("form") ? options.at("form") : ""), short_(options.contains("short")),
        calls_(std::move(calls)) {}

  // Needs an x cell in the row. The result is cast to a whole number, so 1 gives 2 and prints
  // without a fraction. Calls made here directly, one row at a time, leave no count behind.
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
      // Counted before predicting, so a call that throws on a negative row is in the counts too.
      calls_->push_back(features.size());
    }
    std::vector<Row> out;
    // One negative x throws out of the loop and takes the answers of the rows before it along,
    // which is why a failed batch has no usable row.
    for (const Row& row : features) out.push_back(predict(row));
    // Taken off after the loop, so a negative x still throws under "short"; rows 1, 2, 3 give two
    // answers.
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
  // Registration runs once per process, on the first call, so a test must call this before it
  // builds a predictor; otherwise the provider "recording" does not exist yet.
  static const auto calls = [] {
    auto kept = std::make_shared<std::vector<std::size_t>>();
    sql::ModelProviderRegistry::global().register_provider(
        "recording", [kept](const sql::ModelProviderRegistry::Options& options) {
          return std::make_shared<RecordingModel>(options, kept);
        });
    return kept;
  }();
  // The same vector is handed out each time and the models keep appending to it, so a test may
  // take the pointer first and read the counts after its run.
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
    // The event time follows from x, so 3 is stamped 300 and -4 is stamped -400, and the expected
    // texts show whether a row kept its own time.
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
        // A row without a y cell prints "missing", unlike a y cell that holds null. Each row must
        // carry x here; run_lookup copes with rows that do not.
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
  // What was emitted before a throw stays in seen, with the error as the last line; whatever input
  // was left is skipped.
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
  // Rows 1 to 3 fill a batch; row 4 waits until the watermark forces a call of 1, since at time
  // 400 it would be late behind W450. Rows 5 and 6 are short of a batch and go out ahead of the
  // barrier, and row 7 goes with the flush.
  EXPECT_EQ(run(*op, {xs({1, 2, 3, 4}), Element(Watermark{450, false}), xs({5, 6}), barrier(7), xs({7})}),
            (std::vector<std::string>{"1->2@100", "2->4@200", "3->6@300", "4->8@400", "W450", "5->10@500",
                                      "6->12@600", "B7", "7->14@700"}));
  EXPECT_EQ(*calls, (std::vector<std::size_t>{3, 1, 2, 1}));
}

TEST(ExternalCalls, AFailedOrShortBatchFailsTheOperatorOrGivesNullsUnderOnErrorNull) {
  // The first batch succeeds unless the model answers short. In the second, -4 fails the whole
  // call, so on_error null also nulls 5 and 6; one row at a time, only -4 is lost. A short answer
  // does not tell which row it lacks, so it fails as a whole: three rows, two answers.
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
    // Even unordered, no row may cross the watermark: 1 to 3 must come before W350 and 4 to 6
    // after it.
    std::vector<std::string> seen = run(*op, {xs({1, 2, 3}), Element(Watermark{350, false}), xs({4, 5, 6})});
    if (!lookup->ordered()) {
      // Completion order within the rows before and after the watermark.
      ASSERT_EQ(seen.size(), in_order.size());
      // Sorts the two sides separately and leaves index 3 alone, so a watermark at another place
      // still fails the comparison. The size check above keeps these iterators in range.
      std::sort(seen.begin(), seen.begin() + 3);
      std::sort(seen.begin() + 4, seen.end());
    }
    EXPECT_EQ(seen, in_order);
  }
}

// "external_calls_double" and "external_calls_polled": the batch form of a
// lookup of y = 2x for the x of every row, answered on a pool thread; a row
// of x 0 finds nothing (an empty row), a negative x fails its batch, and x
// 99 is left out of the answer. The first awaits a Completion, the second
// is resumed until a flag the pool thread sets is up.
// "external_calls_double_rows": the same lookup in the row form, one call a
// row. The row count of every call is kept.
struct Doubling {
  std::mutex mutex;
  std::vector<std::size_t> calls;
  async::ThreadPoolCompletionExecutor pool{1};

  // The values come by copy because the coroutine outlives the call that starts it, and a
  // reference or span could end while it is suspended.
  async::Task<std::vector<Row>> answer(std::vector<std::int64_t> xs, bool polled) {
    auto rows = std::make_shared<std::vector<Row>>();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    async::Completion done;
    // The pool thread gets its own copies and shared pointers, so the vector and the flag last
    // until it is done even if the coroutine's frame is destroyed first.
    pool.submit_blocking([xs, rows, ready, done] {
      for (const std::int64_t x : xs) {
        if (x == 99) continue;
        Row row;
        // A miss is still pushed, as an empty row, which keeps the answer's rows in step with the
        // batch.
        if (x != 0) {
          row["x"] = config::JsonValue(x);
          row["y"] = config::JsonValue(2 * x);
        }
        rows->push_back(std::move(row));
      }
      // The release store pairs with the acquire load in the polling loop, so a coroutine that
      // sees the flag also sees the rows written before it. Both signals come after the last
      // write.
      ready->store(true, std::memory_order_release);
      done.complete();
    });
    // suspend_always arranges no wake-up, so this path depends on the operator resuming the task
    // again and again; each resume looks at the flag once.
    if (polled) {
      while (!ready->load(std::memory_order_acquire)) co_await std::suspend_always{};
    } else {
      co_await done;
    }
    // Thrown in the coroutine and not on the pool thread, so the error reaches whoever awaits the
    // task. A single negative x loses the answers of its whole batch: -2 and 3 give neither.
    if (std::any_of(xs.begin(), xs.end(), [](std::int64_t x) { return x < 0; })) {
      throw std::runtime_error("external calls: negative x");
    }
    co_return std::move(*rows);
  }
  // Copies the x values out while the span is valid and counts the call; the span itself is not
  // kept.
  std::vector<std::int64_t> xs_of(std::span<const Row> rows) {
    std::vector<std::int64_t> xs;
    for (const Row& row : rows) xs.push_back(row.find(std::string_view("x"))->second.as_int());
    std::lock_guard lock(mutex);
    calls.push_back(rows.size());
    return xs;
  }
  sql::AsyncFunctionRegistry::BatchFunction function(bool polled) {
    // xs_of runs as soon as the function is called, before the coroutine is created, so the task
    // holds no view of the rows. Capturing this needs an instance that outlives the registered
    // function.
    return [this, polled](std::span<const Row> rows) { return answer(xs_of(rows), polled); };
  }
  async::Task<Row> one(std::vector<std::int64_t> xs) {
    std::vector<Row> rows = co_await answer(std::move(xs), false);
    // One value gives one row, or none for 99, where at() throws instead of reading past the end.
    co_return std::move(rows.at(0));
  }
  sql::AsyncFunctionRegistry::Function row_function() {
    return [this](const Row& row) { return one(xs_of(std::span<const Row>(&row, 1))); };
  }
};

// The registered functions; their calls so far are forgotten.
Doubling& doubling() {
  // Static because the registered functions point at it for the rest of the process.
  static Doubling instance;
  static const bool registered = [] {
    auto& functions = sql::AsyncFunctionRegistry::global();
    functions.register_batch_function("external_calls_double", instance.function(false));
    functions.register_batch_function("external_calls_polled", instance.function(true));
    functions.register_function("external_calls_double_rows", instance.row_function());
    return true;
  }();
  (void)registered;
  std::lock_guard lock(instance.mutex);
  instance.calls.clear();
  return instance;
}

// What a lookup emits, as run() writes it, watermarks and barriers too; a
// join carries x as p_x and y as d_y. Unordered, the rows between two
// markers are sorted.
std::vector<std::string> run_lookup(const std::string& kind, const std::string& function, bool ordered,
                                    const std::vector<Element>& input) {
  const bool join = kind == "async_lookup_join_row";
  Params params = {{"function_name", function}, {"ordered", ordered ? "true" : "false"}};
  if (join) params.insert({{"probe_alias", "p"}, {"probe_columns", "x"}, {"dim_alias", "d"}, {"dim_columns", "y"}});
  const RowOp op = operator_of(kind, params);
  const auto lookup = std::dynamic_pointer_cast<RowLookupOperator>(op);
  EXPECT_TRUE(lookup != nullptr && lookup->batched() == (function != "external_calls_double_rows"));
  std::vector<std::string> seen;
  std::size_t segment = 0;  // where the rows since the last marker begin
  const auto close_segment = [&] {
    // Sorts from the start of the open segment, so rows are not mixed across a marker; in ordered
    // runs the emitted order is left as it is, being the thing under test.
    if (!ordered) std::sort(seen.begin() + static_cast<std::ptrdiff_t>(segment), seen.end());
  };
  Emitter<Row> out([&](Element e) {
    if (!e.is_data()) {
      // Closed before the marker is appended, which keeps the marker out of the sort.
      close_segment();
      seen.push_back(e.kind() == Element::kWatermark ? "W" + std::to_string(e.watermark().timestamp)
                                                     : "B" + std::to_string(e.barrier().checkpoint_id));
      segment = seen.size();
      return true;
    }
    for (const auto& r : e.batch().rows()) {
      const auto cell = [&r](const char* name) {
        const auto it = r.value.find(std::string_view(name));
        return it == r.value.end() ? std::string("missing") : it->second.serialize();
      };
      seen.push_back(cell(join ? "p_x" : "x") + "->" + cell(join ? "d_y" : "y") + "@" +
                     std::to_string(r.event_time.value_or(-1)));
    }
    return true;
  });
  try {
    op->open();
    for (const Element& e : input) op->process(e, out);
    op->flush(out);
    close_segment();
  } catch (const std::exception& e) {
    // Sorted before the error line goes in, so that it stays last.
    close_segment();
    seen.push_back(std::string("error: ") + e.what());
  }
  return seen;
}

TEST(ExternalCalls, ALookupGivesTheSameRowsThroughTheBatchFormAsOneCallPerRowInEitherOrder) {
  const std::vector<Element> input = {xs({3, 1, 2}), Element(Watermark{450, false}), xs({0, 5}), barrier(7), xs({6})};
  const std::vector<Element> failing = {xs({1}), xs({-2, 3})};
  const std::vector<Element> short_answer = {xs({1}), xs({99, 3})};
  doubling();
  for (const std::string kind : {"async_lookup_row", "async_lookup_join_row"}) {
    const bool join = kind == "async_lookup_join_row";
    // A row that finds nothing: the empty row itself, or the probe with a null.
    const std::string none = join ? "0->null@0" : "missing->missing@0";
    for (const bool ordered : {true, false}) {
      const std::vector<std::string> in_order = {"3->6@300", "1->2@100", "2->4@200", "W450", none, "5->10@500",
                                                 "B7", "6->12@600"};
      std::vector<std::string> sorted = in_order;
      // Positions 3 and 6 hold W450 and B7. Between them the lookup's empty row swaps places, as
      // "5->10@500" sorts before "missing->missing@0"; the join's "0->null@0" stays in front.
      std::sort(sorted.begin(), sorted.begin() + 3);
      std::sort(sorted.begin() + 4, sorted.begin() + 6);
      const struct {
        std::string function;
        std::vector<std::size_t> calls;
      } forms[] = {{"external_calls_double", {3, 2, 1}},
                   {"external_calls_polled", {3, 2, 1}},
                   {"external_calls_double_rows", {1, 1, 1, 1, 1, 1}}};
      for (const auto& form : forms) {
        SCOPED_TRACE(kind + " " + form.function + (ordered ? " ordered" : " unordered"));
        // Resets the counts for this run; they are compared before the failing run below adds its
        // own calls.
        Doubling& calls = doubling();
        EXPECT_EQ(run_lookup(kind, form.function, ordered, input), ordered ? in_order : sorted);
        EXPECT_EQ(calls.calls, form.calls);
        // A failure inside a batch fails the operator once the rows before it left.
        EXPECT_EQ(run_lookup(kind, form.function, ordered, failing),
                  (std::vector<std::string>{"1->2@100", "error: external calls: negative x"}));
      }
    }
    const std::string short_error = join ? "async_lookup_join_row: function 'external_calls_double' gave 1 rows for "
                                           "a batch of 2"
                                         : "async_lookup_row: a call gave 1 results for a batch of 2";
    // 99 is dropped from the answer, so a batch of 2 gets one row. Row 1 came in an earlier batch
    // and has already left.
    EXPECT_EQ(run_lookup(kind, "external_calls_double", true, short_answer),
              (std::vector<std::string>{"1->2@100", "error: " + short_error}));
  }
}

TEST(ExternalCalls, ALookupJoinBuildsTheSameRowsThroughEitherFormOfItsFunction) {
  // Probe x and the missing z, x named twice; the found y and x without an
  // alias. Only a kind that is a text is carried.
  const Params params = {{"probe_alias", "p"}, {"probe_columns", "x,z,x"}, {"dim_alias", ""}, {"dim_columns", "y,x"}};
  Batch<Row>::Rows records;
  for (const auto& [x, kind] : std::vector<std::pair<int, config::JsonValue>>{
           {1, config::JsonValue("delete")}, {2, config::JsonValue(std::int64_t{5})}, {0, config::JsonValue()}}) {
    Row row;
    row["x"] = config::JsonValue(std::int64_t{x});
    // A null kind leaves the cell out altogether, so the third row has none, while the second
    // carries the number 5.
    if (!kind.is<std::monostate>()) row["__row_kind"] = kind;
    records.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
  }
  const Element input = Element::data(Batch<Row>(std::move(records)));
  doubling();
  for (const std::string function : {"external_calls_double", "external_calls_double_rows"}) {
    SCOPED_TRACE(function);
    Params values = params;
    values["function_name"] = function;
    const RowOp op = operator_of("async_lookup_join_row", values);
    std::vector<std::string> seen;
    Emitter<Row> out([&seen](Element e) {
      if (e.is_data()) {
        for (const auto& r : e.batch().rows()) seen.push_back(config::JsonValue(sql::to_json_object(r.value)).serialize());
      }
      return true;
    });
    op->open();
    op->process(input, out);
    op->flush(out);
    // The kind 5 is dropped and "delete" kept. The last row's x of 0 finds nothing, so both
    // looked-up columns are null while p_x stays. The empty alias leaves the bare underscore in _x
    // and _y.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"__row_kind":"delete","_x":1,"_y":2,"p_x":1,"p_z":null})",
                        R"({"_x":2,"_y":4,"p_x":2,"p_z":null})",
                        R"({"_x":null,"_y":null,"p_x":0,"p_z":null})",
                    }));
  }
}

// Takes the row by value so that it lives in the coroutine's frame.
async::Task<Row> echo(Row row) { co_return row; }

std::string refusal(const std::string& kind, const Params& values) {
  try {
    // The operator is built and dropped, not opened, so what is tested is the factory's own check;
    // an empty result means it accepted the values.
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
    // Text that is not all digits, the empty text included, gets the first message; a number above
    // 65536 gets the second, even one too long for 64 bits, which must not wrap around into the
    // range.
    for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
             {"-1", head + "a whole number, got '-1'"},
             {"12x", head + "a whole number, got '12x'"},
             {"", head + "a whole number, got ''"},
             {"65537", head + "at most 65536"},
             {"100000000000000000000000", head + "at most 65536"}}) {
      EXPECT_EQ(refusal(k.kind, with(k.base, "max_in_flight", value)), error) << value;
    }
    // Zero in either spelling becomes 1, 65536 is the highest count accepted, and leading zeros do
    // not matter: 0007 is 7.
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
  // Set before the loop: the variable exists but names no provider, so the lookup fails on "nope"
  // while the message shows the reference.
  rivul::testing::ScopedEnv missing("EXTERNAL_CALLS_NO_PROVIDER", "nope");
  for (const auto& r : refusals) EXPECT_EQ(refusal(r.kind, r.values), r.error) << r.kind;
  rivul::testing::ScopedEnv provider("EXTERNAL_CALLS_PROVIDER", "recording");
  // The same kind of reference, now resolving to a registered name, is accepted, which shows that
  // the value and not the reference is looked up.
  EXPECT_EQ(refusal("ml_predict_row", {{"model.provider", "env://EXTERNAL_CALLS_PROVIDER"}}), "");
}

}  // namespace
}  // namespace rivul::sql_ops::external
