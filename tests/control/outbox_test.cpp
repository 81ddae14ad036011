/*
 * Checks how an outbox queues frames for a connection, stops when a bound, a flush deadline or an
 * abort is hit, and reports this through its snapshot, a discard metric and the log. Most tests
 * put the outbox on one end of a local socket pair and play the remote side on the other. With no
 * thread in run_writer, posted frames stay queued, which makes the overflow cases repeatable; the
 * ordering and stall tests start such a thread and join it before they read the final counts. post
 * returns true when it refuses a frame, so EXPECT_FALSE marks an accepted one.
 */
#include "control/outbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/wait.h"
#include "logging/log_buffer.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/connection.h"
#include "runtime/network/network_socket.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection whose peer end the test holds as a raw descriptor.
struct Pipe {
  std::shared_ptr<network::Connection> conn;
  int peer = -1;

  // A positive buffer shrinks the outbox's send buffer and the peer's receive buffer, so that a
  // writer blocks after little data; 0 keeps the system defaults.
  explicit Pipe(int buffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (buffer > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
      ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    }
    conn = network::make_plain_connection(fds[0]);
    peer = fds[1];
  }
  // Closes the peer end alone, since fds[0] was handed to conn.
  ~Pipe() { network::NetworkSocket::close(peer); }

  // A stream socket keeps no frame boundaries, so callers tell frames apart by reading the exact
  // sizes they posted.
  std::vector<std::byte> read(std::size_t n) const {
    std::vector<std::byte> out(n);
    EXPECT_TRUE(network::NetworkSocket::recv_all(peer, out.data(), n));
    return out;
  }
};

// A size of 0 gives an empty but non-null frame. The writer test relies on the difference: the
// empty frame is accepted, a null pointer is refused.
Outbox::FramePtr frame_of(std::size_t size, std::byte fill = std::byte{7}) {
  return std::make_shared<const std::vector<std::byte>>(size, fill);
}

// Lines of the outboxes named in `names` logged since `since`.
std::vector<std::string> outbox_lines(std::int64_t since, std::initializer_list<std::string_view> names) {
  std::vector<std::string> lines;
  // The log buffer is global, so the time and the outbox names keep out lines of other tests.
  for (const auto& r : LogBuffer::global().tail(1024, "", since, "coordinator.outbox")) {
    for (std::string_view n : names) {
      // rfind from position 0 can match at the start alone, which makes this a prefix test. The ":
      // " keeps a name from matching a longer one that begins with it.
      if (r.message.rfind(std::string(n) + ": ", 0) == 0) lines.push_back(r.message);
    }
  }
  return lines;
}

// Wall-clock time less one millisecond, so that a line logged within the same millisecond as this
// call still counts as later.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() -
         1;
}

TEST(OutboxTest, ControlOverflowStopsTheWholeOutboxAndSaysWhy) {
  const std::int64_t since = now_ms();
  // The counter is global and may hold counts from earlier tests, so the test compares its growth
  // and not its value.
  const auto discarded = [] {
    return MetricsRegistry::global()
        .counter("rivul_coordinator_outbound_frames_discarded_total{class=\"control\",reason=\"overflow\"}")
        .value();
  };
  const std::uint64_t before = discarded();
  Pipe pipe;
  // The limits are, in order, queued control frames, queued control bytes and queued bulk bytes.
  // Here a single control frame fills the queue.
  Outbox outbox(pipe.conn, "worker 'w1'", OutboxLimits{1, 1 << 20, 1 << 20});
  EXPECT_FALSE(outbox.post(frame_of(10), FrameClass::control));
  EXPECT_TRUE(outbox.post(frame_of(10), FrameClass::control));
  const OutboxSnapshot s = outbox.snapshot();
  EXPECT_EQ(s.state, Outbox::State::stopped);
  EXPECT_EQ(s.stop_reason, OutboxStopReason::overflow);
  // Counts the frame that was queued when the outbox stopped. The refused one never entered the
  // queue and shows only in post's result.
  EXPECT_EQ(s.frames_discarded, 1u);
  EXPECT_FALSE(outbox.quiet()) << "a stopped outbox is for the watchdog to judge";
  EXPECT_EQ(discarded() - before, 1u);
  EXPECT_EQ(outbox_lines(since, {"worker 'w1'"}),
            std::vector<std::string>{"worker 'w1': stopped sending (overflow), 1 frame discarded: a control frame "
                                     "found 1 control frames queued, against a bound of 1"});
  // Stopped: the transport is closed and nothing more is queued.
  EXPECT_TRUE(outbox.post(frame_of(1), FrameClass::control));
  std::byte b;
  // A result of 0 is end of stream: the peer sees the close and no frame bytes, as no writer ever
  // ran.
  EXPECT_EQ(network::NetworkSocket::recv_some(pipe.peer, &b, 1), 0);
}

