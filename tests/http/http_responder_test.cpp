// The loopback responder as clients meet it: what it answers a GET, the
// token it asks for, the statuses of what it does not serve, and clients
// that hold their connection idle or open too many.
#include "http/http_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_client.h"

namespace rivul::http {
namespace {

HttpResponse echo(const HttpRequest& request) {
  if (request.target == "/fail") throw std::runtime_error("the handler failed");
  return {200, "{\"target\":\"" + request.target + "\"}"};
}

TEST(HttpResponderTest, AnswersGetsAndRefusesTheRest) {
  HttpResponder responder(echo, "");
  HttpClient client("127.0.0.1", responder.port());
  const HttpClientResponse got = client.get("/a/b?limit=3");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"target":"/a/b?limit=3"})");
  const struct {
    HttpClientResponse reply;
    int status;
  } refused[] = {
      {client.post("/a", "{}", "application/json"), 405},
      {client.get("/fail"), 500},
      {client.get("/" + std::string(HttpResponder::kMaxRequestBytes, 'x')), 431},
  };
  for (const auto& r : refused) EXPECT_EQ(r.reply.status, r.status) << r.reply.body;
  EXPECT_EQ(client.get("/fail").body, "the handler failed");

  // A client that goes away mid-request leaves the responder answering others.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(responder.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "GET /half", 9), 9);
  ::close(fd);
  EXPECT_EQ(client.get("/after").status, 200);
  responder.stop();
  EXPECT_EQ(client.get("/after").status, 0);
}

TEST(HttpResponderTest, WithATokenEveryRequestMustBearIt) {
  HttpResponder responder(echo, "s3cret");
  HttpClient client("127.0.0.1", responder.port());
  EXPECT_EQ(client.get("/x").status, 401);
  for (const char* wrong : {"s3cre", "s3cret!", "S3CRET"}) {
    client.set_bearer_token(wrong);
    EXPECT_EQ(client.get("/x").status, 401) << wrong;
  }
  client.set_bearer_token("s3cret");
  EXPECT_EQ(client.get("/x").status, 200);
}

// A connection to the responder that sends `bytes` and then nothing.
int connect_and_send(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// All the connection receives until the responder closes it.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Whether the responder has answered or closed the connection yet.
bool answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

TEST(HttpResponderTest, AClientHoldingItsConnectionDoesNotHoldBackAnother) {
  HttpResponder responder(echo, "");
  // Half a request: the first byte came, the rest may until the deadline.
  const int idle = connect_and_send(responder.port(), "GET /idle HTTP/1.1\r\n");
  ASSERT_GE(idle, 0);
  HttpClient client("127.0.0.1", responder.port());
  EXPECT_EQ(client.get("/real").status, 200);
  EXPECT_FALSE(answered(idle)) << "the second client was answered only once the first one's time was up";
  ::close(idle);

  // A client that sends nothing has a short while for its first byte.
  const int silent = connect_and_send(responder.port(), "");
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(read_to_end(silent).starts_with("HTTP/1.1 408 "));
  ::close(silent);
}

TEST(HttpResponderTest, ClientsBeyondTheBoundAreRefusedUntilOneEnds) {
  HttpResponder responder(echo, "");
  std::vector<int> held;
  for (std::size_t i = 0; i < HttpResponder::kMaxClients; ++i) {
    held.push_back(connect_and_send(responder.port(), "GET /held HTTP/1.1\r\n"));
    ASSERT_GE(held.back(), 0);
  }
  const int over = connect_and_send(responder.port(), "GET /over HTTP/1.1\r\n\r\n");
  ASSERT_GE(over, 0);
  EXPECT_TRUE(read_to_end(over).starts_with("HTTP/1.1 503 ")) << "one client more than the bound";
  ::close(over);
  for (const int fd : held) EXPECT_FALSE(answered(fd));
  for (const int fd : held) ::close(fd);
  // The held connections end as their clients close them.
  HttpClient client("127.0.0.1", responder.port());
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = client.get("/after").status;
    if (status != 200) ::poll(nullptr, 0, 10);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace rivul::http
