/*
 * Checks how an edge between a network sink and a network source is fed, through a channel shared
 * inside the process or over TCP, and that data, endings and cancellation get across. A test
 * usually calls listen() on the source, which makes it findable in the process-wide plane and
 * yields the port. It then connects a sink to that port, pushes, ends the stream, and drains the
 * source with produce(). The plane outlives each test, so entries registered by hand have to be
 * removed by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "network/support/peers.h"
#include "network/support/stages.h"
#include "runtime/network/local_data_plane.h"
#include "runtime/network/network_bridge.h"
#include "runtime/network/wire.h"

namespace rivul::network {
namespace {

using testing::kToken;
using Element = StreamElement<std::int64_t>;
using Plane = LocalDataPlane;

// No fixed port is given, so callers have to use the one listen() returns.
std::unique_ptr<NetworkBridgeSource<std::int64_t>> source_on(const std::string& host) {
  return std::make_unique<NetworkBridgeSource<std::int64_t>>(0, int64_codec(), int64_arrow_batcher(),
                                                             kBridgeSourceName, host, kToken);
}

std::unique_ptr<NetworkChannelSink<std::int64_t>> sink_to(const std::string& host, std::uint16_t port) {
  return std::make_unique<NetworkChannelSink<std::int64_t>>(host, port, int64_codec(), int64_arrow_batcher(),
                                                            kToken);
}

TEST(LocalDataPlane, FindsASourceByItsExactAddressAndType) {
  ASSERT_TRUE(Plane::instance().enabled());
  auto any = source_on("0.0.0.0");
  const std::uint16_t port = any->channel_source().listen();
  struct Case {
    const char* host;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0", true}, {"127.0.0.1", true}, {"localhost", false}}) {
    EXPECT_EQ(Plane::instance().lookup_endpoint<std::int64_t>(c.host, port) != nullptr, c.found) << c.host;
  }
  // The element type is part of the match, so the address that was just found for int64 yields
  // null for strings.
  EXPECT_EQ(Plane::instance().lookup_endpoint<std::string>("127.0.0.1", port), nullptr);

  // A sink of another element type finds nothing and connects over TCP.
  auto other = source_on("127.0.0.1");
  const std::uint16_t other_port = other->channel_source().listen();
  NetworkChannelSink<std::string> strings("127.0.0.1", other_port, string_codec(), string_arrow_batcher(), kToken);
  other->open();
  strings.connect();
  EXPECT_FALSE(strings.is_local());
  EXPECT_EQ(Plane::make_key("127.0.0.1", 50123), "127.0.0.1:50123");
}

// The first sender decides how an edge is fed: once a sender in this process
// has the channel, the port takes no TCP peer, not even one with the token;
// once a TCP peer is admitted, the local plane no longer hands the channel out.
TEST(LocalDataPlane, AnEdgeIsFedEitherInProcessOrOverTcpNeverBoth) {
  // The sink claims the edge once before open() and once after it, since the claim has to hold
  // whether or not a thread is already admitting peers.
  for (const bool opened_first : {false, true}) {
    SCOPED_TRACE(opened_first ? "admitting thread running" : "before the admitting thread starts");
    auto source = source_on("127.0.0.1");
    const std::uint16_t port = source->channel_source().listen();
    if (opened_first) source->open();
    auto sink = sink_to("127.0.0.1", port);
    sink->connect();
    ASSERT_TRUE(sink->is_local());
    EXPECT_TRUE(source->channel_source().is_local());
    if (!opened_first) source->open();
    // Refused at connect, or closed before any credit.
    try {
      auto intruder = testing::connect_raw(port, kToken);
      // An admitted peer is sent a credit frame first, as the second half of this test shows, so
      // reading no bytes at all means the peer was turned away.
      EXPECT_EQ(intruder.read_to_end(), testing::ByteVec{});
    } catch (const std::runtime_error&) {
    }
    // Nothing consumes yet, because produce() runs later on this same thread; the batch has to fit
    // in the channel or this push would block forever.
    ASSERT_TRUE(sink->push(Element::data(testing::int64_range(0, 4))));
    sink->close_send(false);
    std::uint64_t records = 0;
    Emitter<std::int64_t> out([&](Element e) {
      records += e.batch().size();
      return true;
    });
    while (source->produce(out)) {
    }
    EXPECT_EQ(records, 4u);
    EXPECT_FALSE(source->exit_cancelled());
  }

  auto source = source_on("127.0.0.1");
  const std::uint16_t port = source->channel_source().listen();
  source->open();
  auto peer = testing::connect_raw(port, kToken);
  // Waiting for the credit frame proves the peer has been admitted; without it the lookup below
  // could run too early and still find the channel.
  EXPECT_EQ(peer.read_frame(), wire::credit_frame(wire::kInitialCredit));
  EXPECT_EQ(Plane::instance().lookup_endpoint<std::int64_t>("127.0.0.1", port), nullptr);
  EXPECT_FALSE(source->channel_source().is_local());
}

// A consumer may be waiting before anything feeds the edge: it then reads
// whichever feed takes it, the in-process channel or the admitted peer's
// socket, and over TCP the credit it returns as it reads lets the sender go
// past the first window.
TEST(LocalDataPlane, AConsumerWaitingBeforeTheEdgeIsTakenReadsWhicheverFeedTakesIt) {
  struct Case {
    const char* sink_host;  // "localhost" misses the local plane
    bool local;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true}, {"localhost", false}}) {
    SCOPED_TRACE(c.sink_host);
    auto source = source_on("127.0.0.1");
    const std::uint16_t port = source->channel_source().listen();
    source->open();
    std::uint64_t records = 0;
    std::uint64_t batches = 0;
    // Cleared only when the loop ends normally, so a consumer that throws leaves its message here
    // instead of ending the process from its thread.
    std::string error = "not run";
    std::thread consumer([&] {
      Emitter<std::int64_t> out([&](Element e) {
        records += e.batch().size();
        ++batches;
        return true;
      });
      try {
        while (source->produce(out)) {
        }
        error.clear();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    auto sink = sink_to(c.sink_host, port);
    sink->connect();
    EXPECT_EQ(sink->is_local(), c.local);
    // Five batches of 1000 must arrive as 5000 records in exactly 5 batches, so neither feed may
    // split or merge them. EXPECT is used because an ASSERT would return with the consumer still
    // joinable, which terminates the process.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sink->push(Element::data(testing::int64_range(0, 1000))));
    sink->close_send(false);
    consumer.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(records, 5000u);
    EXPECT_EQ(batches, 5u);
    EXPECT_FALSE(source->exit_cancelled());
  }
}

TEST(LocalDataPlane, IsSwitchedOffOnlyByALeadingOneReadOnce) {
  struct Case {
    const char* value;
    bool disables;
  };
  // Only the first character counts: "10" disables while "true" does not, and a null pointer
  // stands for an unset variable.
  for (const Case& c : std::vector<Case>{
           {nullptr, false}, {"", false}, {"0", false}, {"true", false}, {"1", true}, {"10", true}}) {
    EXPECT_EQ(Plane::disabled_by(c.value), c.disables) << (c.value ? c.value : "(unset)");
  }
  // Makes sure the instance exists before the variable is set, so the check after setenv shows
  // that a later change has no effect.
  ASSERT_TRUE(Plane::instance().enabled());
  ::setenv("RIVUL_DISABLE_LOCAL_DATA_PLANE", "1", 1);
  EXPECT_TRUE(Plane::instance().enabled());
  ::unsetenv("RIVUL_DISABLE_LOCAL_DATA_PLANE");
}

TEST(LocalDataPlane, ASourceGoneRefusesWhatItsSinksStillPush) {
  auto source = source_on("127.0.0.1");
  const std::uint16_t port = source->channel_source().listen();
  auto sink = sink_to("127.0.0.1", port);
  sink->connect();
  ASSERT_TRUE(sink->is_local());
  EXPECT_TRUE(sink->push(Element(Watermark{1, false})));

  // The port freed by a source that is gone may be bound again: the newer
  // entry survives the older one's removal.
  auto stale = std::make_shared<LocalDataPlane::Channel<std::int64_t>>(4);
  Plane::instance().register_endpoint<std::int64_t>("127.0.0.1", 1, stale);
  // The channel pointer says whose entry is meant. This one belongs to a different source, so the
  // entry for `stale` has to stay.
  Plane::instance().unregister_endpoint("127.0.0.1", 1, source->channel_source().channel().get());
  EXPECT_EQ(Plane::instance().lookup_endpoint<std::int64_t>("127.0.0.1", 1), stale);
  Plane::instance().unregister_endpoint("127.0.0.1", 1, stale.get());

  // Destroying the source removes its entry, and the sink that still holds the connection gets
  // false from push() instead of waiting for a reader.
  source.reset();
  EXPECT_EQ(Plane::instance().lookup_endpoint<std::int64_t>("127.0.0.1", port), nullptr);
  EXPECT_FALSE(sink->push(Element(Watermark{2, false})));
}

TEST(LocalDataPlane, TheWayTheSenderEndsReachesTheReceiver) {
  enum class End { kClean, kCancelled, kDestroyed };
  struct Case {
    const char* what;
    End end;
    bool cancelled;
  };
  for (const Case& c : std::vector<Case>{{"close_send(false)", End::kClean, false},
                                         {"close_send(true)", End::kCancelled, true},
                                         {"destroyed without close_send", End::kDestroyed, true}}) {
    SCOPED_TRACE(c.what);
    auto source = source_on("127.0.0.1");
    const std::uint16_t port = source->channel_source().listen();
    source->open();
    auto sink = sink_to("127.0.0.1", port);
    sink->connect();
    ASSERT_TRUE(sink->push(Element::data(testing::int64_range(0, 5))));
    // Destroying the sink without close_send() must look like a cancellation, so that a sender
    // lost midway is not mistaken for a complete stream.
    if (c.end == End::kDestroyed) {
      sink.reset();
    } else {
      sink->close_send(c.end == End::kCancelled);
    }
    std::uint64_t records = 0;
    Emitter<std::int64_t> out([&](Element e) {
      records += e.batch().size();
      return true;
    });
    // Reading starts only after the sender has ended, so the 5 records must outlast even a
    // cancelled end.
    while (source->produce(out)) {
    }
    EXPECT_EQ(records, 5u);  // what was pushed before the end is delivered
    EXPECT_EQ(source->exit_cancelled(), c.cancelled);
  }
}

TEST(LocalDataPlane, CancelReleasesAPushIntoAFullChannel) {
  auto source = source_on("127.0.0.1");
  const std::uint16_t port = source->channel_source().listen();
  auto sink = sink_to("127.0.0.1", port);
  sink->connect();
  // Fills the channel exactly to capacity with no reader, so each of these pushes returns at once
  // and the next one has no room.
  for (std::uint64_t i = 0; i < NetworkChannelSource<std::int64_t>::kChannelCapacity; ++i) {
    ASSERT_TRUE(sink->push(Element(Watermark{static_cast<std::int64_t>(i), false})));
  }
  // Starts as true so that only a push that really returned false can satisfy the check; join()
  // makes the value safe to read.
  bool pushed = true;
  std::thread blocked([&] { pushed = sink->push(Element(Watermark{-1, false})); });
  // May run before or after the thread starts waiting; in both orders the push has to return
  // false, or join() would hang.
  sink->cancel();
  blocked.join();
  EXPECT_FALSE(pushed);
  EXPECT_TRUE(source->exit_cancelled());
}

}  // namespace
}  // namespace rivul::network
