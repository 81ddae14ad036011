// Bridges as stages of graphs run by the executor: one graph sends, the
// other receives, within this process (local data plane) or over TCP.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "core/key_group.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "network/support/peers.h"
#include "network/support/stages.h"
#include "runtime/columnar_split.h"
#include "runtime/dag.h"
#include "runtime/key_routing.h"
#include "runtime/local_executor.h"
#include "runtime/network/local_data_plane.h"
#include "runtime/network/network_bridge.h"

namespace rivul::network {
namespace {

using testing::kToken;
using testing::net_counter;
using testing::RecordingSink;
using testing::ScriptSource;
using Errors = std::vector<LocalExecutor::StageError>;

// The member initializers read the counters, so declaring a NetTotals takes a snapshot at that
// point. The counters belong to no single graph, so a test takes one snapshot before it builds its
// graphs and looks only at the difference.
struct NetTotals {
  std::uint64_t sink_bytes = net_counter(metrics::name::net_bridge_bytes_total, "sink");
  std::uint64_t source_bytes = net_counter(metrics::name::net_bridge_bytes_total, "source");
  std::uint64_t sink_records = net_counter(metrics::name::net_bridge_records_total, "sink");
  std::uint64_t source_records = net_counter(metrics::name::net_bridge_records_total, "source");

  // The argument must be the earlier snapshot: the fields are unsigned, so the reverse order would
  // wrap to huge numbers.
  NetTotals since(const NetTotals& before) const {
    NetTotals d = *this;
    d.sink_bytes -= before.sink_bytes;
    d.source_bytes -= before.source_bytes;
    d.sink_records -= before.sink_records;
    d.source_records -= before.source_records;
    return d;
  }
};

// The two batchers have different types, so the choice must be made at compile time. Every T other
// than int64 takes the string branch.
template <typename T>
ArrowBatcher<T> batcher_of() {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return int64_arrow_batcher();
  } else {
    return string_arrow_batcher();
  }
}

template <typename T>
Codec<T> codec_of() {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return int64_codec();
  } else {
    return string_codec();
  }
}

// The receiving graph: a bridge source into a recording sink, started
// unless asked not to.
template <typename T>
struct Receiver {
  // The port is bound here, before the graph runs, so a Sender can be given it even when start is
  // false. An unstarted receiver needs executor->start() before finish().
  explicit Receiver(bool start = true) {
    bridge = make_network_bridge_source<T>(0, codec_of<T>(), batcher_of<T>(), kToken);
    port = bridge->channel_source().listen();
    Dag dag(1024);
    dag.add_sink<T>(dag.add_source<T>(bridge), recorder);
    JobConfig config;
    // The executor is given the address of this object's own registry, so a Receiver has to stay
    // where it was built. The registry is declared first and therefore destroyed last, after the
    // executor.
    config.metrics = &metrics;
    executor = std::make_unique<LocalExecutor>(std::move(dag), std::move(config));
    if (start) executor->start();
  }
  // Blocks until the receiving graph ends, which takes an end of stream, a failed edge or a
  // cancel. The errors are read only after that, when no stage can add another.
  Errors finish() {
    executor->await_termination();
    return executor->operator_errors();
  }

  MetricsRegistry metrics;
  std::shared_ptr<NetworkBridgeSource<T>> bridge;
  std::uint16_t port = 0;
  std::shared_ptr<RecordingSink<T>> recorder = std::make_shared<RecordingSink<T>>();
  std::unique_ptr<LocalExecutor> executor;
};

// The sending graph: a script into a bridge sink for the peer at `port`.
template <typename T>
struct Sender {
  Sender(std::uint16_t port, std::vector<StreamElement<T>> script) {
    // The test keeps its own handle on the sink so that it can ask for is_local() and id() after
    // the run.
    sink = std::make_shared<NetworkBridgeSink<T>>("127.0.0.1", port, codec_of<T>(), batcher_of<T>(), kBridgeSinkName,
                                                  kToken);
    Dag dag(1024);
    dag.add_sink<T>(dag.add_source<T>(std::make_shared<ScriptSource<T>>(std::move(script))), sink);
    JobConfig config;
    config.metrics = &metrics;
    executor = std::make_unique<LocalExecutor>(std::move(dag), std::move(config));
  }
  // Returns only when the whole script has been sent or has failed. A test that has to play the
  // peer meanwhile calls executor->start() instead.
  Errors run() {
    executor->run();
    return executor->operator_errors();
  }

