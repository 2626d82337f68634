#pragma once

// Running a tool's HTTP server until SIGINT, SIGTERM or a time limit.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/address.h"
#include "platform/error.h"

namespace tools {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that only WaitForStopSignal receives them, and
// ignores SIGPIPE. Call at the top of main, before any thread exists.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM, or until `limit` has passed when it is above
// zero. Returns the signal number, or 0 when the time limit ended the wait.
// REQUIRES: BlockStopSignals() was called.
int WaitForStopSignal(std::chrono::milliseconds limit);

// Serves a bound httplib::Server on a thread of its own, and each
// connection on a thread of its own, so any number of keep-alive clients
// are answered without waiting for one another.
class ServerThread final {
 public:
  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() { Stop(); }

  // Binds `server` (not owned; it must outlive this object) to `addr` and
  // starts serving. Requests are accepted once this returns.
  platform::Error Start(httplib::Server* server, const HostPort& addr);
  // "http://host:port" with the port actually bound.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // Stops serving and waits for the requests in progress. Idempotent.
  void Stop();

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string url_;
  int port_ = 0;
};

}  // namespace tools
