/*
 * Runs a small HTTP/1.1 server on loopback, with one thread accepting and another for each
 * accepted connection. The constructor binds and starts the acceptor; Serve cuts requests out of
 * the byte stream and picks the answer, handing the first events queries to the script and the
 * later ones the good page. The threads share stopping_, the query counter and, under mu_, the
 * descriptors, thread handles and heartbeat times. The destructor depends on its order: stop
 * accepting, wake and join the connection threads, then close the descriptors.
 */
#include "faults/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace tools::faults {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Longest single poll, so a loop waiting on a quiet socket looks at stopping_ again after about 50
// ms.
constexpr milliseconds kTick{50};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool Connection::Write(std::string_view bytes) {
  // send may take only part of the bytes: if it takes 4000 of 10000, the next round offers the
  // remaining 6000. Empty input returns true without a look at the socket or at stopping_.
  while (!bytes.empty()) {
    if (stopping_->load()) return false;
    pollfd p{fd_, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error; without it SIGPIPE would by
    // default end the whole process.
    ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool Connection::Pause(milliseconds d) {
  const SteadyClock::time_point end = SteadyClock::now() + d;
  while (SteadyClock::now() < end) {
    if (stopping_->load()) return false;
    // A closed peer shows as readable with nothing to read.
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
    // A pause of 120 ms on a quiet socket polls for about 50, 50 and 20 ms.
    int n = poll(&p, 1, static_cast<int>(std::min(left, kTick).count()));
    if (n > 0) {
      char c;
      // Peeking leaves the byte queued for Serve to read as part of the next request.
      if (recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      // A pipelined request is not expected; wait on quietly.
      std::this_thread::sleep_for(kTick);
    }
  }
  return true;
}

void Connection::Hold() {
  while (Pause(std::chrono::seconds(1))) {
  }
}

std::string Answer(std::string_view body, std::string_view headers) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  out += headers;
  const std::string h = Lower(std::string(headers));
  // A length or transfer coding given by the caller goes out unchanged, even when it disagrees
  // with the body. Answer("[]") declares 2 bytes, while a header saying 99 stays 99.
  if (h.find("content-length:") == std::string::npos &&
      h.find("transfer-encoding:") == std::string::npos) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

HostileServer::HostileServer(Script hostile, int hostile_count, std::string good)
    : hostile_(std::move(hostile)), hostile_count_(hostile_count), good_(std::move(good)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back. If
  // a step fails, port_ stays 0 and no acceptor runs.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HostileServer::~HostileServer() {
  stopping_ = true;
  // After this join nothing can add to fds_ or threads_, so the lists below are complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown wakes a thread blocked in recv. Closing waits until the threads are joined, because
    // a closed number could be reused while one still holds it.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, which a thread recording a heartbeat needs to finish.
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<SteadyClock::time_point> HostileServer::beats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return beats_;
}

void HostileServer::Accept() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor stays listed and open until the destructor, even after its Serve has
    // returned.
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Reads requests (head and a body of the declared length) and answers each,
// until the peer closes, a script ends the connection or the server stops.
void HostileServer::Serve(int fd) {
  Connection conn(fd, &stopping_);
  std::string data;
  char buf[8192];
  for (;;) {
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (stopping_) return;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Keeps the CRLF of the last header line, and lowers the case so that names match however the
    // peer wrote them.
    const std::string head = Lower(data.substr(0, end + 2));
    std::size_t body = 0;
    if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the searched text, CRLF included. stoul skips the blank and stops at
      // the CR, so "content-length: 12" gives 12; without the header the body counts as empty.
      body = std::stoul(head.substr(at + 17));
    }
    while (data.size() < end + 4 + body) {
      if (stopping_) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes past this request stay in data and begin the next one.
    data.erase(0, end + 4 + body);

    bool again = true;
    if (head.rfind("post ", 0) == 0 && head.find("/api/plugin/heartbeat ") != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        beats_.push_back(SteadyClock::now());
      }
      again = conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    } else if (head.rfind("get ", 0) == 0 && head.find("/api/plugin/events/") != std::string::npos) {
      // Numbered across all connections, hence the atomic counter. With hostile_count_ at 2,
      // queries 0 and 1 go to the script and 2 onwards get good_.
      const int n = queries_++;
      again = n < hostile_count_ ? hostile_(conn) : conn.Write(Answer(good_));
    } else {
      again = conn.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    if (!again) {
      // Tells the peer at once that the connection is over, since the descriptor itself is closed
      // only in the destructor.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace tools::faults
