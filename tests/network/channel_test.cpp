// The two ends of a TCP edge, each driven by a hand-written peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "metrics/metric_names.h"
#include "network/support/peers.h"
#include "network/support/stages.h"
#include "runtime/network/network_bridge.h"
#include "runtime/network/peer_admission.h"

namespace rivul::network {
namespace {

using testing::bytes;
using testing::ByteVec;
using testing::concat;
using testing::frame;
using testing::kToken;
using testing::length_only;
using Element = StreamElement<std::int64_t>;

// A listening bridge source, opened as its stage would open it.
std::shared_ptr<NetworkBridgeSource<std::int64_t>> listening_bridge(std::uint16_t& port,
                                                                    std::uint32_t max_frame = 0) {
  auto bridge = make_network_bridge_source<std::int64_t>(0, int64_codec(), int64_arrow_batcher(), kToken);
  if (max_frame != 0) bridge->channel_source().set_max_frame_length(max_frame);
  port = bridge->channel_source().listen();
  bridge->open();
  return bridge;
}

// Runs produce until it ends; the error text, if it threw.
std::string drain(NetworkBridgeSource<std::int64_t>& bridge, std::vector<Element>& out) {
  Emitter<std::int64_t> emitter([&out](Element e) {
    out.push_back(std::move(e));
    return true;
  });
  try {
    while (bridge.produce(emitter)) {
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

ByteVec batch_frame_of(std::uint64_t records) {
  return wire::batch_frame(*int64_arrow_batcher().build(testing::int64_range(0, records)));
}

std::string lost(const char* reason) {
  return std::string("network bridge 'network_bridge_source': receive stream failed (") + reason +
         "); upstream records lost";
}

TEST(ChannelSource, AnAdmittedPeerThatBreaksTheProtocolFailsTheEdge) {
  struct Case {
    const char* what;
    ByteVec sent;  // after the token
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"length 0", length_only(0), wire::kLengthCorrupt},
      {"a length over the cap", length_only(wire::kDefaultMaxFrameLength + 1), wire::kLengthCorrupt},
      {"a body cut short", concat({length_only(10), bytes({1, 2, 3})}), wire::kTruncated},
      {"the legacy data kind", frame(0), wire::kLegacyKind},
      {"an undecodable batch", frame(7, bytes({1, 2, 3})), wire::kUndecodable},
      {"an end without end of stream", wire::watermark_frame({5, false}), wire::kEndedEarly},
  };
  for (const Case& c : cases) {
    // Alone, and behind a batch that arrives in the same read: that batch is
    // still handed on and credited before the edge fails.
    for (const bool behind_batch : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (behind_batch ? " behind a batch" : ""));
      std::uint16_t port = 0;
      auto bridge = listening_bridge(port);
      const std::uint64_t errors = testing::net_counter(metrics::name::net_bridge_recv_errors_total, "source");
      auto peer = testing::connect_raw(port);
      peer.send(concat({wire::token_frame(kToken), behind_batch ? batch_frame_of(3) : ByteVec{}, c.sent}));
      peer.shutdown_write();

      std::vector<Element> got;
      EXPECT_EQ(drain(*bridge, got), lost(c.reason));
      ASSERT_EQ(!got.empty() && got.front().is_data(), behind_batch);
      if (behind_batch) { EXPECT_EQ(got.front().batch().size(), 3u); }
      EXPECT_TRUE(bridge->exit_cancelled());
      EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_recv_errors_total, "source"), errors + 1);
      bridge.reset();
      EXPECT_EQ(peer.read_to_end(), concat({wire::credit_frame(wire::kInitialCredit),
                                            behind_batch ? wire::credit_frame(3) : ByteVec{}}));
    }
  }
}

// Whatever reaches the port before the sender does is turned away without a
// credit, and the edge goes on: the sender with the token is admitted while
// a silent connection is still pending, and the silent one is closed once
// its time to present the token has passed.
TEST(ChannelSource, PeersWithoutTheTokenAreRefusedAndTheEdgeGoesOn) {
  std::uint16_t port = 0;
  auto bridge = listening_bridge(port);
  const auto refused = [] { return testing::net_counter(metrics::name::net_bridge_refused_peers_total, "source"); };
  const std::uint64_t refused_before = refused();
  const std::uint64_t errors = testing::net_counter(metrics::name::net_bridge_recv_errors_total, "source");

  const auto started = std::chrono::steady_clock::now();
  auto silent = testing::connect_raw(port);
  struct Case {
    const char* what;
    ByteVec sent;
  };
  const std::vector<Case> cases = {
      {"a port scan", {}},
      {"a health check", bytes({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'})},
      {"a wrong token", wire::token_frame("7f3a9c2e51b84d06a1e9f0c3b2d7e840")},
      {"a stream without a token", wire::watermark_frame({1, false})},
      {"length 0 in place of the token", length_only(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = testing::connect_raw(port);
    peer.send(c.sent);
    peer.shutdown_write();
    EXPECT_EQ(peer.read_to_end(), ByteVec{});  // closed, no credit
  }

  auto sender = testing::connect_raw(port, kToken);
  EXPECT_EQ(sender.read_frame(), wire::credit_frame(wire::kInitialCredit));
  // Admitted before the silent peer's time ran out: it held up nobody.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPeerTokenTimeout);
  sender.send(concat({batch_frame_of(3), wire::end_of_stream_frame(false)}));
  std::vector<Element> got;
  EXPECT_EQ(drain(*bridge, got), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].batch().size(), 3u);
  EXPECT_FALSE(bridge->exit_cancelled());

  // The silent peer was closed with the rest when the sender was admitted, or
  // its time ran out first; either way it saw no credit.
  EXPECT_EQ(silent.read_to_end(), ByteVec{});
  EXPECT_EQ(refused(), refused_before + cases.size() + 1);
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_recv_errors_total, "source"), errors);
}

// A peer that connects and says nothing is closed after its time, not held
// for ever, and the edge still takes its sender afterwards.
TEST(ChannelSource, ASilentPeerIsClosedAfterItsTime) {
  std::uint16_t port = 0;
  auto bridge = listening_bridge(port);
  const auto started = std::chrono::steady_clock::now();
  auto silent = testing::connect_raw(port);
  EXPECT_EQ(silent.read_to_end(), ByteVec{});
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPeerTokenTimeout - std::chrono::milliseconds(100));

  auto sender = testing::connect_raw(port, kToken);
  EXPECT_EQ(sender.read_frame(), wire::credit_frame(wire::kInitialCredit));
  sender.send(wire::end_of_stream_frame(false));
  std::vector<Element> got;
  EXPECT_EQ(drain(*bridge, got), "");
  EXPECT_FALSE(bridge->exit_cancelled());
}

// One thread admits for every edge that waits: a peer still to present its
// token on one edge holds up no other, and an edge that goes while waiting
// ends no other's wait.
TEST(ChannelSource, EdgesWaitingAtOnceAreAdmittedEachOnItsOwn) {
  std::uint16_t slow_port = 0;
  std::uint16_t quick_port = 0;
  std::uint16_t gone_port = 0;
  auto slow = listening_bridge(slow_port);
  auto quick = listening_bridge(quick_port);
  auto gone = listening_bridge(gone_port);
  auto late = testing::connect_raw(slow_port);  // its token follows below
  gone.reset();

  auto sender = testing::connect_raw(quick_port, kToken);
  EXPECT_EQ(sender.read_frame(), wire::credit_frame(wire::kInitialCredit));
  late.send(wire::token_frame(kToken));
  EXPECT_EQ(late.read_frame(), wire::credit_frame(wire::kInitialCredit));

  for (auto* peer : {&sender, &late}) peer->send(concat({batch_frame_of(2), wire::end_of_stream_frame(false)}));
  for (auto* bridge : {&quick, &slow}) {
    std::vector<Element> got;
    EXPECT_EQ(drain(**bridge, got), "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].batch().size(), 2u);
    EXPECT_FALSE((*bridge)->exit_cancelled());
  }
}

TEST(ChannelSource, CreditFollowsTheConsumerAndTheEndOfStreamFlagIsKept) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled end" : "clean end");
    std::uint16_t port = 0;
    auto bridge = listening_bridge(port);
    auto peer = testing::connect_raw(port, kToken);
    EXPECT_EQ(peer.read_frame(), wire::credit_frame(2048));  // the first bytes upstream

    peer.send(concat({batch_frame_of(1024), batch_frame_of(0), frame(4, bytes({0, 0, 0, 1})), frame(9),
                      wire::watermark_frame({7, false}), wire::end_of_stream_frame(cancelled)}));
    std::vector<Element> got;
    EXPECT_EQ(drain(*bridge, got), "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].batch().size(), 1024u);
    EXPECT_EQ(got[1].batch().size(), 0u);
    EXPECT_EQ(got[2].watermark().timestamp, 7);
    EXPECT_EQ(bridge->exit_cancelled(), cancelled);
    EXPECT_EQ(bridge->channel_source().failure(), nullptr);
    bridge.reset();
    // One grant for the 1024 records taken; none for the empty batch.
    EXPECT_EQ(peer.read_to_end(), wire::credit_frame(1024));
  }
}

TEST(ChannelSource, EachBatchReturnsItsCreditOnceWhileTheConsumerWaits) {
  std::uint16_t port = 0;
  auto bridge = listening_bridge(port);
  auto peer = testing::connect_raw(port, kToken);
  EXPECT_EQ(peer.read_frame(), wire::credit_frame(2048));
  std::vector<Element> got;
  std::string error = "not run";
  std::thread consumer([&] { error = drain(*bridge, got); });
  // One batch at a time: the consumer mostly waits when each arrives, so its
  // credit goes back as it is handed over; either way exactly once. Every
  // other frame comes in pieces (cut in its length, its head and its body),
  // each written on its own, so the consumer's reads end mid-frame.
  for (std::uint64_t records = 1; records <= 40; ++records) {
    const ByteVec whole = batch_frame_of(records);
    if (records % 2 == 0) {
      peer.send(whole);
    } else {
      const std::size_t cuts[] = {0, 2, 7, whole.size() / 2, whole.size()};
      for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
        peer.send(ByteVec(whole.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                          whole.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1])));
    }
    EXPECT_EQ(peer.read_frame(), wire::credit_frame(static_cast<std::uint32_t>(records)));
  }
  peer.send(wire::end_of_stream_frame(false));
  consumer.join();
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), 40u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].batch().size(), i + 1);
  bridge.reset();
  EXPECT_EQ(peer.read_to_end(), ByteVec{});  // no grant twice
}

