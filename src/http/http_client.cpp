/*
 * Sends blocking GET and POST requests through httplib and turns each outcome into a plain
 * response value. The constructor picks TLS or plain transport from the scheme in the host text;
 * both request methods then go through send_, which applies the token rule and the cancel flag
 * before sending and, when a deadline is set, runs a watching thread beside the request. Token and
 * deadline are unguarded members, so they are set before requests start, while the cancel flag is
 * atomic.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace rivul::http {

namespace {

// `prefix` must already be lower case, since only `text` is folded.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

HttpClientResponse response_of(httplib::Result result) {
  if (!result) return HttpClientResponse{0, {}, httplib::to_string(result.error())};
  return HttpClientResponse{static_cast<std::int32_t>(result->status), std::move(result->body), {}};
}

}  // namespace

bool is_loopback_host(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9 && starts_with_nocase(host, "localhost")) return true;
  // INET6_ADDRSTRLEN counts the closing NUL, so a host that passes fits `text` with its
  // terminator. Names are not resolved: apart from "localhost" they fail both parses below and
  // give false.
  if (host.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  std::copy(host.begin(), host.end(), text);
  text[host.size()] = '\0';
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text, v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text, v6) != 1) return false;
  const bool zero_head = std::all_of(v6, v6 + 10, [](unsigned char b) { return b == 0; });
  if (zero_head && v6[10] == 0 && v6[11] == 0) {
    return std::all_of(v6 + 12, v6 + 15, [](unsigned char b) { return b == 0; }) && v6[15] == 1;
  }
  return zero_head && v6[10] == 0xff && v6[11] == 0xff && v6[12] == 127;  // ::ffff:127.x.y.z
}

HttpClient::HttpClient(std::string host, std::uint16_t port) {
  if (starts_with_nocase(host, "https://")) {
    tls_ = true;
    host.erase(0, 8);
  } else if (starts_with_nocase(host, "http://")) {
    host.erase(0, 7);
  }
  host_ = host;
  if (tls_) {
    client_ = std::make_unique<httplib::SSLClient>(host, port);
  } else {
    client_ = std::make_unique<httplib::ClientImpl>(host, port);
  }
  client_->set_connection_timeout(kConnectTimeout);
  client_->set_read_timeout(kReadTimeout);
  client_->set_write_timeout(kWriteTimeout);
}

HttpClient::~HttpClient() = default;

void HttpClient::set_bearer_token(const std::string& token) {
  // The whole token is checked before any member changes, so a throw leaves the earlier token in
  // force. The unsigned cast keeps bytes from 0x80 up from comparing as negative and being
  // refused.
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw std::invalid_argument("HttpClient::set_bearer_token: the token holds a control character");
    }
  }
  has_token_ = !token.empty();
  if (has_token_) {
    client_->set_default_headers({{"Authorization", "Bearer " + token}});
  } else {
    client_->set_default_headers({});
  }
}

bool HttpClient::token_refused_() const noexcept { return has_token_ && !tls_ && !is_loopback_host(host_); }

HttpClientResponse HttpClient::refusal_() const {
  return HttpClientResponse{0, {}, "bearer token not sent in the clear to " + host_ + ": use https:// or a loopback address"};
}

void HttpClient::set_request_deadline(std::chrono::milliseconds limit) {
  deadline_ = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
}

void HttpClient::cancel() {
  // The flag is set before the socket is stopped, so that a request failing because of the stop
  // finds it set and reports the cancellation, not a transport error.
  cancelled_.store(true, std::memory_order_release);
  client_->stop();  // shuts the socket of a request in flight
}

template <typename Send>
HttpClientResponse HttpClient::send_(Send&& send) {
  if (token_refused_()) return refusal_();
  const HttpClientResponse cancelled{0, {}, kCancelledError};
  if (cancelled_.load(std::memory_order_acquire)) return cancelled;
  if (deadline_.count() == 0) {
    auto response = response_of(send());
    return response.status == 0 && cancelled_.load(std::memory_order_acquire) ? cancelled : response;
  }
  // A watch beside the request stops it when the deadline comes first.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool expired = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    // The predicate makes this false only when the limit passed with the request unfinished;
    // `expired` is then set before the stop that makes the request fail.
    if (!done_cv.wait_for(lock, deadline_, [&] { return done; })) {
      expired = true;
      client_->stop();
    }
  });
  httplib::Result result = send();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  watch.join();
  // A reply that did arrive is returned even if a cancel or the deadline came meanwhile; with both
  // on a failed request, the cancel is reported.
  if (!result && cancelled_.load(std::memory_order_acquire)) return cancelled;
  if (!result && expired) return HttpClientResponse{0, {}, kDeadlineError};
  return response_of(std::move(result));
}

HttpClientResponse HttpClient::get(const std::string& path) {
  return send_([&] { return client_->Get(path); });
}

HttpClientResponse HttpClient::post(const std::string& path, const std::string& body,
                                    const std::string& content_type) {
  return send_([&] { return client_->Post(path, body, content_type); });
}

std::string cut_error_body(std::string_view body) {
  if (body.size() <= kErrorBodyLimit) return std::string(body);
  // body[end] is the first byte dropped. With a three-byte character at 510 to 512, `end` steps
  // from 512 to 510 and the whole character goes.
  std::size_t end = kErrorBodyLimit;
  // Back off over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end));
}

std::string describe_failure(const HttpClientResponse& response) {
  if (response.status == 0) return response.error;
  return "HTTP " + std::to_string(response.status) + ": " + cut_error_body(response.body);
}

}  // namespace rivul::http
