#pragma once

// Loopback stand-ins for the recorder and the webhook in the exporter's
// tests: a cpp-httplib server on 127.0.0.1 that answers from a script and
// keeps every request as it arrived.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <cctype>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httplib.h"
#include "platform/testing/loopback_server.h"

namespace exporter::fake {

// One request as the server received it.
struct Received {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string version;
  // Header fields as sent, without the ones cpp-httplib adds itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;
  int status = 0;  // what the server answered (0 until its script returned)

  std::string RequestLine() const { return method + " " + target + " " + version; }
  std::string Query() const {
    std::size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
  bool Has(const std::string& name) const { return Count(name) > 0; }
  // The first value of `name` (compared without regard to case).
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (Same(k, name)) return v;
    }
    return "";
  }
  std::size_t Count(const std::string& name) const {
    return std::count_if(headers.begin(), headers.end(),
                         [&](const auto& kv) { return Same(kv.first, name); });
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& kv : headers) names.push_back(Lower(kv.first));
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static bool Same(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
  }
};

struct Reply {
  int status = 200;
  std::string body;
};

// Answers the n-th request (from 0) to the server; runs on a server thread.
using Script = std::function<Reply(std::size_t n, const Received& req)>;

// The replies in order; the last one answers every later request.
inline Script Replies(std::vector<Reply> replies) {
  return [replies = std::move(replies)](std::size_t n, const Received&) {
    return replies[std::min(n, replies.size() - 1)];
  };
}

// Every request answered with an empty 200.
inline Script Accept() { return Replies({Reply{200, ""}}); }

class Server final {
 public:
  explicit Server(Script script) : script_(std::move(script)) {
    httplib::Server& server = http_.server();
    // One client connection may carry a whole cycle of requests.
    server.set_keep_alive_max_count(100000);
    // Stopping waits this long for an idle connection of a client that is
    // still alive (such as the process-wide default client).
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(64 << 20);
    // Head and body go out in separate writes; without this each answer
    // waits for a delayed acknowledgement.
    server.set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    http_.Start();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return http_.port(); }
  std::string URL(const std::string& path = "") const { return http_.URL(path); }

  std::vector<Received> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.method = req.method;
    r.target = req.target;
    r.version = req.version;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
          k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    // Kept before the script runs: a script may end the client's wait
    // (by cancelling its context), and the request must be on record then.
    std::size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = requests_.size();
      requests_.push_back(r);
    }
    Reply reply = script_(n, r);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_[n].status = reply.status;
    }
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
  }

  const Script script_;

  mutable std::mutex mu_;
  std::vector<Received> requests_;  // guarded by mu_, in arrival order

  platform::test_support::LoopbackServer http_;  // last: stops first
};

// One scripted answer of a RawRecorder: the bytes exactly as sent, and
// whether the connection is closed after them or left open and silent.
struct RawAnswer {
  std::string bytes;
  bool close = false;
};

// A recorder on a bare loopback socket, for answers no HTTP server would
// send: a body shorter than its declared length, a chunked body that never
// ends, bytes beyond any bound. Answers the n-th request (from 0) with
// answers[n] (the last one for every later request) and notes on which
// connection each request came. Request bodies are not expected.
class RawRecorder final {
 public:
  explicit RawRecorder(std::vector<RawAnswer> answers)
      : answers_(std::move(answers)) {
    std::signal(SIGPIPE, SIG_IGN);  // clients hang up mid-answer on purpose
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_ < 0 || pipe(wake_) != 0 ||
        bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawRecorder() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (const Conn& c : conns_) close(c.fd);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  RawRecorder(const RawRecorder&) = delete;
  RawRecorder& operator=(const RawRecorder&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // For each request so far, the number (from 0) of its connection.
  std::vector<int> connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }

 private:
  struct Conn {
    int fd;
    int number;
    std::string pending;  // bytes of a request head not yet complete
  };

  void Serve() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd >= 0) conns_.push_back({fd, accepted_++, ""});
      }
      // From the back, so that dropping a connection keeps the indices.
      for (std::size_t i = fds.size(); i-- > 2;) {
        if (fds[i].revents == 0 || Read(conns_[i - 2])) continue;
        close(conns_[i - 2].fd);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i - 2));
      }
    }
  }

  // False once the client has gone.
  bool Read(Conn& c) {
    char buf[4096];
    ssize_t n = read(c.fd, buf, sizeof(buf));
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = c.pending.find("\r\n\r\n")) != std::string::npos) {
      c.pending.erase(0, end + 4);
      std::size_t k;
      {
        std::lock_guard<std::mutex> lock(mu_);
        k = connections_.size();
        connections_.push_back(c.number);
      }
      const RawAnswer& a = answers_[std::min(k, answers_.size() - 1)];
      // A client that has read enough hangs up; the write then fails.
      (void)!write(c.fd, a.bytes.data(), a.bytes.size());
      if (a.close) shutdown(c.fd, SHUT_RDWR);
    }
    return true;
  }

  const std::vector<RawAnswer> answers_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<Conn> conns_;  // used by the serving thread only
  int accepted_ = 0;
  mutable std::mutex mu_;
  std::vector<int> connections_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace exporter::fake