  MetricsRegistry metrics;
  std::shared_ptr<NetworkBridgeSink<T>> sink;
  std::unique_ptr<LocalExecutor> executor;
};

// Reads one stage's counter in one graph's registry, unlike NetTotals, which sees every bridge in
// the process.
std::uint64_t op_counter(MetricsRegistry& registry, const char* measure, OperatorId id) {
  return registry.counter(metrics::op_metric_name(measure, id.value())).value();
}

// 5000 records in batches of 2049 and 2951, a watermark and barrier 7.
std::vector<StreamElement<std::int64_t>> five_thousand() {
  // The second range starts at 2049, where the first ends, so together the batches hold 0 to 4999
  // without a gap. Both are over 2048 records, the most that goes over TCP as one frame.
  return {StreamElement<std::int64_t>::data(testing::int64_range(0, 2049)),
          StreamElement<std::int64_t>::data(testing::int64_range(2049, 2951)), Watermark{100, false},
          CheckpointBarrier{7, false, CheckpointBarrier::Mode::Aligned}};
}

// ASSERT_EQ leaves only this helper, so the calling test goes on after a mismatch. Stopping at the
// first wrong value avoids thousands of repeated failures.
void expect_five_thousand_in_order(const RecordingSink<std::int64_t>& recorder) {
  const auto values = recorder.values();
  ASSERT_EQ(values.size(), 5000u);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<std::int64_t>(i));
}

TEST(BridgeEdge, InOneProcessElementsGoStraightIntoTheChannel) {
  ASSERT_TRUE(LocalDataPlane::instance().enabled());
  const NetTotals before;
  Receiver<std::int64_t> receiver;
  Sender<std::int64_t> sender(receiver.port, five_thousand());
  EXPECT_TRUE(sender.run().empty());
  EXPECT_TRUE(receiver.finish().empty());
  EXPECT_TRUE(sender.sink->channel_sink().is_local());

  // The batches keep their sizes of 2049 and 2951 here; the same script over TCP arrives in
  // slices.
  EXPECT_EQ(receiver.recorder->events(), (std::vector<std::string>{"open", "B2049", "B2951", "W100", "C7", "close"}));
  expect_five_thousand_in_order(*receiver.recorder);
  const NetTotals moved = NetTotals().since(before);
  // Nothing is framed on this path, so no bytes are counted, yet both ends still count the
  // records.
  EXPECT_EQ(moved.sink_bytes, 0u);
  EXPECT_EQ(moved.source_bytes, 0u);
  EXPECT_EQ(moved.sink_records, 5000u);
  EXPECT_EQ(moved.source_records, 5000u);
}

// Values first, first + 1, ... (n of them) in the int64 batcher's columns,
// their rows not built.
Batch<std::int64_t> columnar_range(std::int64_t first, std::uint64_t n) {
  // Building the record batch and parsing it back is what turns plain rows into a columnar batch.
  // For example, first 200 and n 100 give the values 200 to 299.
  const ArrowBatcher<std::int64_t> batcher = int64_arrow_batcher();
  return *batcher.parse(*batcher.build(testing::int64_range(first, n)));
}