TEST(ChannelSource, BindsTheDataHostAndNamesAFailedListen) {
  struct Case {
    const char* value;  // of RIVUL_DATA_BIND_HOST; null: unset
    const char* host;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "127.0.0.1"}, {"", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}}) {
    if (c.value != nullptr) {
      ::setenv("RIVUL_DATA_BIND_HOST", c.value, 1);
    } else {
      ::unsetenv("RIVUL_DATA_BIND_HOST");
    }
    auto bridge = make_network_bridge_source<std::int64_t>(0, int64_codec(), int64_arrow_batcher(), kToken);
    EXPECT_EQ(bridge->channel_source().host(), c.host);
    EXPECT_EQ(bridge->name(), "network_bridge_source");
  }
  ::unsetenv("RIVUL_DATA_BIND_HOST");

  NetworkBridgeSource<std::int64_t> named(0, int64_codec(), int64_arrow_batcher(), kBridgeSourceName, "localhost");
  try {
    named.channel_source().listen();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "NetworkChannelSource::listen failed");
  }
}

TEST(ChannelSource, ServesOnePeerAndHonoursItsFrameCap) {
  std::uint16_t port = 0;
  auto bridge = listening_bridge(port, 1000);
  const std::uint64_t received = testing::net_counter(metrics::name::net_bridge_bytes_total, "source");
  auto peer = testing::connect_raw(port, kToken);
  EXPECT_EQ(peer.read_frame(), wire::credit_frame(2048));
  // The listener is closed once its peer is in.
  EXPECT_EQ(NetworkSocket::connect_to("127.0.0.1", port), -1);

  ByteVec at_cap = frame(9, ByteVec(999));
  peer.send(concat({at_cap, wire::end_of_stream_frame(false)}));
  std::vector<Element> got;
  EXPECT_EQ(drain(*bridge, got), "");
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(bridge->exit_cancelled());
  // Token, the ignored frame and the end of stream, each with its length bytes.
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_bytes_total, "source") - received,
            wire::token_frame(kToken).size() + at_cap.size() + 6);
}

