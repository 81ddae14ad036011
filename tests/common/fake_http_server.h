#pragma once

// A cpp-httplib server for tests of HTTP clients, included as
// "common/fake_http_server.h". It listens on a free port of one address,
// serves on its own thread, writes down every request and answers through a
// reply function given at construction. A reply that blocks must be released
// before the server is destroyed.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rivul::testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // without the query string
    std::string query;  // the value of the parameter "q", when present
    std::string body;
    std::string content_type;
    std::string authorization;
    bool has_authorization = false;
  };
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  static void ok(const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); }

  // A reply whose headers leave at once and whose body then follows one
  // byte per `pace` for as long as the client reads: every read the client
  // makes sees progress, so no per-read timeout ever ends the request.
  static Reply trickle(std::chrono::milliseconds pace) {
    return [pace](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [pace](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(pace);  // the trickle's pace, not a wait for an event
        return sink.write("x", 1);
      });
    };
  }

  explicit FakeHttpServer(Reply reply = ok, std::string host = "127.0.0.1",
                          std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)), reply_(std::move(reply)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Request seen{req.method,
                   req.path,
                   req.get_param_value("q"),
                   req.body,
                   req.get_header_value("Content-Type"),
                   req.get_header_value("Authorization"),
                   req.has_header("Authorization")};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(seen));
      }
      cv_.notify_all();
      reply_(req, res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind " + host);
    // The socket listens from here on; requests wait in its backlog until
    // the thread accepts them.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  ~FakeHttpServer() {
    // A stop before the accept loop runs would be lost.
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests arrived; returns them.
  std::vector<Request> wait_for(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  Reply reply_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace rivul::testing
