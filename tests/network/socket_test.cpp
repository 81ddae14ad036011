/*
 * Drives the socket helpers and the plain connection over real loopback TCP, with a raw listener
 * or raw client playing the other end. Failures come back as -1, false or nullptr, and the tests
 * also check the reason left in errno or in the result's fields. The wake tests share one pattern:
 * a wake object, once fired, ends accepts, waits and sends that would otherwise block. Descriptors
 * from the static helpers are closed by hand, while the raw peers close theirs on destruction, so
 * their scope decides when the other end disappears.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "network/support/peers.h"
#include "runtime/network/connection.h"
#include "runtime/network/network_socket.h"

namespace rivul::network {
namespace {

using testing::ByteVec;
using testing::dead_port;

TEST(NetworkSocket, ConnectToNothingFailsAndAConnectWithinBoundsTheWait) {
  const std::uint16_t port = dead_port();
  EXPECT_EQ(NetworkSocket::connect_to("127.0.0.1", port), -1);
  EXPECT_EQ(NetworkSocket::connect_to("no-such-host.invalid", port), -1);

  const auto refused = NetworkSocket::connect_within("127.0.0.1", port, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.fd, -1);
  EXPECT_EQ(refused.error, ECONNREFUSED);
  EXPECT_FALSE(refused.unresolved);
  EXPECT_EQ(refused.deadline, kNoDeadline);  // a timeout of 0 has no deadline

  // A name that does not resolve is told apart from a refused connect: the flag is set and error
  // stays 0, so a caller must look at the flag before reading error as an errno value.
  const auto unresolved = NetworkSocket::connect_within("no-such-host.invalid", port, std::chrono::milliseconds(50));
  EXPECT_TRUE(unresolved.unresolved);
  EXPECT_EQ(unresolved.error, 0);

  testing::RawListener listener;
  const auto ok = NetworkSocket::connect_within("127.0.0.1", listener.port(), std::chrono::milliseconds(5000));
  ASSERT_GE(ok.fd, 0);
  EXPECT_NE(ok.deadline, kNoDeadline);
  NetworkSocket::close(ok.fd);

  // Zero means something else here than in connect_within: the deadline is now, already due by the
  // next clock reading. The largest duration cannot be added to the current time without overflow,
  // so it has to become kNoDeadline.
  const Deadline due = NetworkSocket::deadline_after(std::chrono::milliseconds(0));
  EXPECT_LE(due, std::chrono::steady_clock::now());
  EXPECT_EQ(NetworkSocket::deadline_after(std::chrono::milliseconds::max()), kNoDeadline);
}

TEST(NetworkSocket, ListenOnTakesAddressesNotNames) {
  struct Case {
    const char* host;
    bool listens;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true}, {"0.0.0.0", true}, {"localhost", false}, {"", false}}) {
    // The port goes in and out: 0 asks for a free one and the number chosen is written back. After
    // a failed listen it must still be 0.
    std::uint16_t port = 0;
    const int fd = NetworkSocket::listen_on(port, c.host);
    EXPECT_EQ(fd >= 0, c.listens) << c.host;
    if (c.listens) {
      EXPECT_NE(port, 0) << c.host;
    } else {
      EXPECT_EQ(port, 0) << c.host;
    }
    NetworkSocket::close(fd);
  }
}

TEST(NetworkSocket, WholeBufferSendAndReceive) {
  // Zero bytes succeed before the descriptor or the pointer matters, which is why -1 and nullptr
  // are acceptable here.
  EXPECT_TRUE(NetworkSocket::send_all(-1, nullptr, 0));
  EXPECT_TRUE(NetworkSocket::recv_all(-1, nullptr, 0));

  testing::RawListener listener;
  auto client = testing::connect_raw(listener.port());
  auto server = listener.accept();
  client.send(testing::bytes({1, 2, 3}));
  // Without this end of stream the receive below would wait for a fourth byte instead of failing.
  client.shutdown_write();
  std::byte got[4];
  // Three bytes arrive, then the peer's end: four cannot be read.
  EXPECT_FALSE(NetworkSocket::recv_all(server.fd(), got, 4));
  // A failed receive still leaves what arrived in the buffer, so the third byte can be checked.
  EXPECT_EQ(got[2], std::byte{3});
}

TEST(NetworkSocket, AVanishedPeerIsAFailedSendNotASignal) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);  // a SIGPIPE would end this process

  testing::RawListener listener;
  auto client = testing::connect_raw(listener.port());
  { auto server = listener.accept(); }
  // A thousand chunks of 64 KiB make 62.5 MiB, so the loop ends even if no send ever fails.
  const ByteVec chunk(64 * 1024);
  bool failed = false;
  // The first writes may still be taken before the reset comes back.
  for (int i = 0; i < 1000 && !failed; ++i) failed = !NetworkSocket::send_all(client.fd(), chunk.data(), chunk.size());
  EXPECT_TRUE(failed);

  // The disposition must be unchanged afterwards. Ignoring SIGPIPE for the whole process would
  // also survive the loop above, but it would fail here.
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(NetworkSocket, AWokenSendGivesUpOnceTheSocketIsFull) {
  testing::RawListener listener;
  auto client = testing::connect_raw(listener.port());
  auto server = listener.accept();  // never reads
  AcceptWake wake(-1);
  wake.wake();
  // 64 MiB is meant to exceed what the socket buffers take with no reader, so the send has to
  // wait, and it is at that wait that the fired wake cancels it.
  const ByteVec big(64 << 20);
  EXPECT_FALSE(NetworkSocket::send_all(client.fd(), big.data(), big.size(), wake));
  EXPECT_EQ(errno, ECANCELED);
  // What fits goes out even after the wake.
  const ByteVec small(16);
  testing::RawListener other;
  auto c2 = testing::connect_raw(other.port());
  auto s2 = other.accept();
  EXPECT_TRUE(NetworkSocket::send_all(c2.fd(), small.data(), small.size(), wake));
}

TEST(NetworkSocket, WakeEndsAcceptWaitsAndSleeps) {
  std::uint16_t port = 0;
  const int listen_fd = NetworkSocket::listen_on(port, "127.0.0.1");
  ASSERT_GE(listen_fd, 0);
  // The kernel completes this connect into the backlog before anyone accepts, so the accept below
  // has a connection ready and must still prefer the wake.
  auto pending = testing::connect_raw(port);

  {
    AcceptWake wake(listen_fd);
    wake.wake();
    wake.wake();  // any number of wakes is harmless
    errno = 0;
    EXPECT_EQ(NetworkSocket::accept_one(listen_fd, wake), -1);
    EXPECT_EQ(errno, ECANCELED);
    // The wake is not used up by the accept it ended: a later wait on the same object returns true
    // even without a deadline.
    EXPECT_TRUE(NetworkSocket::wait_for_wake(wake, kNoDeadline));
  }
  {
    // The pending connection stayed in the backlog.
    AcceptWake fresh(listen_fd);
    const int fd = NetworkSocket::accept_one(listen_fd, fresh);
    EXPECT_GE(fd, 0);
    NetworkSocket::close(fd);
    EXPECT_FALSE(NetworkSocket::wait_for_wake(fresh, NetworkSocket::deadline_after(std::chrono::milliseconds(0))));
    errno = 0;
    EXPECT_FALSE(NetworkSocket::wait_for_connection(listen_fd, fresh,
                                                    NetworkSocket::deadline_after(std::chrono::milliseconds(0))));
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  {
    // A wake from another thread ends a wait that has no deadline.
    AcceptWake wake(listen_fd);
    // The wake may fire before or after the accept starts waiting; since it stays set, both orders
    // end the accept.
    std::thread waker([&] { wake.wake(); });
    EXPECT_EQ(NetworkSocket::accept_one(listen_fd, wake), -1);
    waker.join();
  }
  // With no deadline, a wait that merely skipped the bad descriptor would never return, so it must
  // be rejected up front.
  EXPECT_EQ(NetworkSocket::wait_ready(-1, false, nullptr, kNoDeadline), NetworkSocket::kWaitError);
  EXPECT_EQ(errno, EBADF);
  NetworkSocket::close(listen_fd);
}

TEST(Connection, CloseActsOnceAndReleasesABlockedReceive) {
  EXPECT_EQ(make_plain_connection(-1), nullptr);
  EXPECT_EQ(connect_plain("127.0.0.1", dead_port()), nullptr);

  testing::RawListener listener;
  auto conn = connect_plain("127.0.0.1", listener.port());
  ASSERT_NE(conn, nullptr);
  auto server = listener.accept();

  const ByteVec hello = testing::bytes({7, 8});
  ASSERT_TRUE(conn->send_all(hello.data(), hello.size()));
  EXPECT_EQ(server.read(2), hello);
  // The minute is far longer than the test should run, so it is close, not this timeout, that
  // frees the reader.
  ASSERT_TRUE(conn->set_recv_timeout(std::chrono::milliseconds(60000)));
  ASSERT_TRUE(conn->set_send_timeout(std::chrono::milliseconds(0)));

  std::byte buf[1];
  // The reader may reach the receive before or after the close; either way it must return false,
  // or the join would hang until the timeout.
  std::thread reader([&] { EXPECT_FALSE(conn->recv_all(buf, 1)); });
  conn->close();
  reader.join();
  conn->close();
  // is_open stays true after close, so it does not tell whether close has run; the failing send
  // does.
  EXPECT_TRUE(conn->is_open());
  EXPECT_FALSE(conn->send_all(hello.data(), hello.size()));
  // Both directions were shut down: the peer sees the end of the stream.
  EXPECT_TRUE(server.read_to_end().empty());
}

}  // namespace
}  // namespace rivul::network