TEST(ChannelSource, CancelEndsAWaitForAPeerWithoutAFailure) {
  std::uint16_t port = 0;
  auto bridge = listening_bridge(port);
  std::vector<Element> got;
  std::string error = "not run";
  std::thread consumer([&] { error = drain(*bridge, got); });
  bridge->cancel();
  consumer.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(bridge->exit_cancelled());
  EXPECT_EQ(bridge->channel_source().failure(), nullptr);

  // And one that is connected but idle.
  auto idle = listening_bridge(port);
  auto peer = testing::connect_raw(port, kToken);
  EXPECT_EQ(peer.read_frame(), wire::credit_frame(2048));
  std::thread waiting([&] { error = drain(*idle, got); });
  idle->cancel();
  waiting.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(idle->exit_cancelled());
}

TEST(ChannelSource, AnArmedDrainEndsAfterItsBarrier) {
  std::uint16_t port = 0;
  auto bridge = listening_bridge(port);
  bridge->arm_drain(7);
  auto peer = testing::connect_raw(port, kToken);
  peer.send(concat({wire::barrier_frame({6, false}), wire::barrier_frame({7, false}), wire::watermark_frame({1, false}),
                    wire::end_of_stream_frame(false)}));
  std::vector<Element> got;
  EXPECT_EQ(drain(*bridge, got), "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].barrier().checkpoint_id, 6u);
  EXPECT_EQ(got[1].barrier().checkpoint_id, 7u);
  EXPECT_EQ(got[2].drain(), (DrainMarker{0, 0}));
}

// ---------------------------------------------------------------- sink

std::unique_ptr<NetworkBridgeSink<std::int64_t>> bridge_sink(std::uint16_t port, std::string token = kToken) {
  return std::make_unique<NetworkBridgeSink<std::int64_t>>("127.0.0.1", port, int64_codec(), int64_arrow_batcher(),
                                                           kBridgeSinkName, std::move(token));
}

std::uint64_t records_in(const ByteVec& batch_frame) {
  const wire::FrameDecoder<std::int64_t> decoder(int64_arrow_batcher());
  const auto d = decoder.decode(ByteVec(batch_frame.begin() + 4, batch_frame.end()));
  EXPECT_EQ(d.kind, wire::DecodedFrame<std::int64_t>::Kind::kElement);
  return d.kind == wire::DecodedFrame<std::int64_t>::Kind::kElement ? d.element.batch().size() : 0;
}

TEST(ChannelSink, ControlFramesLeaveAtOnceWithTheirExactBytes) {
  testing::RawListener listener;
  auto sink = bridge_sink(listener.port());
  const std::uint64_t attempts = testing::net_counter(metrics::name::net_bridge_connect_attempts_total, "sink");
  const std::uint64_t closes = testing::net_counter(metrics::name::net_bridge_close_send_total, "sink");
  sink->open();
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_connect_attempts_total, "sink"), attempts + 1);
  auto peer = listener.accept();
  EXPECT_EQ(peer.read_frame(), wire::token_frame(kToken));

  // No credit was ever granted: control elements do not need any.
  sink->on_watermark({-1, true});
  EXPECT_EQ(peer.read_frame(), concat({bytes({0, 0, 0, 9, 6}), ByteVec(8, std::byte{0xFF})}));
  sink->on_barrier({7, false, CheckpointBarrier::Mode::Unaligned});
  EXPECT_EQ(peer.read_frame(), bytes({0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 7, 1}));
  sink->close_cancelled();
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_close_send_total, "sink"), closes + 1);
  EXPECT_EQ(peer.read_frame(), bytes({0, 0, 0, 2, 3, 1}));
  EXPECT_TRUE(peer.read_to_end().empty());  // the write side is shut down
  sink->on_watermark({1, false});           // after close: dropped without an error
}

