#pragma once

// A recorder plugin API on 127.0.0.1 whose events answers are written byte
// by byte by a script: the first answers (or all of them) are hostile, the
// rest a good page. Heartbeats are answered 200 at once and their arrival
// times kept. Each connection has its own thread, so a held connection
// never delays a heartbeat.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools::faults {

// One accepted connection as a script sees it. Every call returns false
// once the peer has gone or the server is stopping.
class Connection final {
 public:
  Connection(int fd, const std::atomic<bool>* stopping)
      : fd_(fd), stopping_(stopping) {}
  bool Write(std::string_view bytes);
  bool Pause(std::chrono::milliseconds d);
  // Holds the connection open until the peer closes it or the server stops.
  void Hold();

 private:
  int fd_;
  const std::atomic<bool>* stopping_;
};

// Writes an answer to an events query; returns whether the connection may
// carry another request.
using Script = std::function<bool(Connection&)>;

class HostileServer final {
 public:
  // Events queries numbered from 0 below `hostile_count` are answered by
  // `hostile`, the others with `good` (a 200 with that JSON body).
  HostileServer(Script hostile, int hostile_count, std::string good);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> beats() const;
  int events_queries() const { return queries_.load(); }

 private:
  void Accept();
  void Serve(int fd);

  const Script hostile_;
  const int hostile_count_;
  const std::string good_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;                                    // guarded by mu_
  std::vector<std::thread> threads_;                        // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> beats_;  // guarded by mu_
};

// "HTTP/1.1 200 OK" with the given extra header lines (each ending in CRLF)
// and `body`, with its Content-Length unless `headers` names a length or a
// transfer coding.
std::string Answer(std::string_view body, std::string_view headers = "");

}  // namespace tools::faults
