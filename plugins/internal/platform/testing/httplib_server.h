#pragma once

// A cpp-httplib server on 127.0.0.1 (ephemeral port) for tests. The owner
// adds routes and settings through server() and then calls Start(); it
// declares the server as its last member, so that the server stops (and
// its handlers return) before the state they use goes.

#include <csignal>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "httplib.h"

namespace platform::test_support {

// cpp-httplib builds function-local statics (its parsers' regular
// expressions) on first use, in whichever server thread gets there first.
// Its library is not instrumented, so ThreadSanitizer cannot see that a
// second server thread reads them after they were built. Building them once
// in a server that is stopped and joined before any test's server starts
// orders that for every later thread.
inline void WarmUpHttplibOnce() {
  static const bool kWarm = [] {
    httplib::Server server;
    server.set_keep_alive_max_count(1);
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    };
    server.Get("/", ok);
    server.Post("/", ok);
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    {
      httplib::Client client("127.0.0.1", port);
      EXPECT_TRUE(client.Get("/?a=1"));
      EXPECT_TRUE(client.Post("/", "{}", "application/json"));
    }
    server.stop();
    thread.join();
    return true;
  }();
  (void)kWarm;
}

class HttplibServer final {
 public:
  HttplibServer() {
    // The tests' servers write to clients that hang up on purpose.
    std::signal(SIGPIPE, SIG_IGN);
    WarmUpHttplibOnce();
    // One request per connection unless the owner says otherwise, so that
    // stopping never waits out an idle keep-alive connection of a client.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0) << "cannot listen on 127.0.0.1";
  }
  ~HttplibServer() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  httplib::Server& server() { return server_; }

  // Serves on a thread of its own. The socket listens from construction
  // on, so connections made before this queue until accepted.
  void Start() {
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the loop runs would be lost, so wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace platform::test_support