// A bridge sink opened to a raw peer that has read its token.
struct ConnectedSink {
  testing::RawListener listener;
  std::unique_ptr<NetworkBridgeSink<std::int64_t>> sink = bridge_sink(listener.port());
  testing::RawSocket peer = [this] {
    sink->open();
    auto accepted = listener.accept();
    accepted.read_frame();  // token
    return accepted;
  }();
};

TEST(ChannelSink, BigBatchesGoAsSlicesThatEachTakeTheirCredit) {
  ConnectedSink edge;
  auto& sink = edge.sink;
  auto& peer = edge.peer;
  const std::uint64_t sent_bytes = testing::net_counter(metrics::name::net_bridge_bytes_total, "sink");
  const std::uint64_t sent_records = testing::net_counter(metrics::name::net_bridge_records_total, "sink");
  const std::uint64_t exhausted = testing::net_counter(metrics::name::net_bridge_credit_exhaustion_total, "sink");

  peer.send(wire::credit_frame(2048));
  const Batch<std::int64_t> big = testing::int64_range(0, 2049);  // stays the caller's
  std::thread sender([&] { sink->on_data(big); });
  const ByteVec first = peer.read_frame();
  const ByteVec second = peer.read_frame();
  EXPECT_EQ(records_in(first), 1024u);
  EXPECT_EQ(records_in(second), 1024u);
  // The last record waits for one more credit.
  while (testing::net_counter(metrics::name::net_bridge_credit_exhaustion_total, "sink") == exhausted) std::this_thread::yield();
  peer.send(wire::credit_frame(1));
  const ByteVec third = peer.read_frame();
  sender.join();
  EXPECT_EQ(records_in(third), 1u);
  EXPECT_EQ(big.size(), 2049u);
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_records_total, "sink") - sent_records, 2049u);
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_bytes_total, "sink") - sent_bytes,
            first.size() + second.size() + third.size());
  EXPECT_EQ(sink->channel_sink().available_credit(), 0u);

  // Up to 2048 records go whole; an empty batch needs no credit.
  peer.send(wire::credit_frame(2048));
  sink->on_data(testing::int64_range(0, 2048));
  EXPECT_EQ(records_in(peer.read_frame()), 2048u);
  sink->on_data(Batch<std::int64_t>());
  EXPECT_EQ(records_in(peer.read_frame()), 0u);
  // The close waits for the receiver to close once it has read the end of the stream.
  std::thread receiver([peer = std::move(peer)]() mutable {
    EXPECT_EQ(peer.read_frame(), wire::end_of_stream_frame(false));
  });
  sink->close();
  receiver.join();
}

