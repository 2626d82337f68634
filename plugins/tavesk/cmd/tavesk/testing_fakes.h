#pragma once

// Test helpers for the service process: loopback fakes of its two peers (the
// recorder and the webhook) that record what they receive and let a test
// wait for it, a pipe that collects log lines as they are written, and a
// parser for those lines.
//
// Every wait is bounded (kWaitBound), so that a fault shows as a failed
// assertion rather than a hung test, and generous, so that a loaded machine
// does not make a test flaky.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/recording_server.h"
#include "platform/testing/scratch_dir.h"

namespace tavesk::test_support {

inline constexpr std::chrono::seconds kWaitBound{30};

// Shared with the other layers' tests.
using platform::test_support::ListDir;
using platform::test_support::ReadFile;
using platform::test_support::ScratchDir;
using platform::test_support::WriteFile;
using platform::test_support::Received;
using platform::test_support::RecordingServer;
using platform::test_support::Reply;

// One event as the fake recorder serves it.
struct FakeEvent {
  std::string id;
  std::int64_t time_ms = 0;
};

// The cursor file's exact content for the position after `last`.
inline std::string CursorText(const FakeEvent& last) {
  return "{\"from_ms\":" + std::to_string(last.time_ms) + ",\"seen_ids\":[\"" +
         last.id + "\"]}\n";
}

// The recorder's plugin API. The events query answers the whole configured
// list whatever the cursor says, so that skipping what was delivered is
// left to the program under test; its query strings are kept. Heartbeats
// are kept as their bodies and answered with a chosen status, or held
// without an answer until the fake is destroyed. Any other request gets 404.
class FakeRecorder final {
 public:
  FakeRecorder() : http_([this](std::size_t, const Received& req) { return Answer(req); }) {}
  ~FakeRecorder() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  FakeRecorder(const FakeRecorder&) = delete;
  FakeRecorder& operator=(const FakeRecorder&) = delete;

  std::string URL() const { return http_.URL(); }

  void SetEvents(const std::vector<FakeEvent>& events) {
    std::string json = "[";
    for (const FakeEvent& ev : events) {
      if (json.size() > 1) json += ",";
      json += "{\"id\":\"" + ev.id + "\",\"time_ms\":" +
              std::to_string(ev.time_ms) +
              ",\"channel\":1,\"event_type\":\"motion\",\"active\":true}";
    }
    json += "]";
    std::lock_guard<std::mutex> lock(mu_);
    events_json_ = json;
  }
  void SetHeartbeatStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    heartbeat_status_ = status;
  }
  // Later heartbeats get no answer at all until the fake is destroyed.
  void HoldHeartbeats() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_heartbeats_ = true;
  }

  std::vector<std::string> Heartbeats() const { return Heartbeats(http_.requests()); }
  std::vector<std::string> EventQueries() const { return EventQueries(http_.requests()); }
  std::size_t RequestCount() const {
    std::vector<Received> all = http_.requests();
    return Heartbeats(all).size() + EventQueries(all).size();
  }

  bool WaitForHeartbeats(std::size_t n) {
    return http_.WaitFor([&](const auto& all) { return Heartbeats(all).size() >= n; },
                         kWaitBound);
  }
  bool WaitForEventQueries(std::size_t n) {
    return http_.WaitFor([&](const auto& all) { return EventQueries(all).size() >= n; },
                         kWaitBound);
  }

 private:
  static bool IsEvents(const Received& r) {
    return r.method == "GET" && r.Path().starts_with("/api/plugin/events/");
  }
  static bool IsHeartbeat(const Received& r) {
    return r.method == "POST" && r.Path() == "/api/plugin/heartbeat";
  }
  static std::vector<std::string> Heartbeats(const std::vector<Received>& all) {
    std::vector<std::string> bodies;
    for (const Received& r : all) {
      if (IsHeartbeat(r)) bodies.push_back(r.body);
    }
    return bodies;
  }
  static std::vector<std::string> EventQueries(const std::vector<Received>& all) {
    std::vector<std::string> queries;
    for (const Received& r : all) {
      if (IsEvents(r)) queries.push_back(r.Query());
    }
    return queries;
  }

  Reply Answer(const Received& req) {
    std::unique_lock<std::mutex> lock(mu_);
    if (IsEvents(req)) return Reply{200, events_json_};
    if (!IsHeartbeat(req)) return Reply{404};
    if (hold_heartbeats_) cv_.wait(lock, [this] { return closing_; });
    return Reply{heartbeat_status_};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string events_json_ = "[]";  // guarded by mu_
  int heartbeat_status_ = 200;      // guarded by mu_
  bool hold_heartbeats_ = false;    // guarded by mu_
  bool closing_ = false;            // guarded by mu_
  RecordingServer http_;            // last: stops first
};

