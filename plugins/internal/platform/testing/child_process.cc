/*
 * Starts a program with posix_spawn, collects what it prints through a pipe and reaps it. Start
 * turns the options into file actions, an environment and signal attributes, then keeps the
 * child's process ID and the pipe's read end. ReadLine and ReadToEnd both draw on buffer_, which
 * Fill tops up from the pipe, so text that one leaves behind goes to the next. Wait does not read
 * the pipe: a child that prints more than the pipe holds can end only if its output is read first.
 */
#include "platform/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace platform::test_support {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Adds the file action that sends the child's descriptor `target` where
// `to` says; `pipe_end` is the write end of the output pipe.
void Route(posix_spawn_file_actions_t* actions, int target, const Output& to,
           int pipe_end) {
  switch (to.kind) {
    case Output::Kind::kInherit:
      return;
    case Output::Kind::kNull:
      posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY,
                                       0);
      return;
    case Output::Kind::kPipe:
      posix_spawn_file_actions_adddup2(actions, pipe_end, target);
      return;
    case Output::Kind::kFile:
      // O_APPEND matters when both streams name one file: each open has its own offset, and
      // without the flag one stream would overwrite the other.
      posix_spawn_file_actions_addopen(actions, target, to.path.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
      return;
    case Output::Kind::kDescriptor:
      posix_spawn_file_actions_adddup2(actions, to.fd, target);
      return;
  }
}

// Whether `entry` ("NAME=value") names a variable that `env` sets. Programs
// differ in which of two entries of one name they take, so a child gets one.
bool Overridden(std::string_view entry, const std::vector<std::string>& env) {
  // The name keeps its "=", so that "A=2" is replaced by "A=1" but not by "AB=1".
  const std::string_view name = entry.substr(0, entry.find('=') + 1);
  for (const std::string& e : env) {
    if (e.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // pid_ is -1 without a child, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

Error ChildProcess::Start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  return Start(argv, SpawnOptions{.env = env});
}

Error ChildProcess::Start(const std::vector<std::string>& argv,
                          const SpawnOptions& options) {
  if (options.err.kind == Output::Kind::kPipe) {
    return Error::Msg("standard error cannot go to a pipe");
  }
  int fds[2] = {-1, -1};
  if (options.out.kind == Output::Kind::kPipe) {
    if (pipe(fds) != 0) return Error::FromErrno("pipe", "", errno);
    // Neither end may leak into a child that another thread starts; this
    // child gets the write end through dup2, which clears the flag.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.env)
    envp.push_back(const_cast<char*>(e.c_str()));
  if (!options.exact_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (!Overridden(*e, options.env)) envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Route(&actions, 1, options.out, fds[1]);
  Route(&actions, 2, options.err, fds[1]);
  // The child starts with the signal mask of this thread; a test or a tool
  // may have blocked the stop signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigs;
  // An empty mask blocks nothing. The attributes copy it, so the same set can be filled below with
  // the signals to reset.
  sigemptyset(&sigs);
  posix_spawnattr_setsigmask(&attr, &sigs);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.default_signals) {
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &sigs);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);
  // posix_spawn returns the error number, hence rc and not errno below. It takes args[0] as a path
  // and does not search PATH.
  const int rc =
      posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy; if this one stayed open, reading would never come to the end of
  // output.
  if (fds[1] >= 0) close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) close(fds[0]);
    // A failed posix_spawn leaves the ID unspecified, and the destructor must not signal it.
    pid_ = -1;
    return Error::FromErrno("spawn", argv[0], rc);
  }
  out_fd_ = fds[0];
  return Error();
}

bool ChildProcess::Fill(SteadyClock::time_point deadline) {
  if (out_fd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - SteadyClock::now());
    // The time left is cut to whole milliseconds, so just after the deadline it counts as 0 and
    // poll still picks up output that is already there.
    if (left.count() < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = read(out_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Tells the end of output from a time-out, as Fill returns false for both.
    if (got == 0) eof_ = true;
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(got));
    return true;
  }
}

// Looks in buffer_ before it reads: of "a\nb" it hands out "a" and keeps "b". An unfinished last
// line makes it return false but stays in buffer_ for ReadToEnd.
bool ChildProcess::ReadLine(std::string* line,
                            std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (!Fill(deadline)) return false;
  }
}

// On a time-out *out still gets what has arrived, and buffer_ no longer holds it.
bool ChildProcess::ReadToEnd(std::string* out,
                             std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (Fill(deadline)) {
  }
  *out = std::move(buffer_);
  buffer_.clear();
  return eof_;
}

bool ChildProcess::Signal(int sig) const {
  return pid_ > 0 && kill(pid_, sig) == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout, rusage* usage) {
  if (pid_ <= 0) return -1;
  // kNoLimit is the largest count of milliseconds; adding it to the current time would overflow.
  const bool block = timeout == kNoLimit;
  const auto deadline = block ? SteadyClock::time_point::max()
                              : SteadyClock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage used{};
    const pid_t r = wait4(pid_, &status, block ? 0 : WNOHANG, &used);
    if (r == pid_) {
      // Once reaped, the ID may go to another process, so neither Signal nor the destructor may
      // use it again.
      pid_ = -1;
      if (usage != nullptr) *usage = used;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Checked after wait4, so that a time-out of 0 still reports a child that has already ended.
    if (SteadyClock::now() >= deadline) return -1;
    // The child has no descriptor to wait on here; check again shortly.
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Error StartListening(ChildProcess* child, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, Listening* out,
                     std::chrono::milliseconds timeout) {
  *out = Listening();
  if (Error err = child->Start(argv, env)) return err;
  std::string line;
  if (!child->ReadLine(&line, timeout)) {
    return Error::Msg(argv[0] + " printed no URL");
  }
  constexpr std::string_view kMarker = " listening on ";
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  const std::string::size_type at = line.find(kMarker);
  if (at == std::string::npos ||
      line.compare(at + kMarker.size(), kLoopback.size(), kLoopback) != 0) {
    return Error::Msg("unexpected first line: " + line);
  }
  out->name = line.substr(0, at);
  out->url = line.substr(at + kMarker.size());
  return Error();
}

}  // namespace platform::test_support
