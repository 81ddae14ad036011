// The loopback responder as clients meet it: what it answers a GET, the
// token it asks for, and the statuses of what it does not serve.
#include "http/http_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace rivul::http
