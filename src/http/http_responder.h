#pragma once

// A minimal HTTP/1.1 server on the loopback interface for GET requests, one
// request per connection. One thread accepts; up to kMaxClients connections
// are answered at once, each on a thread of its own, and one more is refused
// with 503 at once, so idle clients cannot hold back a real one for longer
// than their deadlines. A client must send its first byte within
// kFirstByteTimeout and the whole request line and headers (at most
// kMaxRequestBytes) within kClientTimeout; anything else is answered with an
// error status. With a bearer token, a request without
// "Authorization: Bearer <token>" gets 401; the token is compared in
// constant time and never written anywhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rivul::http {

struct HttpRequest {
  std::string target;  // path and query, as sent
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A request head (the bytes before the blank line) read: the target and the
// Authorization value of a GET, or the refusal's status and text.
struct RequestHead {
  int status = 200;  // not 200: refused with `text`
  std::string text;
  std::string target;
  std::string authorization;
};
RequestHead parse_request_head(std::string_view head);

class HttpResponder {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  static constexpr std::size_t kMaxRequestBytes = 16 * 1024;
  static constexpr std::size_t kMaxClients = 8;
  static constexpr std::chrono::milliseconds kFirstByteTimeout{1000};
  static constexpr std::chrono::milliseconds kClientTimeout{5000};

  // Listens on 127.0.0.1 at `port` (0: a free one) and starts answering.
  // Throws std::runtime_error when the socket cannot be made or bound. A
  // handler that throws gives 500 with its message; it may be called on
  // several threads at once.
  HttpResponder(Handler handler, std::string bearer_token, std::uint16_t port = 0);
  ~HttpResponder();
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Stops accepting, ends the connections being answered at their next wait
  // and joins the threads. Idempotent.
  void stop();

  // The token of the responder of this process that listens on the loopback
  // `port`, for a client in the same process; nothing when none does or it
  // asks for none.
  static std::optional<std::string> local_token(std::uint16_t port);

 private:
  void accept_loop_();
  void serve_loop_();
  void answer_(int fd);

  Handler handler_;
  std::string token_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread acceptor_;
  // Accepted connections wait here for an idle serving thread.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> pending_;
  std::size_t idle_ = 0;
  std::vector<std::thread> servers_;
};

}  // namespace rivul::http
