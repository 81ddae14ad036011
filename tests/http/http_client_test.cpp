// The HTTP client against cpp-httplib servers in the test: plain ones on
// 127.0.0.1 and on this machine's own non-loopback address, and a TLS one
// whose self-signed certificate the test trusts through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_http_server.h"
#include "common/gate.h"
#include "common/scoped_env.h"
#include "http/http_client.h"

namespace rivul::http {
namespace {

using rivul::testing::FakeHttpServer;
using rivul::testing::Gate;

TEST(HttpClientTest, SendsRequestsAsGivenAndReportsRepliesOfAnyStatus) {
  FakeHttpServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/missing") {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
      return;
    }
    res.set_content("got " + req.method, "text/plain");
  });
  HttpClient client("127.0.0.1", server.port());

  const HttpClientResponse got = client.get("/api/v1/state?q=k1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "got GET");
  EXPECT_EQ(got.error, "");

  const HttpClientResponse posted = client.post("/v1/metrics", R"({"a":1})", "application/json");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "got POST");

  const HttpClientResponse missing = client.get("/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such thing");
  EXPECT_EQ(missing.error, "");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/state");
  EXPECT_EQ(seen[0].query, "k1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/v1/metrics");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].content_type, "application/json");
  for (const auto& r : seen) EXPECT_FALSE(r.has_authorization) << r.path;
}

TEST(HttpClientTest, BearerTokenGoesWithEveryRequestUntilCleared) {
  FakeHttpServer server;
  for (const char* host : {"127.0.0.1", "localhost", "http://127.0.0.1"}) {
    SCOPED_TRACE(host);
    HttpClient client(host, server.port());
    const std::size_t before = server.requests().size();
    client.set_bearer_token("s3cret");
    EXPECT_EQ(client.get("/a").status, 200);
    EXPECT_EQ(client.post("/b", "x", "text/plain").status, 200);
    client.set_bearer_token("");
    EXPECT_EQ(client.get("/c").status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 3);
    EXPECT_EQ(seen[before].authorization, "Bearer s3cret");
    EXPECT_EQ(seen[before + 1].authorization, "Bearer s3cret");
    EXPECT_FALSE(seen[before + 2].has_authorization);
  }
}

// CR or LF in a token would end the header and start one of the token's
// choosing; every control character is refused and the old token stays.
TEST(HttpClientTest, ATokenWithAControlCharacterIsRefused) {
  FakeHttpServer server;
  HttpClient client("127.0.0.1", server.port());
  client.set_bearer_token("good");
  for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\tb"),
                                std::string("a\0b", 3), std::string("a\x7f")}) {
    EXPECT_THROW(client.set_bearer_token(bad), std::invalid_argument);
  }
  EXPECT_EQ(client.get("/a").status, 200);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer good");
}

// A server that keeps sending a byte at a time never trips a per-read
// timeout; the request's own deadline ends it.
TEST(HttpClientTest, ARequestDeadlineBoundsATricklingReply) {
  FakeHttpServer server(FakeHttpServer::trickle(std::chrono::milliseconds(100)));
  HttpClient client("127.0.0.1", server.port());
  client.set_request_deadline(std::chrono::milliseconds(600));
  const auto start = std::chrono::steady_clock::now();
  const HttpClientResponse r = client.get("/slow");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, HttpClient::kDeadlineError);
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_LT(waited, HttpClient::kReadTimeout);

  // Cancelled from another thread, the request in flight ends and later ones are not sent.
  HttpClient cancelled("127.0.0.1", server.port());
  std::thread canceller([&] {
    server.wait_for(2);
    cancelled.cancel();
  });
  const HttpClientResponse first = cancelled.get("/slow");
  canceller.join();
  EXPECT_EQ(first.error, HttpClient::kCancelledError);
  EXPECT_EQ(cancelled.get("/later").error, HttpClient::kCancelledError);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientTest, NoServerListeningIsAnErrorValue) {
  std::uint16_t port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  HttpClient client("127.0.0.1", port);
  for (const HttpClientResponse& r : {client.get("/"), client.post("/", "x", "text/plain")}) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.error.empty());
  }
}

