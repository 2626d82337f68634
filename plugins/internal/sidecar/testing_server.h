#pragma once

// Loopback servers for the sidecar tests: one that records every request it
// answers, and (from the shared test support) a bare socket that keeps the
// exact bytes of one request or shows that nothing connected at all.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/testing/latch.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/raw_listener.h"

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

using platform::test_support::Latch;
using platform::test_support::RawListener;

// A cpp-httplib server on 127.0.0.1 (ephemeral port) that answers every
// POST and GET with the configured status and body and records the request.
class RecordingServer final {
 public:
  RecordingServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      answer(res);
    };
    http_.server().Get(".*", handle);
    http_.server().Post(".*", handle);
    http_.Start();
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

  std::string URL(const std::string& path = "") const { return http_.URL(path); }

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

  std::mutex mu_;
  Answer answer_ = [](httplib::Response& res) {
    res.status = 200;
  };                                // guarded by mu_
  std::vector<Received> requests_;  // guarded by mu_
  platform::test_support::LoopbackServer http_;  // last: stops first
};

// A context that bounds a test's request, so that a client that fails to
// give up shows as a failed assertion rather than a hung test.
inline std::pair<platform::Context, std::function<void()>> Bounded() {
  return platform::WithTimeout(platform::Context::Background(),
                               std::chrono::seconds(10));
}

// Checks an error of a call that had to fail before sending anything: it
// starts with `prefix`, wraps a cause, is of `kind` (any, for kOther),
// shows nothing of `secret`, and nothing connected to `listener`.
inline void ExpectFailedUnsent(const platform::Error& err,
                               const std::string& prefix,
                               platform::ErrorKind kind,
                               const std::string& secret,
                               const RawListener& listener) {
  EXPECT_THAT(err.message(), ::testing::StartsWith(prefix));
  EXPECT_FALSE(err.cause().ok());
  if (kind != platform::ErrorKind::kOther) {
    EXPECT_TRUE(err.Is(kind));
  }
  EXPECT_THAT(err.message(), ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_FALSE(listener.HasPendingConnection());
}

inline constexpr char kEmptyReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace sidecar::testing_server