// However a batch is encoded, its frame carries the IPC stream of the
// batcher's record batch, byte for byte, whatever came before it.
TEST(ChannelSink, BatchFramesCarryTheStreamOfTheirRecordBatch) {
  ConnectedSink edge;
  auto& sink = edge.sink;
  auto& peer = edge.peer;
  Batch<std::int64_t> one_without_time = testing::int64_range(-5, 7);
  one_without_time.records[3].event_time.reset();
  Batch<std::int64_t> extremes;
  extremes.emplace(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  extremes.emplace(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min());
  const auto form = int64_arrow_batcher();
  const Batch<std::int64_t> columnar(form.build(testing::int64_range(40, 5)), 5, nullptr);
  struct Case {
    const char* what;
    Batch<std::int64_t> batch;
  };
  const std::vector<Case> cases = {
      {"1024 rows", testing::int64_range(0, 1024)},
      {"1024 other rows", testing::int64_range(77, 1024)},
      {"one row", testing::int64_range(3, 1)},
      {"a row without a time", one_without_time},
      {"1024 rows again", testing::int64_range(9, 1024)},
      {"values at their limits", extremes},
      {"a columnar batch", columnar},
      {"2048 rows", testing::int64_range(1, 2048)},
  };
  for (const auto& c : cases) {
    peer.send(wire::credit_frame(static_cast<std::uint32_t>(c.batch.size())));
    sink->on_data(c.batch);
    EXPECT_EQ(peer.read_frame(), wire::batch_frame(*form.build(c.batch))) << c.what;
  }
  std::thread receiver([peer = std::move(peer)]() mutable {
    EXPECT_EQ(peer.read_frame(), wire::end_of_stream_frame(false));
  });
  sink->close();
  receiver.join();
}

// A sink whose stage flushes it before waiting for input holds its frames
// back and writes them in runs: at the flush, before any wait for credit
// (else both ends would wait) and at the close, always in order.
TEST(ChannelSink, FramesHeldAfterAFlushLeaveBeforeAWaitForCreditAndAtTheClose) {
  ConnectedSink edge;
  auto& sink = edge.sink;
  auto& peer = edge.peer;
  const std::uint64_t sent_bytes = testing::net_counter(metrics::name::net_bridge_bytes_total, "sink");
  peer.send(wire::credit_frame(2048));
  sink->on_input_idle();

  sink->on_watermark({5, false});
  sink->on_data(testing::int64_range(0, 1024));
  sink->on_data(testing::int64_range(0, 1024));
  // No credit left for this one: what is held goes out, then the sink waits.
  std::thread sender([&] { sink->on_data(testing::int64_range(0, 1000)); });
  EXPECT_EQ(peer.read_frame(), wire::watermark_frame({5, false}));
  const ByteVec first = peer.read_frame();
  const ByteVec second = peer.read_frame();
  EXPECT_EQ(records_in(first), 1024u);
  EXPECT_EQ(records_in(second), 1024u);
  peer.send(wire::credit_frame(1000));
  sender.join();
  sink->on_input_idle();
  const ByteVec third = peer.read_frame();
  EXPECT_EQ(records_in(third), 1000u);

  sink->on_barrier({3, false, CheckpointBarrier::Mode::Aligned});
  std::thread receiver([peer = std::move(peer)]() mutable {
    EXPECT_EQ(peer.read_frame(), wire::barrier_frame({3, false, CheckpointBarrier::Mode::Aligned}));
    EXPECT_EQ(peer.read_frame(), wire::end_of_stream_frame(false));
  });
  sink->close();
  receiver.join();
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_bytes_total, "sink") - sent_bytes,
            13 + first.size() + second.size() + third.size() + 14 + 6);
}

