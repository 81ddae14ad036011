/*
 * Serves GET requests on the loopback interface with one accepting thread and a pool of serving
 * threads that grows on demand. The acceptor queues each connection in pending_ or refuses it with
 * 503; a serving thread takes it, reads the head, checks the token, calls the handler and closes
 * the socket. mutex_ guards the queue and the idle count, which together decide when a thread is
 * added. A byte written to the wake pipe ends the polls when the responder stops. Tokens are also
 * kept in a process-wide table by port, for clients in the same process.
 */
#include "http/http_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/secret_token.h"

namespace rivul::http {

namespace {

using Clock = std::chrono::steady_clock;

// Statuses without a case still get a phrase: 502 gives "Internal Server Error", 403 gives
// "Error".
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

// Waits for fd to become readable (or writable) until the deadline; false
// at the deadline or once `wake` is readable (the responder stops).
bool wait_for(int fd, short events, Clock::time_point deadline, int wake) {
  // The time left is computed anew on each pass, so an interrupted poll does not extend the
  // deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(left));
    // The wake pipe wins when both are ready. An error or hangup on fd also counts as ready; the
    // caller's next recv or send then reports it.
    if (n > 0) return p[1].revents == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Tries to send first and waits only when the socket buffer is full. Giving up is silent, as
// nobody is left to tell.
void send_all(int fd, std::string_view bytes, Clock::time_point deadline, int wake) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline, wake)) continue;
    return;  // the client went away or stopped reading
  }
}

// Folds ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string reply_text(const HttpResponse& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) +
                     "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                     "\r\nConnection: close\r\n";
  // HTTP requires a 401 to name the scheme the client should use.
  if (r.status == 401) head += "WWW-Authenticate: Bearer\r\n";
  head += "\r\n";
  return head + r.body;
}

// The tokens of this process's responders, by port.
std::mutex g_tokens_mutex;
// Guarded by g_tokens_mutex. The constructor adds an entry when the token is not empty, and stop()
// removes it.
std::vector<std::pair<std::uint16_t, std::string>> g_tokens;

}  // namespace

// For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the six bytes from 4,
// "/a?b=1". Header lines without a colon are skipped, and of several Authorization headers the
// last one counts. The result holds copies, so it may outlive `head`.
RequestHead parse_request_head(std::string_view head) {
  RequestHead out;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    out.status = 400;
    out.text = "malformed request line";
    return out;
  }
  if (line.substr(0, sp1) != "GET") {
    out.status = 405;
    out.text = "only GET is served";
    return out;
  }
  // `at` stands on the CRLF before the next header; it becomes npos after the last one, which ends
  // the loop.
  for (std::size_t at = line_end; at != std::string_view::npos && at < head.size();) {
    const std::size_t start = at + 2;
    const std::size_t next = head.find("\r\n", start);
    const std::string_view header = head.substr(std::min(start, head.size()),
                                                next == std::string_view::npos ? head.npos : next - start);
    if (const std::size_t colon = header.find(':'); colon != std::string_view::npos) {
      if (lower(trim(header.substr(0, colon))) == "authorization") out.authorization = trim(header.substr(colon + 1));
    }
    at = next;
  }
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  return out;
}

std::optional<std::string> HttpResponder::local_token(std::uint16_t port) {
  std::lock_guard lock(g_tokens_mutex);
  for (const auto& [p, token] : g_tokens) {
    if (p == port) return token;
  }
  return std::nullopt;
}

