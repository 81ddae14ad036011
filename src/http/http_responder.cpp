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

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

// Waits for fd to become readable (or writable) until the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return;  // the client went away or stopped reading
  }
}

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

}  // namespace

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
    const std::string error = std::strerror(errno);
    ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    throw std::runtime_error("http responder: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run_(); });
}

HttpResponder::~HttpResponder() { stop(); }

void HttpResponder::stop() {
  if (stopping_.exchange(true)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpResponder::run_() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    answer_(fd);
    ::close(fd);
  }
}

void HttpResponder::answer_(int fd) {
  const Clock::time_point deadline = Clock::now() + kClientTimeout;
  auto reply = [&](const HttpResponse& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) +
                       "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                       "\r\nConnection: close\r\n";
    if (r.status == 401) head += "WWW-Authenticate: Bearer\r\n";
    head += "\r\n";
    send_all(fd, head + r.body, deadline);
  };
  std::string request;
  std::size_t end = std::string::npos;
  char buffer[4096];
  while (end == std::string::npos) {
    if (request.size() >= kMaxRequestBytes) return reply({431, "request head too large", "text/plain"});
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      request.append(buffer, static_cast<std::size_t>(n));
      end = request.find("\r\n\r\n");
      continue;
    }
    if (n == 0) return;  // closed before a whole request
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, deadline)) continue;
    return reply({408, "request timeout", "text/plain"});
  }
  if (end > kMaxRequestBytes) return reply({431, "request head too large", "text/plain"});
  const std::string_view head(request.data(), end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return reply({400, "malformed request line", "text/plain"});
  }
  if (line.substr(0, sp1) != "GET") return reply({405, "only GET is served", "text/plain"});
  std::string authorization;
  for (std::size_t at = line_end; at != std::string_view::npos && at < head.size();) {
    const std::size_t start = at + 2;
    const std::size_t next = head.find("\r\n", start);
    const std::string_view header = head.substr(start, next == std::string_view::npos ? head.npos : next - start);
    if (const std::size_t colon = header.find(':'); colon != std::string_view::npos) {
      if (lower(trim(header.substr(0, colon))) == "authorization") authorization = trim(header.substr(colon + 1));
    }
    at = next;
  }
  if (!token_.empty()) {
    constexpr std::string_view kScheme = "Bearer ";
    const bool bearer = authorization.size() >= kScheme.size() &&
                        lower(authorization.substr(0, kScheme.size())) == lower(kScheme);
    if (!bearer || !constant_time_equal(std::string_view(authorization).substr(kScheme.size()), token_)) {
      return reply({401, "a bearer token is required", "text/plain"});
    }
  }
  HttpRequest req{std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
  HttpResponse response;
  try {
    response = handler_(req);
  } catch (const std::exception& e) {
    response = {500, e.what(), "text/plain"};
  }
  reply(response);
}

}  // namespace rivul::http
