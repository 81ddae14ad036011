#pragma once

// A small blocking HTTP/1.1 client for one server, with short fixed timeouts.
// Every outcome is a value: a reply of any status fills status and body, and
// a request that got no reply has status 0 and the transport's error text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace httplib {
class ClientImpl;
}

namespace rivul::http {

struct HttpClientResponse {
  std::int32_t status = 0;  // 0: no reply arrived
  std::string body;
  std::string error;  // empty when a reply arrived
};

class HttpClient {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{2};
  static constexpr std::chrono::seconds kReadTimeout{5};
  static constexpr std::chrono::seconds kWriteTimeout{5};

  // `host` may carry a scheme: "https://name" speaks TLS and checks the
  // server's certificate against the system's trust store; "http://name" or a
  // bare name speaks plain HTTP.
  HttpClient(std::string host, std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A non-empty token is sent as "Authorization: Bearer <token>" with every
  // later request; an empty one stops that. A token never travels in the
  // clear beyond this machine: over plain HTTP to a host that is not a
  // loopback address, a request with a token is refused unsent (status 0).
  // A token holding a control character (CR and LF would start headers of
  // their own) throws std::invalid_argument and changes nothing.
  void set_bearer_token(const std::string& token);

  // Bounds every later request as a whole, however slowly the server
  // trickles its reply: a request still running `limit` after it began is
  // cut off with status 0 and the error kDeadlineError. Zero (the default)
  // leaves only the per-step timeouts.
  void set_request_deadline(std::chrono::milliseconds limit);
  // From any thread: the request in flight ends at once and every later one
  // is refused unsent, each with status 0 and the error kCancelledError.
  void cancel();

  HttpClientResponse get(const std::string& path);
  HttpClientResponse post(const std::string& path, const std::string& body, const std::string& content_type);

  static constexpr char kDeadlineError[] = "request deadline passed";
  static constexpr char kCancelledError[] = "request cancelled";

 private:
  bool token_refused_() const noexcept;
  HttpClientResponse refusal_() const;
  template <typename Send>
  HttpClientResponse send_(Send&& send);

  std::unique_ptr<httplib::ClientImpl> client_;
  std::string host_;
  bool tls_ = false;
  bool has_token_ = false;
  std::chrono::milliseconds deadline_{0};
  std::atomic<bool> cancelled_{false};
};

// Whether `host` (a name or an address literal, IPv6 in brackets or not) is
// this machine's loopback: 127.0.0.0/8, ::1, an IPv4-mapped loopback address
// or "localhost".
bool is_loopback_host(std::string_view host) noexcept;

inline constexpr std::size_t kErrorBodyLimit = 512;

// At most kErrorBodyLimit bytes of a remote error reply's body, cut back to a
// whole UTF-8 character: what of a reply may enter a message.
std::string cut_error_body(std::string_view body);

// The text a caller puts into its own message for a reply it does not accept:
// "HTTP <status>: <cut body>", or for a request that got no reply the
// transport's error text.
std::string describe_failure(const HttpClientResponse& response);

}  // namespace rivul::http