// A bound is compared with what is already queued, without the new frame. Against 1000 bulk bytes,
// a 5000-byte frame enters the empty queue and the next 1-byte frame is refused. In the last case
// two 10-byte control frames pass beside 5000 bulk bytes; the 150-byte one then finds 2 frames
// against a bound of 2, although the 20 control bytes queued are below 100.
TEST(OutboxTest, BoundsApplyPerClass) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, FrameClass>> posts;
    std::vector<bool> refused;
    const char* message;  // of the stop, if any
  };
  const OutboxLimits limits{2, 100, 1000};
  const Case cases[] = {
      {"a bulk frame larger than the bound fits an empty bulk queue",
       {{5000, FrameClass::bulk}, {1, FrameClass::bulk}},
       {false, true},
       "a bulk frame found 5000 bytes of bulk frames queued, against a bound of 1000"},
      {"control bytes bound",
       {{150, FrameClass::control}, {1, FrameClass::control}},
       {false, true},
       "a control frame found 150 bytes of control frames queued, against a bound of 100"},
      {"classes do not refuse each other",
       {{5000, FrameClass::bulk}, {10, FrameClass::control}, {10, FrameClass::control}, {150, FrameClass::control}},
       {false, false, false, true},
       "a control frame found 2 control frames queued, against a bound of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    Outbox outbox(pipe.conn, "o", limits);
    for (std::size_t i = 0; i < c.posts.size(); ++i)
      EXPECT_EQ(outbox.post(frame_of(c.posts[i].first), c.posts[i].second), c.refused[i]) << i;
    EXPECT_EQ(outbox.snapshot().stop_message, c.message);
  }
}

TEST(OutboxTest, WriterSendsInPostingOrderAndClosesAfterFlush) {
  Pipe pipe;
  auto outbox = std::make_shared<Outbox>(pipe.conn, "o", OutboxLimits{});
  // A null frame is refused without stopping the outbox, so the posts below are still accepted.
  EXPECT_TRUE(outbox->post(nullptr, FrameClass::control));
  EXPECT_TRUE(outbox->quiet());
  EXPECT_FALSE(outbox->post(frame_of(3, std::byte{1}), FrameClass::control));
  EXPECT_FALSE(outbox->quiet()) << "a frame waits";
  EXPECT_FALSE(outbox->post(frame_of(200000, std::byte{2}), FrameClass::bulk));
  EXPECT_FALSE(outbox->post(frame_of(0), FrameClass::control));
  EXPECT_FALSE(outbox->post(frame_of(2, std::byte{3}), FrameClass::control));
  std::thread writer([outbox] { outbox->run_writer(); });
  EXPECT_EQ(pipe.read(3), std::vector<std::byte>(3, std::byte{1}));
  EXPECT_EQ(pipe.read(200000), std::vector<std::byte>(200000, std::byte{2}));
  EXPECT_EQ(pipe.read(2), std::vector<std::byte>(2, std::byte{3}));
  outbox->run_writer();  // a second writer returns at once
  outbox->close_after_flush(Clock::now() + 5s);
  EXPECT_TRUE(outbox->wait_closed(Clock::time_point::max()));
  writer.join();
  const OutboxSnapshot s = outbox->snapshot();
  EXPECT_EQ(s.state, Outbox::State::closed);
  EXPECT_TRUE(outbox->quiet()) << "everything was written";
  EXPECT_EQ(s.frames_written, 4u);  // the empty frame counts as written
  // 3 + 200000 + 0 + 2 bytes; the null frame adds to neither count.
  EXPECT_EQ(s.bytes_written, 200005u);
  EXPECT_TRUE(outbox->post(frame_of(1), FrameClass::control)) << "a draining or closed outbox refuses";
  EXPECT_EQ(outbox->snapshot().frames_discarded, 0u);
  std::byte b;
  EXPECT_EQ(network::NetworkSocket::recv_some(pipe.peer, &b, 1), 0) << "the transport is closed";
}

