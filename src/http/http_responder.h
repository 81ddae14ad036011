#pragma once

// A minimal HTTP/1.1 server on the loopback interface for GET requests: one
// thread accepts connections and answers them one at a time, one request per
// connection. It reads at most kMaxRequestBytes of request line and headers
// and gives every client kClientTimeout to send them; anything else is
// answered with an error status. With a bearer token, a request without
// "Authorization: Bearer <token>" gets 401; the token is compared in
// constant time and never written anywhere.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace rivul::http {

struct HttpRequest {
  std::string target;  // path and query, as sent
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HttpResponder {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  static constexpr std::size_t kMaxRequestBytes = 16 * 1024;
  static constexpr std::chrono::milliseconds kClientTimeout{5000};

  // Listens on 127.0.0.1 at `port` (0: a free one) and starts answering.
  // Throws std::runtime_error when the socket cannot be made or bound. A
  // handler that throws gives 500 with its message.
  HttpResponder(Handler handler, std::string bearer_token, std::uint16_t port = 0);
  ~HttpResponder();
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Stops accepting and joins the thread; a connection being answered ends
  // first. Idempotent.
  void stop();

 private:
  void run_();
  void answer_(int fd);

  Handler handler_;
  std::string token_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace rivul::http