// A server that accepts the request and never answers: the client gives up
// when its 5-second read timeout runs out.
TEST(HttpClientTest, SilentServerEndsInAReadTimeout) {
  Gate release;
  FakeHttpServer server([&](const httplib::Request&, httplib::Response& res) {
    release.wait();
    res.set_content("late", "text/plain");
  });
  HttpClient client("127.0.0.1", server.port());
  const auto start = std::chrono::steady_clock::now();
  const HttpClientResponse r = client.get("/slow");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.open();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "Read");
  EXPECT_GE(waited, HttpClient::kReadTimeout - std::chrono::milliseconds(100));
  EXPECT_EQ(HttpClient::kReadTimeout, std::chrono::seconds(5));
  EXPECT_EQ(HttpClient::kConnectTimeout, std::chrono::seconds(2));
  EXPECT_EQ(HttpClient::kWriteTimeout, std::chrono::seconds(5));
}

// An IPv4 address of this machine other than loopback, if it has one.
std::optional<std::string> own_non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (!is_loopback_host(text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A self-signed certificate for `ip`, written as PEM to `pem_path`, with its key.
struct TestCertificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;

  TestCertificate(const std::string& ip, const std::filesystem::path& pem_path) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rivul test"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "IP:" + ip;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(pem_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A token travels only over TLS or to a loopback address: to this machine's
// own non-loopback address over plain HTTP the request is refused unsent,
// while the same request without a token, and with the token over TLS, go
// through.
TEST(HttpClientTest, BearerTokenTravelsInTheClearOnlyToLoopback) {
  const auto address = own_non_loopback_address();
  if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";

  FakeHttpServer plain(FakeHttpServer::ok, *address);
  HttpClient client(*address, plain.port());
  client.set_bearer_token("s3cret");
  for (const HttpClientResponse& r : {client.get("/a"), client.post("/b", "x", "text/plain")}) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(r.error.find("bearer token not sent"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(plain.requests().empty());
  client.set_bearer_token("");
  EXPECT_EQ(client.get("/a").status, 200);
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].has_authorization);

  const auto pem = std::filesystem::temp_directory_path() / ("rivul-http-test-" + std::to_string(::getpid()) + ".pem");
  TestCertificate certificate(*address, pem);
  rivul::testing::ScopedEnv trust("SSL_CERT_FILE", pem.native());
  FakeHttpServer tls(FakeHttpServer::ok, *address,
                     std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key));
  HttpClient secure("https://" + *address, tls.port());
  secure.set_bearer_token("s3cret");
  const HttpClientResponse r = secure.get("/a");
  EXPECT_EQ(r.status, 200) << r.error;
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].authorization, "Bearer s3cret");

  // Without the trusted certificate the client refuses the server.
  {
    rivul::testing::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent");
    HttpClient doubting("https://" + *address, tls.port());
    const HttpClientResponse refused = doubting.get("/a");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "SSLServerVerification");
    EXPECT_EQ(tls.requests().size(), 1u);
  }
  std::filesystem::remove(pem);
}

TEST(HttpClientTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},     {"127.8.9.10", true},        {"localhost", true},
                        {"LocalHost", true},     {"::1", true},               {"[::1]", true},
                        {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},     {"10.0.0.1", false},
                        {"::2", false},          {"localhost.example", false}, {"example.com", false},
                        {"", false},             {"[::1", false}};
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// What of an error reply enters a message: at most 512 bytes of its body,
// never half a character.
TEST(HttpClientTest, ErrorBodiesAreCutBeforeTheyEnterAMessage) {
  const std::string long_body(2000, 'x');
  std::string accented = "a";
  for (int i = 0; i < 600; ++i) accented += "\xc3\xa9";  // é: byte 512 is the first half of one
  struct Case {
    std::string body;
    std::size_t kept;
  };
  const Case cases[] = {{"short", 5}, {std::string(512, 'y'), 512}, {long_body, 512}, {accented, 511}};
  for (const Case& c : cases) {
    const std::string cut = cut_error_body(c.body);
    EXPECT_EQ(cut, c.body.substr(0, c.kept));
  }

  FakeHttpServer server([&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(long_body, "text/plain");
  });
  HttpClient client("127.0.0.1", server.port());
  const HttpClientResponse r = client.get("/");
  EXPECT_EQ(r.body, long_body);
  EXPECT_EQ(describe_failure(r), "HTTP 503: " + std::string(512, 'x'));
  EXPECT_EQ(describe_failure(HttpClientResponse{0, {}, "Connection"}), "Connection");
}

}  // namespace
}  // namespace rivul::http
