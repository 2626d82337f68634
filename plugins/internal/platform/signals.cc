#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kSignalByte = 's';
constexpr char kWakeByte = 'w';

// The self-pipe: the handler writes one byte per signal, the watcher thread
// reads them. It is made once and never closed, because a handler entered
// just before Stop restored the default handling may still be about to
// write, and must never find its descriptor closed or reused for another
// file. Both ends are non-blocking: a full pipe drops the byte (the watcher
// is awake anyway) instead of blocking a thread inside the handler.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

// True while a watcher is started; guards Start against a second watcher
// and serialises the making of the pipe.
std::atomic<bool> g_active{false};

void OnSignal(int) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  const char b = kSignalByte;
  if (fd >= 0 && write(fd, &b, 1) < 0) {
    // Full pipe: the watcher has bytes to read already.
  }
  errno = saved_errno;
}

Error SetFlags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return Error::FromErrno("fcntl", "signal pipe", errno);
  }
  return Error();
}

Error OpenPipeOnce() {
  if (g_read_fd.load() >= 0) return Error();
  int fds[2];
  if (pipe(fds) != 0) return Error::FromErrno("pipe", "", errno);
  Error err = SetFlags(fds[0]);
  if (!err) err = SetFlags(fds[1]);
  if (err) {
    close(fds[0]);
    close(fds[1]);
    return err;
  }
  g_read_fd.store(fds[0]);
  g_write_fd.store(fds[1]);
  return Error();
}

// Discards bytes left by an earlier watcher: its wake byte, or a signal
// that raced with its Stop.
void DrainPipe() {
  char buf[64];
  while (read(g_read_fd.load(), buf, sizeof buf) > 0) {
  }
}

Error SetHandlers(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  for (int sig : kSignals) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      return Error::FromErrno("sigaction", sig == SIGINT ? "SIGINT" : "SIGTERM",
                              errno);
    }
  }
  return Error();
}

}  // namespace

SignalWatcher::~SignalWatcher() { Stop(); }

Error SignalWatcher::Start(const Context& parent, Context* ctx) {
  bool idle = false;
  if (watcher_.joinable() || !g_active.compare_exchange_strong(idle, true)) {
    return Error::Msg("signal watching already started");
  }
  Error err = OpenPipeOnce();
  if (err) {
    g_active.store(false);
    return Error::Wrap("watch signals", err);
  }
  DrainPipe();
  auto [watched, cancel] = WithCancel(parent);
  cancel_ = std::move(cancel);
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error& e) {
    cancel_();
    cancel_ = nullptr;
    g_active.store(false);
    return Error::Msg(std::string("watch signals: start thread: ") + e.what());
  }
  err = SetHandlers(OnSignal);
  if (err) {
    Stop();
    return Error::Wrap("watch signals", err);
  }
  *ctx = watched;
  return Error();
}

// The order matters when a signal arrives while Stop runs. The default
// handling comes back first: a signal before that point reaches the pipe
// and at most cancels the context, which Stop does anyway; a signal after
// it ends the process. Only then is the watcher woken and joined, so no
// byte is lost to a watcher that has not yet seen it; a byte written by a
// handler that was still running is drained by the next Start.
void SignalWatcher::Stop() {
  if (!watcher_.joinable()) return;
  SetHandlers(SIG_DFL).IgnoreError();  // cannot fail for valid signals
  stopping_.store(true);
  const char b = kWakeByte;
  if (write(g_write_fd.load(), &b, 1) < 0) {
    // Full pipe: the watcher wakes for the bytes already there.
  }
  watcher_.join();
  cancel_();
  cancel_ = nullptr;
  stopping_.store(false);
  g_active.store(false);
}

void SignalWatcher::Watch() {
  const int fd = g_read_fd.load();
  for (;;) {
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // The first signal cancels; cancelling again is harmless.
      if (std::memchr(buf, kSignalByte, static_cast<std::size_t>(n))) {
        cancel_();
      }
      continue;
    }
    if (stopping_.load()) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return;  // the pipe is unusable; Stop still works
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
}

}  // namespace platform