HttpResponder::HttpResponder(Handler handler, std::string bearer_token, std::uint16_t port)
    : handler_(std::move(handler)), token_(std::move(bearer_token)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("http responder: socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The text is taken before the close calls, which may overwrite errno.
    const std::string error = std::strerror(errno);
    ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    throw std::runtime_error("http responder: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
  }
  // getsockname has filled in the bound address, so a requested port 0 becomes the real one here.
  port_ = ntohs(addr.sin_port);
  if (!token_.empty()) {
    std::lock_guard lock(g_tokens_mutex);
    g_tokens.emplace_back(port_, token_);
  }
  // Started last, because the thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop_(); });
}

HttpResponder::~HttpResponder() { stop(); }

// The order matters: the acceptor is joined first, so servers_ no longer grows while it is walked,
// and the descriptors are closed last, after the threads that poll them have ended. A second
// caller waits on stop_mutex_ until the first has finished. A handler must not call this, as it
// would join its own thread.
void HttpResponder::stop() {
  std::lock_guard once(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  // The flag goes before the byte, so a woken thread finds it set. The byte is never read, so the
  // pipe stays readable and also ends polls that begin later.
  stopping_.store(true);
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Taking mutex_ keeps the notification from falling between a serving thread's check of the
    // flag and its sleep. It is released before the joins, since those threads need it to leave.
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }
  for (std::thread& t : servers_) t.join();
  servers_.clear();
  for (const int fd : pending_) ::close(fd);
  pending_.clear();
  {
    std::lock_guard lock(g_tokens_mutex);
    std::erase_if(g_tokens, [this](const auto& entry) { return entry.first == port_; });
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpResponder::accept_loop_() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Non-blocking, so that reads and writes return at once and wait_for alone bounds the waiting.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::unique_lock lock(mutex_);
    // idle_ counts threads not answering, and each queued connection has a claim on one. With one
    // idle thread and one connection queued, 1 >= 1 starts a second thread. The new thread is
    // counted before it runs, so the test below sees it.
    if (pending_.size() >= idle_ && servers_.size() < kMaxClients) {
      ++idle_;
      servers_.emplace_back([this] { serve_loop_(); });
    }
    if (pending_.size() >= idle_) {
      // The refusal is sent without the lock, so a slow client does not hold up the serving
      // threads.
      lock.unlock();
      send_all(fd, reply_text({503, "too many clients", "text/plain"}), Clock::now() + kFirstByteTimeout, wake_[0]);
      // What the client sent already is read, so that closing does not reset
      // the connection before it reads the answer.
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
      continue;
    }
    pending_.push_back(fd);
    ready_.notify_one();
  }
}

void HttpResponder::serve_loop_() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_.load() || !pending_.empty(); });
    // Checked before the queue: connections still waiting at a stop are left for stop() to close.
    if (stopping_.load()) return;
    const int fd = pending_.front();
    pending_.pop_front();
    // The queue and the idle count drop together under the lock, so pending_ never exceeds idle_.
    --idle_;
    lock.unlock();
    answer_(fd);
    ::close(fd);
    lock.lock();
    ++idle_;
  }
}

void HttpResponder::answer_(int fd) {
  // Both limits are fixed on entry. The first applies while nothing has arrived; the second covers
  // the rest of the head and the waits while sending the reply.
  const Clock::time_point first_byte = Clock::now() + kFirstByteTimeout;
  const Clock::time_point deadline = Clock::now() + kClientTimeout;
  const auto reply = [&](const HttpResponse& r) { send_all(fd, reply_text(r), deadline, wake_[0]); };
  std::string request;
  std::size_t end = std::string::npos;
  char buffer[4096];
  while (end == std::string::npos) {
    if (request.size() >= kMaxRequestBytes) return reply({431, "request head too large", "text/plain"});
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      request.append(buffer, static_cast<std::size_t>(n));
      // The whole buffer is searched, because the blank line may be split between two reads.
      end = request.find("\r\n\r\n");
      continue;
    }
    if (n == 0) return;  // closed before a whole request
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_for(fd, POLLIN, request.empty() ? first_byte : deadline, wake_[0])) {
      continue;
    }
    if (stopping_.load()) return;
    return reply({408, "request timeout", "text/plain"});
  }
  // The last read may pass the limit: 16383 bytes plus 4096 make 20479, so the head's own length
  // is checked too.
  if (end > kMaxRequestBytes) return reply({431, "request head too large", "text/plain"});
  const RequestHead head = parse_request_head(std::string_view(request.data(), end));
  if (head.status != 200) return reply({head.status, head.text, "text/plain"});
  if (!token_.empty()) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view authorization = head.authorization;
    // The scheme matches in any case, the token exactly. A value shorter than the scheme fails
    // here, which keeps the substr below within range.
    const bool bearer = authorization.size() >= kScheme.size() &&
                        lower(authorization.substr(0, kScheme.size())) == lower(kScheme);
    if (!bearer || !constant_time_equal(authorization.substr(kScheme.size()), token_)) {
      return reply({401, "a bearer token is required", "text/plain"});
    }
  }
  HttpResponse response;
  try {
    response = handler_(HttpRequest{head.target});
  } catch (const std::exception& e) {
    response = {500, e.what(), "text/plain"};
  }
  reply(response);
}

}  // namespace rivul::http