// A key split's bridge sinks toward receivers in this process hand the
// split's parts on uncut, for the receivers to cut: each receiver gets the
// rows of its keys in input order and every control element, also when the
// sending graph is gone before any receiver has taken a part. Over TCP the
// parts are cut before they are sent.
TEST(BridgeEdge, ASplitsPartsReachTheirReceiversInOrderAfterTheSenderIsGone) {
  constexpr std::uint32_t kBranches = 3;
  // In process, the receivers stay unstarted until the sender is gone. Over TCP they must already
  // run, because the sender needs them to return credit and to read its stream to the end before
  // its close completes.
  const bool local = !testing::in_tcp_only_process();
  std::vector<std::unique_ptr<Receiver<std::int64_t>>> receivers;
  for (std::uint32_t j = 0; j < kBranches; ++j) receivers.push_back(std::make_unique<Receiver<std::int64_t>>(!local));

  std::vector<StreamElement<std::int64_t>> script;
  std::vector<std::vector<std::int64_t>> expected(kBranches);
  for (std::int64_t b = 0; b < 30; ++b) {
    script.push_back(StreamElement<std::int64_t>::data(columnar_range(b * 100, 100)));
    for (std::int64_t v = b * 100; v < b * 100 + 100; ++v) {
      // The expected branch comes from the key group of the value itself, the same key the split
      // uses below. Appending in script order makes each list the order its receiver must show.
      expected[key_group_target(key_group_of_int64(v), kBranches)].push_back(v);
    }
    if (b == 10) script.emplace_back(Watermark{1000, false});
    if (b == 20) script.emplace_back(CheckpointBarrier{5, false, CheckpointBarrier::Mode::Aligned});
  }
  {
    // The values serve as their own keys. An empty column yields no key list at all rather than an
    // empty one.
    const ColumnarKeyFn<std::int64_t> keys = [](const Batch<std::int64_t>& batch) {
      const std::span<const std::int64_t> values = int64_value_column(batch);
      return values.empty() ? std::nullopt : std::optional(std::vector<std::int64_t>(values.begin(), values.end()));
    };
    Dag dag(1024);
    auto in = dag.add_source<std::int64_t>(std::make_shared<ScriptSource<std::int64_t>>(std::move(script)));
    // The split gets a row selector and a columnar form. Both use the value as key and the same
    // branch count, so a record's branch does not depend on which of them routes it.
    auto branches = dag.add_split<std::int64_t>(
        in, make_hash_selector<std::int64_t>([](const std::int64_t& v) { return v; }, kBranches), kBranches, "hash",
        make_keyed_columnar_split<std::int64_t>(keys, kBranches));
    for (std::uint32_t j = 0; j < kBranches; ++j) {
      dag.add_sink<std::int64_t>(branches[j], std::make_shared<NetworkBridgeSink<std::int64_t>>(
                                                  "127.0.0.1", receivers[j]->port, codec_of<std::int64_t>(),
                                                  batcher_of<std::int64_t>(), kBridgeSinkName, kToken));
    }
    // The executor owns the graph and lives only in this block, so the sinks and the split are
    // destroyed before the loop below starts any local receiver.
    LocalExecutor sender(std::move(dag), JobConfig{});
    sender.run();
    EXPECT_TRUE(sender.operator_errors().empty());
  }
  for (std::uint32_t j = 0; j < kBranches; ++j) {
    Receiver<std::int64_t>& receiver = *receivers[j];
    if (local) receiver.executor->start();
    EXPECT_TRUE(receiver.finish().empty());
    EXPECT_EQ(receiver.recorder->values(), expected[j]) << "branch " << j;
    std::vector<std::string> control;
    for (const std::string& event : receiver.recorder->events()) {
      // Data events are left out because the size and number of the pieces depend on how the keys
      // fall; the values were compared above.
      if (event[0] != 'B') control.push_back(event);
    }
    EXPECT_EQ(control, (std::vector<std::string>{"open", "W1000", "C5", "close"})) << "branch " << j;
  }
}

TEST(BridgeEdge, OverTcpBigBatchesArriveAsSlicesAndBytesAreCounted) {
  if (!testing::in_tcp_only_process()) return;
  const NetTotals before;
  Receiver<std::int64_t> receiver;
  Sender<std::int64_t> sender(receiver.port, five_thousand());
  EXPECT_TRUE(sender.run().empty());
  EXPECT_TRUE(receiver.finish().empty());
  EXPECT_FALSE(sender.sink->channel_sink().is_local());

  // Each batch is cut on its own: 2049 gives 1024, 1024 and 1, and 2951 gives 1024, 1024 and 903.
  // The slice of 1 is not filled up from the next batch.
  EXPECT_EQ(receiver.recorder->events(), (std::vector<std::string>{"open", "B1024", "B1024", "B1", "B1024", "B1024",
                                                                   "B903", "W100", "C7", "close"}));
  expect_five_thousand_in_order(*receiver.recorder);
  const NetTotals moved = NetTotals().since(before);
  EXPECT_GT(moved.sink_bytes, 5000u * 16);
  // Both ends must count the same frames, control frames included, for these totals to agree.
  EXPECT_EQ(moved.source_bytes, moved.sink_bytes);
  EXPECT_EQ(moved.sink_records, 5000u);
  EXPECT_EQ(moved.source_records, 5000u);
  // The stage's own counter can equal the process-wide difference because this edge is the only
  // one that moved bytes since the snapshot.
  EXPECT_EQ(op_counter(sender.metrics, metrics::op_measure::bytes_sent_total, sender.sink->id()), moved.sink_bytes);
  EXPECT_EQ(op_counter(receiver.metrics, metrics::op_measure::bytes_received_total, receiver.bridge->id()),
            moved.source_bytes);
}

