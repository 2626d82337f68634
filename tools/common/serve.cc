#include "common/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace tools {

using platform::Error;

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Serves each connection on a thread of its own. A keep-alive connection
// holds its thread while it waits for the next request, so a fixed pool as
// large as the cores lets a hundred idle clients starve the next one; here
// every client is answered at once, however many keep their connections.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection() : state_(std::make_shared<State>()) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->running;
    }
    // Detached, so the thread may outlive this object by the moment it
    // takes to say it is done; the shared state outlives both.
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  }

  // Waits for every connection's thread; the server stopped accepting first.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal(std::chrono::milliseconds limit) {
  const sigset_t set = StopSignals();
  if (limit.count() <= 0) {
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
  }
  // POSIX has no portable timed sigwait, so a helper thread waits for the
  // signal; when the time runs out it is sent SIGTERM itself to end it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int sig = 0;        // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  std::thread waiter([shared, set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->sig = sig;
    shared->done = true;
    shared->cv.notify_all();
  });
  bool signalled;
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    signalled = shared->cv.wait_for(lock, limit, [&] { return shared->done; });
  }
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return signalled ? shared->sig : 0;
}

Error ServerThread::Start(httplib::Server* server, const HostPort& addr) {
  // An idle keep-alive connection holds a worker until it times out, and
  // Stop waits for the workers; a short time-out keeps shutdown quick.
  server->set_keep_alive_timeout(1);
  server->new_task_queue = [] { return new ThreadPerConnection; };
  // cpp-httplib listens with a backlog of 5, so a hundred clients that
  // connect at once see most of their handshakes dropped and retried
  // seconds later. The listening socket is caught before it is bound and
  // given the system's full backlog afterwards.
  //
  // SO_REUSEADDR alone, not cpp-httplib's default SO_REUSEPORT as well: with
  // it a second tool on a busy port would bind without error and silently
  // take a share of the first one's connections.
  auto listen_fd = std::make_shared<int>(-1);
  server->set_socket_options([listen_fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listen_fd = sock;
  });
  int port = addr.port;
  errno = 0;
  if (port == 0) {
    port = server->bind_to_any_port(addr.host);
  } else if (!server->bind_to_port(addr.host, port)) {
    port = -1;
  }
  if (port < 0) {
    const int err = errno;  // bind's, left as it was by the close after it
    std::string reason;
    if (err != 0) reason = ": " + platform::LowerFirst(std::strerror(err));
    return Error::Msg("cannot listen on " + BaseURL(addr.host, addr.port) +
                      reason);
  }
  if (*listen_fd >= 0 && ::listen(*listen_fd, SOMAXCONN) != 0) {
    return Error::Msg("cannot listen on " + BaseURL(addr.host, port));
  }
  server_ = server;
  port_ = port;
  url_ = BaseURL(addr.host, port);
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    done_ = true;
  });
  // Stop() is lost on a server that has not started its accept loop yet.
  while (!server_->is_running() && !done_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    thread_.join();
    return Error::Msg("cannot serve on " + url_);
  }
  return Error();
}

void ServerThread::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace tools