// The heartbeat body that carries `ready` and `health`.
inline std::string HeartbeatBody(bool ready, const std::string& health) {
  return std::string("{\"ready\":") + (ready ? "true" : "false") +
         ",\"health\":\"" + health + "\"}";
}

// The webhook at "/hook". Every delivery attempt is kept; by default each
// is accepted with 200, and single attempts (counted from 1) can be given
// another status or held without an answer until the fake is destroyed.
class FakeWebhook final {
 public:
  struct Delivery {
    std::string id;  // the X-Omrik-Delivery-ID header
    std::string body;
    int status = 0;  // as answered; 0 until answered, and while held
  };

  FakeWebhook()
      : http_([this](std::size_t n, const Received& req) { return Answer(n, req); }) {}
  ~FakeWebhook() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  std::string URL() const { return http_.URL("/hook"); }

  void AnswerAttempt(std::size_t attempt, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_[attempt] = status;
  }
  void HoldAttempt(std::size_t attempt) {
    std::lock_guard<std::mutex> lock(mu_);
    held_attempt_ = attempt;
  }
  // Runs on the server's thread as each delivery arrives, before it is
  // answered.
  void SetProbe(std::function<void()> probe) {
    std::lock_guard<std::mutex> lock(mu_);
    probe_ = std::move(probe);
  }

  std::vector<Delivery> Deliveries() const { return Deliveries(http_.requests()); }
  // The delivery IDs of every attempt, in order of arrival.
  std::vector<std::string> IDs() const {
    std::vector<std::string> ids;
    for (const Delivery& d : Deliveries()) ids.push_back(d.id);
    return ids;
  }
  bool WaitForDeliveries(std::size_t n) {
    return http_.WaitFor([&](const auto& all) { return Deliveries(all).size() >= n; },
                         kWaitBound);
  }

 private:
  static bool IsDelivery(const Received& r) {
    return r.method == "POST" && r.Path() == "/hook";
  }
  static std::vector<Delivery> Deliveries(const std::vector<Received>& all) {
    std::vector<Delivery> deliveries;
    for (const Received& r : all) {
      if (IsDelivery(r)) deliveries.push_back({r.Header("X-Omrik-Delivery-ID"), r.body, r.status});
    }
    return deliveries;
  }

