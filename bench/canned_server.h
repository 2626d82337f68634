#pragma once

// A deliberately small HTTP/1.1 keep-alive server on 127.0.0.1 for the
// benchmarks: one thread, poll(2) over the listening socket and its
// connections, requests framed by the blank line and Content-Length, and a
// canned answer per request. It is cheap per request so that what a
// benchmark measures is the client's cost, not the server's.

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace bench {

class CannedServer final {
 public:
  // Given the request's head (request line and header fields, up to and
  // including the blank line), returns the complete response bytes. The
  // bytes must stay valid until the next call. Runs on the server thread.
  using Handler = std::function<std::string_view(std::string_view head)>;

  explicit CannedServer(Handler handler);
  // Stops the thread and closes every socket.
  ~CannedServer();

  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // Listens on an ephemeral port of 127.0.0.1 and starts serving; false
  // when the socket could not be set up.
  bool Start();
  void Stop();

  int port() const { return port_; }
  // Connections accepted and requests answered since Start.
  long accepts() const { return accepts_.load(); }
  long requests() const { return requests_.load(); }

 private:
  void Serve();

  const Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to by Stop
  int port_ = 0;
  std::atomic<long> accepts_{0};
  std::atomic<long> requests_{0};
  std::thread thread_;
};

}  // namespace bench
