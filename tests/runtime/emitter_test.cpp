/*
 * Checks how an emitter hands batches, watermarks, barriers and drain markers to a direct
 * consumer, a single channel or a fan-out, and what it counts on the way. The fan-out sends a
 * record to one target chosen by key modulo the number of targets, but sends control elements to
 * all of them. One test watches a sleeping reader to see which elements wake it. The later tests
 * give the same fan-out columnar batches and compare the result with the row path.
 */
#include "runtime/base/emitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "support/manual_stall_hooks.h"

namespace rivul {
namespace {

using Ch = BoundedChannel<StreamElement<std::int64_t>>;

// The event time is ten times the value, which lets later checks see whether a record kept its own
// time.
Batch<std::int64_t> batch_of(std::initializer_list<std::int64_t> values) {
  Batch<std::int64_t> b;
  for (auto v : values) b.emplace(v, v * 10);
  return b;
}

std::vector<std::int64_t> values_of(const StreamElement<std::int64_t>& e) {
  std::vector<std::int64_t> out;
  for (const auto& r : e.batch().rows()) out.push_back(r.value);
  return out;
}

TEST(Emitter, WithoutDestinationDropsButCounts) {
  MetricsRegistry reg;
  Emitter<std::int64_t> em;
  em.op_id = 5;
  em.metrics = &reg;
  // Having no destination is not a failure: the calls return true. The counter moves by records,
  // so this batch of 3 adds 3, and the control elements add nothing.
  EXPECT_TRUE(em.emit_data(batch_of({1, 2, 3})));
  EXPECT_TRUE(em.emit_watermark({7, false}));
  EXPECT_TRUE(em.emit_barrier({1, false, CheckpointBarrier::Mode::Aligned}));
  EXPECT_TRUE(em.emit_drain({1, 2}));
  EXPECT_EQ(reg.counter(metrics::op_metric_name("records_out_total", 5)).value(), 3u);
  EXPECT_EQ(reg.gauge(metrics::op_metric_name("watermark_ms", 5)).value(), 7);

  // Switching the operator id moves the counting to the new operator.
  em.op_id = 6;
  em.emit_data(batch_of({1}));
  EXPECT_EQ(reg.counter(metrics::op_metric_name("records_out_total", 6)).value(), 1u);
  EXPECT_EQ(reg.counter(metrics::op_metric_name("records_out_total", 5)).value(), 3u);
}

TEST(Emitter, DirectConsumerTakesPrecedence) {
  auto ch = std::make_shared<Ch>(4);
  std::vector<StreamElement<std::int64_t>> got;
  Emitter<std::int64_t> em([&](StreamElement<std::int64_t> e) {
    got.push_back(std::move(e));
    // The consumer's answer becomes the result of the emit call. On the second element the size is
    // 2, so it returns false and emit_watermark reports failure.
    return got.size() < 2;
  });
  // With a channel set as well, the consumer still gets the elements and the channel stays empty.
  em.channel = ch.get();
  EXPECT_TRUE(em.emit_data(batch_of({1, 2})));
  EXPECT_FALSE(em.emit_watermark({3, true}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(values_of(got[0]), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(got[1].watermark(), (Watermark{3, true}));
  EXPECT_EQ(ch->size(), 0u);
}

TEST(Emitter, ForcedBarrierModeReachesChannelAndHooks) {
  Ch ch(4);
  Emitter<std::int64_t> em(&ch);
  // The emitter's mode replaces the one in the barrier, while the id and the flag pass through
  // unchanged. The channel and the hooks must see the same rewritten barrier.
  em.barrier_mode = CheckpointBarrier::Mode::Unaligned;
  std::vector<CheckpointBarrier> seen;
  std::vector<Watermark> wms;
  em.add_control_fanout([&](const CheckpointBarrier& b) { seen.push_back(b); },
                        [&](const Watermark& w) { wms.push_back(w); });
  EXPECT_TRUE(em.emit_barrier({9, true, CheckpointBarrier::Mode::Aligned}));
  EXPECT_TRUE(em.emit_watermark({4, false}));
  const CheckpointBarrier expected{9, true, CheckpointBarrier::Mode::Unaligned};
  EXPECT_EQ(ch.pop()->barrier(), expected);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], expected);
  EXPECT_EQ(wms, (std::vector<Watermark>{{4, false}}));

  em.barrier_hooks.emplace_back();  // an empty hook is a programming error
  EXPECT_THROW(em.emit_barrier({10}), std::bad_function_call);
}

TEST(Emitter, FanOutRoutesByKeyAndBroadcastsControl) {
  MetricsRegistry reg;
  auto t0 = std::make_shared<Ch>(8);
  auto t1 = std::make_shared<Ch>(8);
  auto t2 = std::make_shared<Ch>(8);
  SubtaskEmitter<std::int64_t> fan;
  // The constant key makes the choice of target easy to follow: 7 modulo 2 is 1.
  fan.attach({t0, t1}, [](const std::int64_t&) { return std::uint64_t{7}; });
  Emitter<std::int64_t> em(&fan);
  em.op_id = 1;
  em.metrics = &reg;

  // With two targets key 7 sends everything to target 1.
  EXPECT_TRUE(em.emit_data(batch_of({1, 2, 3})));
  EXPECT_EQ(t0->size(), 0u);
  auto e = t1->pop();
  EXPECT_EQ(values_of(*e), (std::vector<std::int64_t>{1, 2, 3}));
  // Checks that the event time travels with its record: the third value 3 was given time 30.
  EXPECT_EQ(e->batch().records[2].event_time, 30);

  // Attaching again replaces both targets and key function. Modulo 3 sends 0, 3 and 6 to the first
  // target, 1 and 4 to the second and 2 to the third, in input order.
  fan.attach({t0, t1, t2}, [](const std::int64_t& v) { return static_cast<std::uint64_t>(v); });
  EXPECT_TRUE(em.emit_data(batch_of({0, 1, 2, 3, 4, 6})));
  EXPECT_EQ(values_of(*t0->pop()), (std::vector<std::int64_t>{0, 3, 6}));
  EXPECT_EQ(values_of(*t1->pop()), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(values_of(*t2->pop()), (std::vector<std::int64_t>{2}));
  // The two batches held 3 and 6 records. Each record counts once, however many targets there are.
  EXPECT_EQ(reg.counter(metrics::op_metric_name("records_out_total", 1)).value(), 9u);

  // A closed target makes the watermark fail, yet hooks run and the gauge moved first.
  int hook_calls = 0;
  em.add_control_fanout([](const CheckpointBarrier&) {}, [&](const Watermark&) { ++hook_calls; });
  t1->close();
  EXPECT_FALSE(em.emit_watermark({12, false}));
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(reg.gauge(metrics::op_metric_name("watermark_ms", 1)).value(), 12);
  EXPECT_EQ(t0->pop()->watermark().timestamp, 12);
  // The closed target sits in the middle, so this shows that the broadcast goes on past a failed
  // push.
  EXPECT_EQ(t2->pop()->watermark().timestamp, 12);

  // No targets: dropped; one target or no key: the whole batch to the first.
  SubtaskEmitter<std::int64_t> none;
  // Called on the fan-out itself, without an emitter around it. Dropping the batch counts as
  // success here too.
  EXPECT_TRUE(none.emit_data(batch_of({1})));
  SubtaskEmitter<std::int64_t> keyless;
  // Two targets but no key function, so there is nothing to partition by and the second target
  // stays empty.
  keyless.attach({t0, t2}, nullptr);
  EXPECT_TRUE(keyless.emit_data(batch_of({5, 6})));
  EXPECT_EQ(values_of(*t0->pop()), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(t2->size(), 0u);
}

// With deferred wakes a reader that keeps up sleeps through a run of
// batches and the watermarks between them, into a channel or a fan-out's one
// target; a barrier or a drain marker wakes it at once, and so does the
// last element of a run of kDeferredWakes or wake_owed(). Without the
// deferral every element wakes it.
TEST(Emitter, DeferredWakesCoverWatermarksButNotBarriers) {
  using namespace std::chrono_literals;
  using Emit = std::function<void(Emitter<std::int64_t>&)>;
  const Emit data = [](Emitter<std::int64_t>& em) { em.emit_data(batch_of({1})); };
  const Emit watermark = [](Emitter<std::int64_t>& em) { em.emit_watermark({5, false}); };
  const Emit barrier = [](Emitter<std::int64_t>& em) { em.emit_barrier({1, false, CheckpointBarrier::Mode::Aligned}); };
  const Emit drain = [](Emitter<std::int64_t>& em) { em.emit_drain({1, 2}); };
  const Emit owed = [](Emitter<std::int64_t>& em) { em.wake_owed(); };
  struct Case {
    const char* name;
    bool defer;
    std::vector<Emit> sleeping;  // emitted while the reader stays asleep
    Emit waking;
    std::size_t waking_elements;  // what the waking step pushes
  };
  // Batches and watermarks in turn, one short of a run.
  std::vector<Emit> short_of_a_run;
  // Builds one element less than kDeferredWakes, starting with a batch. The waking watermark of
  // that case is then the last element of the run.
  for (int i = 0; i + 1 < Emitter<std::int64_t>::kDeferredWakes; ++i) short_of_a_run.push_back(i % 2 ? watermark : data);
  const std::vector<Case> cases = {
      {"batches and watermarks, then a barrier", true, {data, watermark, data, watermark}, barrier, 1},
      {"a watermark, then a drain marker", true, {watermark}, drain, 1},
      {"watermarks, then wake_owed", true, {watermark, watermark}, owed, 0},
      {"a run in a row", true, short_of_a_run, watermark, 1},
      {"without deferral a watermark", false, {}, watermark, 1},
  };
  for (const bool fan_out : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fan_out ? " through a fan-out" : " into a channel"));
      // Counts how often the reader goes to sleep on the channel. A reader woken too early would
      // take elements and register again.
      testing::ManualStallHooks hooks;
      auto ch = std::make_shared<Ch>(64);
      ch->set_stall_hooks(&hooks);
      SubtaskEmitter<std::int64_t> fan;
      fan.attach({ch}, nullptr);
      Emitter<std::int64_t> em = fan_out ? Emitter<std::int64_t>(&fan) : Emitter<std::int64_t>(ch.get());
      em.defer_wakes = c.defer;
      const std::size_t total = c.sleeping.size() + c.waking_elements;
      // The reader pops exactly as many elements as the case pushes and then ends by itself, so it
      // can be joined.
      std::thread reader([&] {
        for (std::size_t i = 0; i < total; ++i) (void)ch->pop();
      });
      // The reader must be asleep before the first element is pushed. Otherwise it could take
      // elements without being woken, and the case would prove nothing.
      if (!hooks.await_registrations_for(1, 10s)) {
        // The close lets a blocked pop return, and the join has to come before FAIL leaves the
        // function, because destroying a joinable std::thread terminates the process.
        ch->close();
        reader.join();
        FAIL() << "the reader never waited";
      }
      for (const Emit& e : c.sleeping) e(em);
      // One registration and a channel that still holds everything pushed together show that the
      // reader slept through these elements.
      EXPECT_EQ(hooks.registrations(), 1);
      EXPECT_EQ(ch->size(), c.sleeping.size());
      c.waking(em);
      // A reader never woken is let go by the close, failing the case.
      rivul::testing::wait_until([&] { return ch->size() == 0; }, 10s);
      EXPECT_EQ(ch->size(), 0u);
      // Closing comes before the join, so that a reader still waiting after the timeout is
      // released and the test can end.
      ch->close();
      reader.join();
    }
  }
}

TEST(Emitter, SideOutputCountsSeparatelyAndLeavesWatermarkGauge) {
  MetricsRegistry reg;
  Emitter<std::string> em;
  em.op_id = 3;
  em.metrics = &reg;
  // Marks this emitter as a side output: its records go to a counter of their own, and its
  // watermark leaves the operator's gauge at 0, so a side stream does not disturb the figures of
  // the main output.
  em.side_output = true;
  Batch<std::string> b;
  b.emplace("a");
  b.emplace("b");
  em.emit_data(std::move(b));
  em.emit_watermark({99, false});
  EXPECT_EQ(reg.counter(metrics::op_metric_name("side_output_records_total", 3)).value(), 2u);
  EXPECT_EQ(reg.counter(metrics::op_metric_name("records_out_total", 3)).value(), 0u);
  EXPECT_EQ(reg.gauge(metrics::op_metric_name("watermark_ms", 3)).value(), 0);
}

}  // namespace
}  // namespace rivul

