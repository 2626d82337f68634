#pragma once

// Loopback stand-ins for the recorder and the webhook in the exporter's
// tests: the shared recording server, kept alive across a cycle's requests,
// and a bare socket for answers no HTTP server would send.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/raw_listener.h"
#include "platform/testing/recording_server.h"

namespace exporter::test_support {

using platform::test_support::Accept;
using platform::test_support::ClosedPort;
using platform::test_support::RawListener;
using platform::test_support::Received;
using platform::test_support::Replies;
using platform::test_support::Reply;
using platform::test_support::Script;

using Server = platform::test_support::RecordingServer;

// For a server whose one client connection may carry a whole cycle of
// requests.
inline constexpr platform::test_support::RecordingOptions kKeepAlive{.keep_alive = true};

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
// connection each request came.
class RawRecorder final {
 public:
  explicit RawRecorder(std::vector<RawAnswer> answers)
      : answers_(std::move(answers)) {
    std::signal(SIGPIPE, SIG_IGN);  // clients hang up mid-answer on purpose
    if (pipe(wake_) != 0) ADD_FAILURE() << "cannot make a pipe";
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawRecorder() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (const Conn& c : conns_) close(c.fd);
    close(wake_[0]);
    close(wake_[1]);
  }
  RawRecorder(const RawRecorder&) = delete;
  RawRecorder& operator=(const RawRecorder&) = delete;

  std::string URL() const { return listener_.URL(); }

  // For each request so far, the number (from 0) of its connection.
  std::vector<int> connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }

 private:
  struct Conn {
    int fd;
    int number;
    std::string pending;  // bytes of a request not yet complete
  };

  void Serve() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0},
                                 {listener_.fd(), POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        int fd = listener_.Accept();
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
    std::size_t size;
    while ((size = RawListener::RequestSize(c.pending)) != std::string::npos) {
      c.pending.erase(0, size);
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
  RawListener listener_;
  int wake_[2] = {-1, -1};
  std::vector<Conn> conns_;  // used by the serving thread only
  int accepted_ = 0;
  mutable std::mutex mu_;
  std::vector<int> connections_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace exporter::test_support