TEST(BridgeEdge, OverTcpStringsKeepTheirBytesAndTimes) {
  if (!testing::in_tcp_only_process()) return;
  Batch<std::string> words;
  words.emplace("", 1);
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after "a".
  words.emplace(std::string("a\0b", 3));
  words.emplace("last", -2);
  Receiver<std::string> receiver;
  Sender<std::string> sender(receiver.port, {StreamElement<std::string>::data(words), Watermark{3, true}});
  EXPECT_TRUE(sender.run().empty());
  EXPECT_TRUE(receiver.finish().empty());
  // The i in Wi3 comes from the watermark's true flag, so the flag has to cross the wire along
  // with the timestamp.
  EXPECT_EQ(receiver.recorder->events(), (std::vector<std::string>{"open", "B3", "Wi3", "close"}));
  EXPECT_EQ(receiver.recorder->values(), (std::vector<std::string>{"", std::string("a\0b", 3), "last"}));
}

TEST(BridgeEdge, APeerThatVanishesIsATransportFailureOnBothSides) {
  Receiver<std::int64_t> receiver;
  {
    // The token gets this peer admitted. Without it the peer would merely be refused and the edge
    // would go on waiting for its sender.
    auto peer = testing::connect_raw(receiver.port, kToken);
    peer.send(wire::watermark_frame({1, false}));
  }  // the peer goes without an end of stream
  EXPECT_EQ(receiver.finish(), (Errors{{"network_bridge_source",
                                        "network bridge 'network_bridge_source': receive stream failed (connection "
                                        "ended before end of stream); upstream records lost"}}));
  // The failure also reaches the stage behind the bridge, which is closed as cancelled and so
  // cannot take the short stream for a complete one.
  EXPECT_EQ(receiver.recorder->events().back(), "close_cancelled");

  testing::RawListener listener;
  Sender<std::int64_t> sender(listener.port(),
                              {StreamElement<std::int64_t>::data(testing::int64_range(0, 10))});
  // start() returns while the graph runs, which leaves this thread free to accept the connection
  // and drop it.
  sender.executor->start();
  listener.accept();  // closed at once, no credit granted
  sender.executor->await_termination();
  const Errors errors = sender.executor->operator_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "network_bridge_sink");
  // rfind from position 0 matches only at the start, so this checks the beginning of the message
  // and leaves its remainder open.
  EXPECT_EQ(errors[0].second.rfind("network_bridge_sink: failed to send a batch of 10 records to its downstream peer", 0),
            0u);
}

TEST(BridgeEdge, CancelWakesASenderWaitingForCredit) {
  testing::RawListener listener;
  // Read before the graph starts, so that a wait for credit cannot be counted before the baseline
  // is taken.
  const std::uint64_t exhausted = net_counter(metrics::name::net_bridge_credit_exhaustion_total, "sink");
  Sender<std::int64_t> sender(listener.port(),
                              {StreamElement<std::int64_t>::data(testing::int64_range(0, 10))});
  sender.executor->start();
  auto peer = listener.accept();
  // Reading the token here leaves the end of stream as the next frame, since the batch cannot
  // leave without credit.
  EXPECT_EQ(peer.read_frame(), wire::token_frame(kToken));
  // No credit comes: the sink waits for it.
  while (net_counter(metrics::name::net_bridge_credit_exhaustion_total, "sink") == exhausted) std::this_thread::yield();
  // The counter has moved by now, so the sink has run out of credit and the cancel tests the
  // wake-up, not a cancel before the send.
  sender.executor->cancel();
  sender.executor->await_termination();
  EXPECT_TRUE(sender.executor->operator_errors().empty());
  // The stream ends as cancelled, not as a vanished peer.
  EXPECT_EQ(peer.read_frame(), wire::end_of_stream_frame(true));
}

}  // namespace
}  // namespace rivul::network