#include "columnar/api.h"

namespace rivul {
namespace {

namespace col = columnar;

// Puts the event time in column 0 and the value in column 1. materialize reads the columns by
// position, so the two functions have to agree on that order.
std::shared_ptr<col::RecordBatch> arrow_of(const std::vector<std::int64_t>& values) {
  col::Int64Builder ts, vs;
  for (auto v : values) {
    // An expectation in a helper records a failure but lets the helper run on to its return value.
    EXPECT_TRUE(ts.Append(v * 10).ok());
    EXPECT_TRUE(vs.Append(v).ok());
  }
  return col::RecordBatch::Make(col::schema({col::field("event_time", col::int64()), col::field("value", col::int64())}),
                                static_cast<std::int64_t>(values.size()), col::ArrayVector{*ts.Finish(), *vs.Finish()});
}

Batch<std::int64_t>::Rows materialize(const col::RecordBatch& rb) {
  col::Int64Array ts(rb.column_data(0)), vs(rb.column_data(1));
  Batch<std::int64_t>::Rows rows;
  // A row takes the value first and the time second, the reverse of the column order.
  for (std::int64_t i = 0; i < rb.num_rows(); ++i) rows.push_back({vs.Value(i), ts.Value(i), std::nullopt});
  return rows;
}

// Empties the targets without blocking and returns one list per target. A target that received
// nothing still contributes an empty list, so the index in the result matches the target.
std::vector<std::vector<std::int64_t>> drain_values(std::vector<std::shared_ptr<Ch>>& targets, bool expect_columnar) {
  std::vector<std::vector<std::int64_t>> out;
  for (auto& t : targets) {
    std::vector<std::int64_t> vals;
    while (auto e = t->try_pop()) {
      // Asks for the form of the batch before its rows are read below.
      EXPECT_EQ(e->batch().is_columnar(), expect_columnar);
      for (const auto& r : e->batch().rows()) {
        // The partition has to move both columns together. A value paired with another row's time
        // fails here.
        EXPECT_EQ(r.event_time, r.value * 10);
        vals.push_back(r.value);
      }
    }
    out.push_back(std::move(vals));
  }
  return out;
}

TEST(SubtaskEmitterColumnar, PartsAgreeWithTheRowPartition) {
  // Unsorted and with 4 twice, so that both the order within a target and the handling of equal
  // values are visible.
  const std::vector<std::int64_t> values = {5, 0, 7, 3, 12, 9, 1, 4, 4, 22};
  std::vector<std::shared_ptr<Ch>> targets = {std::make_shared<Ch>(8), std::make_shared<Ch>(8),
                                              std::make_shared<Ch>(8)};
  SubtaskEmitter<std::int64_t> fan;
  fan.attach(targets, [](const std::int64_t& v) { return static_cast<std::uint64_t>(v); });

  Batch<std::int64_t> rows;
  for (auto v : values) rows.emplace(v, v * 10);
  EXPECT_TRUE(fan.emit_data(std::move(rows)));
  // Draining also empties the channels, so the columnar run that follows starts from the same
  // state.
  const auto by_rows = drain_values(targets, false);

  // A columnar batch consists of the record batch, its row count and the function that can turn it
  // into rows.
  EXPECT_TRUE(fan.emit_data(Batch<std::int64_t>(arrow_of(values), values.size(), materialize)));
  const auto by_columns = drain_values(targets, true);
  // Compares the contents target by target, including the order of the records.
  EXPECT_EQ(by_columns, by_rows);
  // Remainder 0 modulo 3, in input order: 0, 3, 12, 9. The value 5 is the only one with remainder
  // 2.
  EXPECT_EQ(by_rows[0], (std::vector<std::int64_t>{0, 3, 12, 9}));
  EXPECT_EQ(by_rows[1], (std::vector<std::int64_t>{7, 1, 4, 4, 22}));
  EXPECT_EQ(by_rows[2], (std::vector<std::int64_t>{5}));
}

// When a single target takes all the rows, the batch must arrive there in columnar form with
// unchanged content, and the other target must get no element, not even an empty batch.
TEST(SubtaskEmitterColumnar, KeySevenSendsTheWholeBatchToTargetOne) {
  std::vector<std::shared_ptr<Ch>> targets = {std::make_shared<Ch>(8), std::make_shared<Ch>(8)};
  SubtaskEmitter<std::int64_t> fan;
  fan.attach(targets, [](const std::int64_t&) { return std::uint64_t{7}; });
  auto rb = arrow_of({1, 2, 3});
  EXPECT_TRUE(fan.emit_data(Batch<std::int64_t>(rb, 3, materialize)));
  EXPECT_EQ(targets[0]->size(), 0u);
  auto e = targets[1]->pop();
  ASSERT_TRUE(e && e->batch().is_columnar());
  EXPECT_EQ(e->batch().size(), 3u);
  EXPECT_TRUE(e->batch().arrow->Equals(*rb));
}

// The key function works on values, so it needs one materialized row per row of the record batch.
// When the counts differ, the batch is partitioned by the rows that do exist and arrives in row
// form.
TEST(SubtaskEmitterColumnar, UnmaterializableBatchTakesTheRowPath) {
  std::vector<std::shared_ptr<Ch>> targets = {std::make_shared<Ch>(8), std::make_shared<Ch>(8)};
  SubtaskEmitter<std::int64_t> fan;
  fan.attach(targets, [](const std::int64_t& v) { return static_cast<std::uint64_t>(v); });
  // The materializer yields one row fewer than the record batch holds.
  auto short_rows = [](const col::RecordBatch& rb) {
    auto rows = materialize(rb);
    // Drops the value 3, so two rows stand against a record batch of three.
    rows.pop_back();
    return rows;
  };
  EXPECT_TRUE(fan.emit_data(Batch<std::int64_t>(arrow_of({1, 2, 3}), 3, short_rows)));
  const auto got = drain_values(targets, false);
  // Of the remaining rows, 2 modulo 2 is 0 and 1 modulo 2 is 1. The omitted 3 reaches neither
  // target.
  EXPECT_EQ(got[0], (std::vector<std::int64_t>{2}));
  EXPECT_EQ(got[1], (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace rivul
