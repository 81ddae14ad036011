/*
 * Runs the built-in string and int64 operators one at a time through a small real job and checks
 * what comes out of them. Each test scripts a few stream elements and hands them with an operator
 * to a shared helper, which wires source, operator and two readers into a Dag and runs it to the
 * end. One reader keeps the output records, the other the text form of each emitted element, so a
 * test can check values and also how batches, markers and watermarks pass through. Metrics and
 * capture files are switched on through the JobConfig and read after the run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "cluster/built_in_operators.h"
#include "common/error_of.h"
#include "json/json.h"
#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "state/support/scratch.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using testing::error_of;
using testing::ScriptSource;

constexpr std::int64_t kStagesMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kStagesMax = std::numeric_limits<std::int64_t>::max();

// A braced list cannot deduce T, so callers passing one name the type, as in
// batch_of<std::string>.
template <typename T>
Batch<T> batch_of(Records<T> records) {
  return Batch<T>(std::move(records));
}

template <typename T>
StreamElement<T> element_of(Batch<T> batch) {
  return StreamElement<T>::data(std::move(batch));
}

// Every record the sink was handed, in order.
template <typename T>
class RecordsSink final : public Sink<T> {
 public:
  Records<T> records;
  std::vector<std::string> others;
  void on_data(const Batch<T>& batch) override {
    for (const auto& r : batch.rows()) records.push_back(r);
  }
  void on_watermark(Watermark w) override { others.push_back("w" + std::to_string(w.timestamp)); }
  void on_barrier(CheckpointBarrier b) override { others.push_back("b" + std::to_string(b.checkpoint_id)); }
};

// One stage of operator `op` between a script source and a sink, run to its
// end; the records that came out. `reader` sees what the stage emits,
// drain markers included.
template <typename In, typename Out>
Records<Out> run_stage(std::vector<StreamElement<In>> script, std::shared_ptr<Operator<In, Out>> op,
                                   std::vector<std::string>* emitted = nullptr, JobConfig config = {},
                                   std::shared_ptr<const Codec<In>> codec = nullptr) {
  // The output is forked so that the sink and the recorder both see the whole stream. All wiring,
  // the recorder included, has to be done before the Dag is moved into the executor.
  Dag dag(16);
  // op is passed as a shared pointer, so a test that keeps its own copy can still ask for the
  // operator's id after the run.
  auto out = dag.add_operator<In, Out>(dag.add_source<In>(std::make_shared<ScriptSource<In>>(std::move(script))), op,
                                       std::move(codec));
  auto forked = dag.fork<Out>(out, 2);
  auto sink = std::make_shared<RecordsSink<Out>>();
  dag.add_sink<Out>(forked[0], sink);
  auto recorded = testing::record_stages<Out>(dag, {forked[1]});
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. After an operator error the records so far are still handed back.
  EXPECT_TRUE(executor.operator_errors().empty());
  // Only one fork was given to the recorder, so its elements are at index 0.
  if (emitted != nullptr) *emitted = recorded->seen[0];
  return sink->records;
}

TEST(StringIntStages, StringToInt64ReadsTheLeadingDecimalNumber) {
  // Leading whitespace and a single sign are accepted, and reading stops at the first character
  // that is not a digit: "0x10" stops at the x and gives 0. A text with no number gives 0, and so
  // does one out of range: 9223372036854775808 is one above the maximum and is not clamped to it.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"  17abc", 17},
      {"-5", -5},
      {"x", 0},
      {" 42", 42},
      {"+7", 7},
      {"\t\n-7 apples", -7},
      {"0x10", 0},
      {"+-5", 0},
      {"", 0},
      {"-", 0},
      {std::to_string(kStagesMin), kStagesMin},
      {std::to_string(kStagesMax), kStagesMax},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
  };
  Records<std::string> texts;
  // The two remainders produce every mix of present and absent: case 0 has neither field, 1 has
  // both, 2 only the partition and 3 only the event time.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Event time and source partition travel with the record; absent ones
    // stay absent.
    texts.push_back(Record<std::string>{cases[i].first, i % 2 ? std::optional<EventTime>(i) : std::nullopt,
                                        i % 3 ? std::optional<std::int32_t>(i) : std::nullopt});
  }
  std::vector<std::string> emitted;
  const auto out = run_stage<std::string, std::int64_t>(
      {element_of(batch_of(texts)), StreamElement<std::string>(DrainMarker{0, 3}),
       StreamElement<std::string>(Watermark{9, false})},
      cluster::make_string_to_int64({}), &emitted);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(out[i].value, cases[i].second);
    EXPECT_EQ(out[i].event_time, texts[i].event_time);
    EXPECT_EQ(out[i].partition, texts[i].partition);
  }
  // The drain marker passes the stage without reaching the operator.
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted[1], "m0/3");
  EXPECT_EQ(emitted[2], "w9");
}

TEST(StringIntStages, Int64ToStringWritesTheDecimalText) {
  // The minimum has no positive counterpart in int64, so a conversion that negated the value
  // before writing digits would overflow on it.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-5, "-5"}, {0, "0"}, {42, "42"}, {kStagesMin, "-9223372036854775808"}, {kStagesMax, "9223372036854775807"}};
  Records<std::int64_t> values;
  for (const auto& [v, text] : cases) values.push_back(Record<std::int64_t>{v, 7, std::nullopt});
  std::vector<std::string> emitted;
  const auto out = run_stage<std::int64_t, std::string>(
      {element_of(batch_of(values)), StreamElement<std::int64_t>(DrainMarker{1, 0})},
      cluster::make_int64_to_string({}), &emitted);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].value, cases[i].second);
    EXPECT_EQ(out[i].event_time, 7);
  }
  ASSERT_EQ(emitted.size(), 3u);
  // The marker's second field is 0 here and is left out of the text, unlike "m0/3" above.
  EXPECT_EQ(emitted[1], "m1");

  // An empty batch maps to an empty batch.
  std::vector<std::string> empty_emitted;
  (void)run_stage<std::int64_t, std::string>({element_of(Batch<std::int64_t>{})}, cluster::make_int64_to_string({}),
                                            &empty_emitted);
  EXPECT_EQ(empty_emitted, (std::vector<std::string>{"d", "end"}));
}

TEST(StringIntStages, FilterStringPredicateKeepsWhatThePredicateHolds) {
  // An Arrow-backed batch of three strings: counted in, materialized once.
  const auto strings = string_arrow_batcher();
  const auto record_batch = strings.build(batch_of<std::string>({{"apple", 1, {}}, {"kiwi", {}, {}}, {"avocado", 3, {}}}));
  ASSERT_NE(record_batch, nullptr);
  // The row count is given up front, so the batch can be counted without parsing it. The rows are
  // built only when something asks for them.
  Batch<std::string> columnar(record_batch, 3,
                              [](const columnar::RecordBatch& rb) { return string_arrow_batcher().parse(rb)->records; });
  MetricsRegistry metrics;
  JobConfig config;
  // The config holds a plain pointer, so the registry must outlive the run.
  config.metrics = &metrics;
  plugin::BuildContext ctx;
  ctx.params["predicate"] = R"({"op":"like","col":"v","pattern":"a%"})";
  auto op = cluster::make_filter_string_predicate(ctx);
  // The counter is shared beyond this test, so the check compares against a reading taken just
  // before the run. A second parse of the batch would show up as +2.
  const std::uint64_t materialized = detail::batch_materialize_counter().load();
  const auto out = run_stage<std::string, std::string>({element_of(std::move(columnar))}, op, nullptr, config);
  EXPECT_EQ(detail::batch_materialize_counter().load(), materialized + 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, "apple");
  EXPECT_EQ(out[1].value, "avocado");
  EXPECT_EQ(out[1].event_time, 3);
  const auto id = op->id().value();
  // Three records go in and "kiwi" is dropped, which matches the two that came out.
  EXPECT_EQ(metrics.counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id)).value(), 3u);
  EXPECT_EQ(metrics.counter(metrics::op_metric_name(metrics::op_measure::records_dropped_total, id)).value(), 1u);

  // Numeric comparisons read the whole value as a number, or drop it.
  ctx.params["predicate"] = R"({"op":"gt","col":"x","literal":10})";
  // "9" would sort after "10" as text but is smaller as a number, so it goes. "12abc" goes too,
  // although string_to_int64 would read 12 from it.
  const auto numbers = run_stage<std::string, std::string>(
      {element_of(batch_of<std::string>({{"11", {}, {}}, {"9", {}, {}}, {"12abc", {}, {}}}))},
      cluster::make_filter_string_predicate(ctx));
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_EQ(numbers[0].value, "11");

  // A batch with nothing kept sends nothing.
  std::vector<std::string> emitted;
  (void)run_stage<std::string, std::string>({element_of(batch_of<std::string>({{"9", {}, {}}}))},
                                            cluster::make_filter_string_predicate(ctx), &emitted);
  // Not even an empty batch is forwarded, whereas int64_to_string passes one on as "d".
  EXPECT_EQ(emitted, (std::vector<std::string>{"end"}));

  plugin::BuildContext missing;
  // Bad parameters fail while the operator is being made, before any record flows. An empty
  // predicate gets the same message as an absent one.
  EXPECT_EQ(error_of<std::runtime_error>([&] { cluster::make_filter_string_predicate(missing); }),
            "filter_string_predicate: 'predicate' param is required");
  missing.params["predicate"] = "";
  EXPECT_EQ(error_of<std::runtime_error>([&] { cluster::make_filter_string_predicate(missing); }),
            "filter_string_predicate: 'predicate' param is required");
  missing.params["predicate"] = "{not json";
  // Malformed JSON surfaces as a different exception type, and only the fact that it is thrown is
  // checked, not its wording.
  EXPECT_NE(error_of<config::ParseError>([&] { cluster::make_filter_string_predicate(missing); }), "<no error>");
}

// With its input codec and a capture directory a stage captures its input in
// the codec's bytes; without a codec it captures nothing.
TEST(StringIntStages, CaptureKeepsTheInputInItsCodecsBytes) {
  testing::ScratchDir scratch;
  JobConfig config;
  // The three runs below share this directory. Their captures are told apart by operator id, which
  // is why each operator is kept in a variable.
  config.capture_dir = scratch.path().native();

  auto identity = cluster::make_identity_string({});
  const auto strings = std::make_shared<const Codec<std::string>>(string_codec());
  (void)run_stage<std::string, std::string>(
      {element_of(batch_of<std::string>({{"ab", {}, {}}, {std::string("\0z", 2), {}, {}}}))}, identity, nullptr, config,
      strings);
  const auto text_file = capture::capture_subtask_dir(scratch.path(), identity->id().value(), 0) / capture::kFinalCaptureFile;
  const auto text_events =
      capture::read_capture_events<std::string>(testing::bytes_of(testing::read_file(text_file)), *strings);
  ASSERT_TRUE(text_events);
  ASSERT_EQ(text_events->second.size(), 2u);
  // The length is spelled out because a string built from the bare literal would end at the
  // leading NUL. The check shows that the byte survives both writing and reading.
  EXPECT_EQ(std::get<0>(text_events->second[1]).value, std::string("\0z", 2));

  auto to_text = cluster::make_int64_to_string({});
  const auto ints = std::make_shared<const Codec<std::int64_t>>(int64_codec());
  (void)run_stage<std::int64_t, std::string>({element_of(batch_of<std::int64_t>({{kStagesMin, {}, {}}, {5, {}, {}}}))},
                                            to_text, nullptr, config, ints);
  const auto int_file = capture::capture_subtask_dir(scratch.path(), to_text->id().value(), 0) / capture::kFinalCaptureFile;
  const std::string bytes = testing::read_file(int_file);
  // A 21-byte header and per record 6 bytes of framing and 8 of value.
  EXPECT_EQ(bytes.size(), 21u + 2 * (6 + 8));
  const auto int_events = capture::read_capture_events<std::int64_t>(testing::bytes_of(bytes), *ints);
  ASSERT_TRUE(int_events);
  EXPECT_EQ(std::get<0>(int_events->second[0]).value, kStagesMin);

  auto uncaptured = cluster::make_string_to_int64({});
  (void)run_stage<std::string, std::int64_t>({element_of(batch_of<std::string>({{"1", {}, {}}}))}, uncaptured,
                                            nullptr, config);
  // The capture directory is still configured for this run, so the absent codec alone makes the
  // difference, and not even a subdirectory is created.
  EXPECT_FALSE(std::filesystem::exists(capture::capture_subtask_dir(scratch.path(), uncaptured->id().value(), 0)));
}

}  // namespace
}  // namespace rivul
