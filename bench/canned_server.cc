/*
 * Runs a small loopback HTTP server on one background thread. Start binds the socket and launches
 * Serve, which polls, buffers what each connection sends, cuts complete requests out of the buffer
 * and sends back what the handler returns. Stop wakes that thread through a pipe and joins it. The
 * connections belong to Serve alone, and the atomic counters let other threads watch progress.
 */
#include "canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The declared body length; 0 when the head declares none.
std::size_t ContentLength(std::string_view head) {
  // The leading newline ties the match to the start of a line, so "X-Content-Length:" is not taken
  // for it. Only the head is lowered, so this must stay lower case.
  static constexpr std::string_view kName = "\ncontent-length:";
  for (std::size_t i = 0; i + kName.size() <= head.size(); ++i) {
    std::size_t j = 0;
    while (j < kName.size() && Lower(head[i + j]) == kName[j]) ++j;
    if (j < kName.size()) continue;
    return std::strtoul(head.data() + i + kName.size(), nullptr, 10);
  }
  return 0;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into a
// false return instead of a SIGPIPE.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Connection {
  int fd;
  std::string in;
};

}  // namespace

CannedServer::CannedServer(Handler handler) : handler_(std::move(handler)) {}

CannedServer::~CannedServer() {
  Stop();
  // Closed only after Stop has joined the thread, which polls two of these descriptors.
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool CannedServer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || pipe(wake_) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  // The zeroed sin_port let the kernel pick a port, which getsockname read back.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&CannedServer::Serve, this);
  return true;
}

void CannedServer::Stop() {
  if (!thread_.joinable()) return;
  char b = 0;
  while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void CannedServer::Serve() {
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  char buf[64 * 1024];
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        conns.push_back({fd, std::string()});
        ++accepts_;
      }
    }
    // Connections accepted just now have no entry in `fds` yet.
    std::size_t polled = fds.size() - 2;
    // Sized to cover a new connection too, since the closing loop below checks every entry.
    std::vector<bool> closed(conns.size(), false);
    for (std::size_t i = 0; i < polled; ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& c = conns[i];
      ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed[i] = true;
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      // Answer every complete request; a pipelining client gets them in order.
      std::size_t start = 0;
      for (;;) {
        std::size_t end = c.in.find("\r\n\r\n", start);
        if (end == std::string::npos) break;
        std::string_view head(c.in.data() + start, end + 4 - start);
        std::size_t total = head.size() + ContentLength(head);
        // With an 80-byte head declaring 50 body bytes, total is 130; if 100 are buffered, the
        // request waits for a later recv.
        if (c.in.size() - start < total) break;
        // Counted before sending, so a client holding its response already finds it in requests().
        ++requests_;
        if (!SendAll(c.fd, handler_(head))) {
          closed[i] = true;
          break;
        }
        start += total;
      }
      c.in.erase(0, start);
    }
    // Walks backwards so that an erase shifts only entries already visited, keeping closed and
    // conns aligned.
    for (std::size_t i = conns.size(); i-- > 0;) {
      if (!closed[i]) continue;
      close(conns[i].fd);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const Connection& c : conns) close(c.fd);
}

}  // namespace bench
