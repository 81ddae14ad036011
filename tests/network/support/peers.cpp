#include "network/support/peers.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/local_data_plane.h"
#include "runtime/network/network_socket.h"
#include "runtime/network/wire.h"

extern char** environ;

namespace rivul::network::testing {

ByteVec bytes(std::initializer_list<int> values) {
  ByteVec out;
  for (int v : values) out.push_back(std::byte(static_cast<unsigned char>(v)));
  return out;
}

ByteVec length_only(std::uint32_t length) {
  ByteVec out(4);
  wire::put_u32_be(out.data(), length);
  return out;
}

ByteVec frame(std::uint8_t tag, const ByteVec& body) {
  ByteVec out = length_only(static_cast<std::uint32_t>(1 + body.size()));
  out.push_back(std::byte{tag});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

RawSocket::~RawSocket() { NetworkSocket::close(fd_); }

void RawSocket::send(const ByteVec& data) {
  if (!NetworkSocket::send_all(fd_, data.data(), data.size())) throw std::runtime_error("raw send failed");
}

ByteVec RawSocket::read(std::size_t n) {
  ByteVec out(n);
  if (!NetworkSocket::recv_all(fd_, out.data(), n)) throw std::runtime_error("raw read ended early");
  return out;
}

ByteVec RawSocket::read_to_end() {
  ByteVec out;
  std::byte chunk[4096];
  for (;;) {
    const long n = NetworkSocket::recv_some(fd_, chunk, sizeof(chunk));
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

ByteVec RawSocket::read_frame() {
  ByteVec out = read(4);
  const ByteVec payload = read(wire::get_u32_be(out.data()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void RawSocket::shutdown_write() { NetworkSocket::shutdown_write(fd_); }

RawSocket connect_raw(std::uint16_t port, std::string_view token) {
  const int fd = NetworkSocket::connect_to("127.0.0.1", port);
  if (fd < 0) throw std::runtime_error("raw connect failed");
  RawSocket socket(fd);
  if (!token.empty()) socket.send(wire::token_frame(token));
  return socket;
}

RawListener::RawListener() {
  fd_ = NetworkSocket::listen_on(port_, "127.0.0.1");
  if (fd_ < 0) throw std::runtime_error("raw listen failed");
}

RawListener::~RawListener() { NetworkSocket::close(fd_); }

RawSocket RawListener::accept() {
  const int fd = NetworkSocket::accept_one(fd_);
  if (fd < 0) throw std::runtime_error("raw accept failed");
  return RawSocket(fd);
}

std::uint64_t net_counter(const char* base, const char* direction) {
  return MetricsRegistry::global().counter(metrics::labeled_name(base, {{"direction", direction}})).value();
}

std::uint16_t dead_port() {
  std::uint16_t port = 0;
  const int fd = NetworkSocket::listen_on(port, "127.0.0.1");
  NetworkSocket::close(fd);
  return port;
}

bool in_tcp_only_process() {
  constexpr char kMarkVar[] = "RIVUL_NETWORK_TEST_MARK";
  if (!LocalDataPlane::instance().enabled()) {
    // Tells the parent the test really ran here.
    if (const char* mark = std::getenv(kMarkVar)) ::unlink(mark);
    return true;
  }
  char mark[] = "/tmp/rivul-network-child-XXXXXX";
  const int mark_fd = ::mkstemp(mark);
  if (mark_fd < 0) {
    ADD_FAILURE() << "could not make the marker file";
    return false;
  }
  ::close(mark_fd);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "RIVUL_DISABLE_LOCAL_DATA_PLANE=", 31) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("RIVUL_DISABLE_LOCAL_DATA_PLANE=1");
  env_text.emplace_back(std::string(kMarkVar) + "=" + mark);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string arg = filter;
  char* argv[] = {self.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "could not start the child process";
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without the local data plane failed";
  EXPECT_NE(::access(mark, F_OK), 0) << "the child did not run the test";
  ::unlink(mark);
  return false;
}

}  // namespace rivul::network::testing
