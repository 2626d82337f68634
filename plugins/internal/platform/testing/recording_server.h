#pragma once

// A loopback HTTP server for tests that answers every GET and POST from a
// script and keeps each request as it arrived. The fakes of each layer's
// peers are scripts on top of it.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "httplib.h"
#include "platform/testing/httplib_server.h"

namespace platform::test_support {

// One request as the server received it.
struct Received {
  std::string method;
  std::string target;  // path and query exactly as sent, still escaped
  std::string version;
  // Header fields as sent, without the ones cpp-httplib adds itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;
  int status = 0;  // what the server answered (0 until its script returned)

  std::string RequestLine() const {
    return method + " " + target + " " + version;
  }
  std::string Path() const { return target.substr(0, target.find('?')); }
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
  // The header names in lower case, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& kv : headers) names.push_back(Lower(kv.first));
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static bool Same(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
  }
};

struct Reply {
  Reply(int status = 200, std::string body = "")
      : status(status), body(std::move(body)) {}
  // An answer written whole by `write` (a body that stalls, say).
  static Reply Written(std::function<void(httplib::Response&)> write) {
    Reply reply;
    reply.write = std::move(write);
    return reply;
  }

  int status;
  std::string body;  // sent as application/json when not empty
  std::function<void(httplib::Response&)> write;  // when set, all the rest
};

// Answers the n-th request (from 0) to the server; runs on a server thread
// and may block there until its test lets it go.
using Script = std::function<Reply(std::size_t n, const Received& req)>;

// The replies in order; the last one answers every later request.
inline Script Replies(std::vector<Reply> replies) {
  return [replies = std::move(replies)](std::size_t n, const Received&) {
    return replies[std::min(n, replies.size() - 1)];
  };
}

// Every request answered with an empty 200.
inline Script Accept() { return Replies({Reply{}}); }

struct RecordingOptions {
  // Lets one client connection carry many requests; otherwise each
  // connection carries one.
  bool keep_alive = false;
};

class RecordingServer final {
 public:
  explicit RecordingServer(Script script = Accept(),
                           RecordingOptions options = RecordingOptions())
      : script_(std::move(script)) {
    httplib::Server& server = http_.server();
    if (options.keep_alive) {
      server.set_keep_alive_max_count(100000);
      // Stopping waits this long for an idle connection of a client that is
      // still alive (such as the process-wide default client).
      server.set_keep_alive_timeout(2);
    }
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
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // How later requests are answered.
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }

  int port() const { return http_.port(); }
  std::string URL(const std::string& path = "") const {
    return http_.URL(path);
  }

  std::vector<Received> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  // The only request received; fails the test when there is not exactly one.
  Received Only() const {
    std::vector<Received> all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Received() : all.front();
  }

  // Waits until `done` holds for the requests so far; false when `bound`
  // passed first, so that a fault shows as a failed assertion.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
               std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return done(requests_); });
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
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = requests_.size();
      requests_.push_back(r);
      script = script_;
      cv_.notify_all();
    }
    Reply reply = script(n, r);
    if (reply.write) {
      reply.write(res);
    } else {
      res.status = reply.status;
      if (!reply.body.empty()) res.set_content(reply.body, "application/json");
    }
    std::lock_guard<std::mutex> lock(mu_);
    requests_[n].status = res.status;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;                   // guarded by mu_
  std::vector<Received> requests_;  // guarded by mu_, in arrival order

  HttplibServer http_;  // last: stops first
};

}  // namespace platform::test_support