TEST(ChannelSink, APeerThatLeavesFailsTheSendUnlessClosing) {
  testing::RawListener listener;
  auto sink = bridge_sink(listener.port());
  sink->open();
  listener.accept();  // and gone at once, granting nothing
  try {
    sink->on_data(testing::int64_range(0, 10));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "network_bridge_sink: failed to send a batch of 10 records to its downstream peer, so those records "
              "are NOT in the stream. The channel rejected the element while the job was still running (peer gone, "
              "or an element the wire cannot admit). Failing the task rather than continuing with a silently short "
              "stream.");
  }
  sink->close();
  EXPECT_NO_THROW(sink->on_data(testing::int64_range(0, 10)));

  // A write to a peer that is gone: one send error, and no bytes counted for it.
  testing::RawListener other;
  auto writer = bridge_sink(other.port());
  writer->open();
  other.accept();
  const std::uint64_t errors = testing::net_counter(metrics::name::net_bridge_send_errors_total, "sink");
  const std::uint64_t sent = testing::net_counter(metrics::name::net_bridge_bytes_total, "sink");
  std::uint64_t written = 0;
  bool failed = false;
  // The first writes may still be taken before the reset comes back.
  for (int i = 0; i < 1000 && !failed; ++i) {
    try {
      writer->on_watermark({i, false});
      ++written;
    } catch (const std::runtime_error& e) {
      failed = true;
      EXPECT_EQ(std::string(e.what()).rfind("network_bridge_sink: failed to send a watermark to its downstream peer", 0),
                0u);
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_send_errors_total, "sink"), errors + 1);
  EXPECT_EQ(testing::net_counter(metrics::name::net_bridge_bytes_total, "sink") - sent, 13 * written);
}

TEST(ChannelSink, ConnectFailuresName) {
  const std::uint16_t port = testing::dead_port();
  const std::string failed = "NetworkChannelSink::connect failed for 127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string token;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing listens", kToken, failed},
           {"an edge without a token", "", failed + " (the edge has no token, so its receiver admits no peer)"}}) {
    auto sink = bridge_sink(port, c.token);
    try {
      sink->open();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    EXPECT_NO_THROW(sink->close());  // never connected: nothing to end
  }
}

}  // namespace
}  // namespace rivul::network
