#pragma once

// A bare listening socket on 127.0.0.1 for tests: shows whether anything
// connected, serves one request while keeping the bytes exactly as they
// arrived, and is the socket of the servers that answer with raw bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace platform::test_support {

class RawListener final {
 public:
  explicit RawListener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() {
    for (int fd : clients_) close(fd);
    close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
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

  // With a backlog of 0, one connection fills the accept queue, and the
  // kernel leaves further connection attempts unanswered.
  void FillBacklog() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    clients_.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "cannot connect to 127.0.0.1";
    }
  }

  // The listening socket, for a server that polls it with its connections.
  int fd() const { return fd_; }
  // A connection that waits to be accepted (the caller closes it); -1 when
  // there is none.
  int Accept() { return HasPendingConnection() ? accept(fd_, nullptr, nullptr) : -1; }

  // Accepts one connection (waiting at most 10 s), reads one request (head
  // and a body of the declared length), answers `reply` and returns the
  // request's bytes; empty when nothing connected.
  std::string ServeOne(const std::string& reply) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return "";
    int conn = Accept();
    if (conn < 0) return "";
    std::string data;
    char buf[4096];
    while (RequestSize(data) == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    (void)!write(conn, reply.data(), reply.size());
    close(conn);
    return data;
  }

  // The length of the first request in `data`: its head and a body of the
  // declared length; npos while that has not all arrived.
  static std::size_t RequestSize(const std::string& data) {
    std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    std::string head = data.substr(0, end + 2);
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t size = end + 4;
    std::size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) size += std::stoul(head.substr(at + 17));
    return data.size() < size ? std::string::npos : size;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;  // connections made by FillBacklog
};

// A port of 127.0.0.1 on which nothing listens (a listener held it a moment
// ago), for a connection that must be refused.
inline int ClosedPort() {
  RawListener gone;
  return gone.port();
}

}  // namespace platform::test_support
