#pragma once

// Loopback servers for the sidecar tests: one that records every request it
// answers, and a bare socket that keeps the exact bytes of one request (or
// shows that nothing connected at all).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "httplib.h"

namespace sidecar::testing_server {

// One request as the server received it.
struct Received {
  std::string method;
  std::string path;          // as sent, still escaped
  std::string query;         // as sent, after "?"
  httplib::Headers headers;  // names compared without regard to case
  std::string body;

  std::size_t Count(const std::string& name) const {
    return headers.count(name);
  }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A one-shot event between threads.
class Latch final {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Bounded, so that a fault shows as a failed assertion, not a hung test.
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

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

// A cpp-httplib server on 127.0.0.1 (ephemeral port) that answers every
// POST and GET with the configured status and body and records the request.
class RecordingServer final {
 public:
  RecordingServer() {
    // The tests' servers write to clients that hang up on purpose.
    std::signal(SIGPIPE, SIG_IGN);
    WarmUpHttplibOnce();
    // One request per connection, so that stopping never waits out an idle
    // keep-alive connection held by the client.
    server_.set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      answer(res);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    // The socket listens from here on; connections queue until accepted.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, so wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  using Answer = std::function<void(httplib::Response&)>;

  // How later requests are answered (by default 200 with no body).
  void Reply(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  void Reply(int status, std::string body = "") {
    Reply([status, body](httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "text/plain");
    });
  }

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Received> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // The only request received; fails the test when there is not exactly one.
  Received Only() {
    std::vector<Received> all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Received() : all.front();
  }

 private:
  void Record(const httplib::Request& req) {
    Received r;
    r.method = req.method;
    std::size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body = req.body;
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Answer answer_ = [](httplib::Response& res) {
    res.status = 200;
  };                                // guarded by mu_
  std::vector<Received> requests_;  // guarded by mu_
};

// A bare listening socket on 127.0.0.1: shows whether anything connected,
// and serves one request while keeping the bytes exactly as they arrived.
class RawListener final {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // True when a connection waits to be accepted. A loopback connect
  // completes within the client's connect call, so after a call returned
  // this tells whether it tried to send at all.
  bool HasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  // Accepts one connection (waiting at most 10 s), reads one request (head
  // and a body of the declared length), answers `reply` and returns the
  // request's bytes; empty when nothing connected.
  std::string ServeOne(const std::string& reply) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return "";
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return "";
    std::string data;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      ssize_t n = read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      std::size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        want = end + 4 + ContentLength(data.substr(0, end + 2));
      }
    }
    (void)!write(conn, reply.data(), reply.size());
    close(conn);
    return data;
  }

 private:
  static std::size_t ContentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(c));
    std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  int fd_ = -1;
  int port_ = 0;
};

inline constexpr char kEmptyReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace sidecar::testing_server