  // Only deliveries come to this server, so the n-th request (from 0) is
  // attempt n + 1.
  Reply Answer(std::size_t n, const Received& req) {
    if (!IsDelivery(req)) return Reply{404};
    std::function<void()> probe;
    {
      std::lock_guard<std::mutex> lock(mu_);
      probe = probe_;
    }
    if (probe) probe();
    std::unique_lock<std::mutex> lock(mu_);
    const std::size_t attempt = n + 1;
    if (held_attempt_ == attempt) cv_.wait(lock, [this] { return closing_; });
    auto it = statuses_.find(attempt);
    return Reply{it == statuses_.end() ? 200 : it->second};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::size_t, int> statuses_;  // guarded by mu_
  std::size_t held_attempt_ = 0;         // guarded by mu_; 0 for none
  std::function<void()> probe_;          // guarded by mu_
  bool closing_ = false;                 // guarded by mu_
  RecordingServer http_;                 // last: stops first
};

// One log line taken apart: time=<time> level=<level> msg=<msg> err=<err>.
struct LogRecord {
  std::string time, level, msg, err;
};

// Reads one key=value field at `*at`, unquoting a quoted value; false when
// the text there is not `key` followed by '='.
inline bool ReadLogField(std::string_view line, std::size_t* at,
                         std::string_view key, std::string* value) {
  if (line.substr(*at, key.size()) != key || line.substr(*at + key.size(), 1) != "=") {
    return false;
  }
  std::size_t i = *at + key.size() + 1;
  value->clear();
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value->push_back(line[i]);
        continue;
      }
      switch (char c = line[++i]) {
        case 'n': value->push_back('\n'); break;
        case 't': value->push_back('\t'); break;
        case 'r': value->push_back('\r'); break;
        default: value->push_back(c); break;  // \" and \\ (others unused here)
      }
    }
    if (i == line.size()) return false;  // no closing quote
    ++i;
  } else {
    while (i < line.size() && line[i] != ' ') value->push_back(line[i++]);
  }
  if (i < line.size() && line[i] == ' ') ++i;
  *at = i;
  return true;
}

// The records of `text`, one per line. A line in any other shape, or text
// after the last line feed, fails the test.
inline std::vector<LogRecord> ParseLog(std::string_view text) {
  std::vector<LogRecord> records;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "log text does not end in a line feed: " << text;
      break;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    LogRecord r;
    std::size_t at = 0;
    if (!ReadLogField(line, &at, "time", &r.time) ||
        !ReadLogField(line, &at, "level", &r.level) ||
        !ReadLogField(line, &at, "msg", &r.msg) ||
        !ReadLogField(line, &at, "err", &r.err) || at != line.size()) {
      ADD_FAILURE() << "malformed log line: " << line;
      continue;
    }
    records.push_back(std::move(r));
  }
  return records;
}

// A pipe whose read end a thread drains into memory as bytes arrive: the
// destination of a logger in the test process, or the standard error of a
// child process.
class PipeCapture final {
 public:
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Neither end may leak into a child started later; a child gets the
    // write end through an explicit dup2.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] { Drain(); });
  }
  // Waits for end of file: every writer must be gone by now.
  ~PipeCapture() {
    CloseWriter();
    reader_.join();
    close(read_fd_);
  }
  PipeCapture(const PipeCapture&) = delete;
  PipeCapture& operator=(const PipeCapture&) = delete;

  int write_fd() const { return write_fd_; }

  // Returns once every byte written to the pipe before the call has been
  // read, so that a test sees all lines of a writer that has returned. Only
  // while this process still holds the write end.
  void Flush() {
    if (write_fd_ < 0) return;
    std::unique_lock<std::mutex> lock(mu_);
    const std::size_t want = ++syncs_sent_;
    lock.unlock();
    EXPECT_EQ(write(write_fd_, &kSync, 1), 1);
    lock.lock();
    EXPECT_TRUE(cv_.wait_for(lock, kWaitBound, [&] { return syncs_seen_ >= want; }));
  }
  // Drops this process's write end; end of file follows once every other
  // holder (a child) has closed its copy.
  void CloseWriter() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }

  std::string Text() {
    Flush();
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::vector<LogRecord> Records() { return ParseLog(Text()); }

  bool WaitForLines(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return lines_ >= n; });
  }
  bool WaitForEOF(std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return eof_; });
  }

 private:
  void Drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kSync) {
          ++syncs_seen_;
          continue;
        }
        lines_ += buf[i] == '\n';
        text_.push_back(buf[i]);
      }
      cv_.notify_all();
    }
  }

  // Written by Flush and never kept: log lines hold no raw control bytes.
  static constexpr char kSync = '\x01';

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;       // guarded by mu_
  std::size_t lines_ = 0;  // guarded by mu_
  bool eof_ = false;       // guarded by mu_
  std::size_t syncs_sent_ = 0;  // guarded by mu_
  std::size_t syncs_seen_ = 0;  // guarded by mu_
};

}  // namespace tavesk::test_support