TEST(OutboxTest, StallClockGrowsBehindAPeerThatDoesNotRead) {
  const std::int64_t since = now_ms();
  Pipe pipe(4096);
  auto outbox = std::make_shared<Outbox>(pipe.conn, "worker 'slow'", OutboxLimits{});
  EXPECT_EQ(outbox->stalled_for(Clock::now()), Clock::duration::zero()) << "idle";
  // 8 MiB cannot fit the shrunken buffers and nobody reads the peer end, so this send cannot
  // finish.
  EXPECT_FALSE(outbox->post(frame_of(8 << 20), FrameClass::bulk));
  EXPECT_FALSE(outbox->post(frame_of(16), FrameClass::control));
  std::thread writer([outbox] { outbox->run_writer(); });
  // The writer fills the socket buffers, then blocks in one send.
  ASSERT_TRUE(testing::wait_until([&] { return outbox->stalled_for(Clock::now()) > 200ms; }, 10s));
  const auto first = outbox->stalled_for(Clock::now());
  EXPECT_FALSE(outbox->quiet()) << "a write is under way";
  ASSERT_TRUE(testing::wait_until([&] { return outbox->stalled_for(Clock::now()) > first + 100ms; }, 10s));
  outbox->restart_stall_clock(Clock::now());
  // The restart brings the clock below the first reading, which was above 200 ms, although the
  // same send is still blocked.
  EXPECT_LT(outbox->stalled_for(Clock::now()), first);

  // A flush deadline that passes with frames left stops the outbox, which
  // unblocks the writer.
  outbox->close_after_flush(Clock::now() + 50ms);
  outbox->close_after_flush(Clock::now() + 1h);  // the earlier deadline stays
  // False because the outbox stops at its 50 ms deadline instead of closing.
  EXPECT_FALSE(outbox->wait_closed(Clock::now() + 100ms));
  writer.join();
  const OutboxSnapshot s = outbox->snapshot();
  EXPECT_EQ(s.stop_reason, OutboxStopReason::flush_deadline);
  EXPECT_EQ(outbox->stalled_for(Clock::now()), Clock::duration::zero()) << "stopped";
  // The bulk frame counts as discarded although part of it had reached the socket: with the
  // control frame behind it, that makes 2.
  EXPECT_EQ(outbox_lines(since, {"worker 'slow'"}), std::vector<std::string>{"worker 'slow': stopped sending (flush_deadline), 2 frames "
                                                          "discarded (1 of them bulk): the flush deadline passed with "
                                                          "frames unwritten"});
}

TEST(OutboxTest, AbortsAndReleasesReportOnlyWhatTheyDiscard) {
  const std::int64_t since = now_ms();
  {
    Pipe pipe;
    Outbox outbox(pipe.conn, "empty", OutboxLimits{});
    outbox.abort("nothing queued");  // no line
    EXPECT_EQ(outbox.snapshot().stop_message, "nothing queued");
    outbox.abort("second");  // the first stop wins
    EXPECT_EQ(outbox.snapshot().stop_message, "nothing queued");
  }
  {
    Pipe pipe;
    Outbox outbox(pipe.conn, "closed", OutboxLimits{});
    outbox.close_after_flush(Clock::now() + 1s);
    // With nothing queued the close completes without a writer, so a wait that ends at once still
    // succeeds.
    EXPECT_TRUE(outbox.wait_closed(Clock::now()));
    outbox.abort("after close");  // changes nothing
    EXPECT_EQ(outbox.snapshot().state, Outbox::State::closed);
  }
  {
    Pipe pipe;
    Outbox outbox(pipe.conn, "queued", OutboxLimits{});
    outbox.post(frame_of(5), FrameClass::control);
    outbox.abort("replaced by a new session of the same worker");
  }
  {
    Outbox outbox(nullptr, "no transport", OutboxLimits{});
    outbox.run_writer();
    EXPECT_EQ(outbox.snapshot().stop_reason, OutboxStopReason::write_failed);
  }
  {
    Pipe pipe;
    Outbox outbox(pipe.conn, "released", OutboxLimits{});
    outbox.release_transport();
    EXPECT_EQ(outbox.snapshot().stop_message, "the transport was released");
  }
  // An abort or release with an empty queue keeps its message in the snapshot but logs nothing,
  // while a failed write logs even with 0 frames. The silent outboxes are named too, so that a
  // line from one would fail the comparison.
  EXPECT_EQ(outbox_lines(since, {"empty", "closed", "queued", "no transport", "released"}),
            (std::vector<std::string>{
                "queued: stopped sending (aborted), 1 frame discarded: replaced by a new session of the same worker",
                "no transport: stopped sending (write_failed), 0 frames discarded: the outbox has no transport"}));
}

TEST(OutboxTest, NamesOfReasonsAndClasses) {
  EXPECT_EQ(to_string(OutboxStopReason::flush_deadline), "flush_deadline");
  // A value outside the named reasons gives a fallback text.
  EXPECT_EQ(to_string(static_cast<OutboxStopReason>(6)), "unknown");
  EXPECT_EQ(to_string(FrameClass::bulk), "bulk");
  EXPECT_EQ(to_string(static_cast<FrameClass>(2)), "unknown");
}

}  // namespace
}  // namespace rivul::cluster
