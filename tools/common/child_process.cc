/*
 * Runs one child and collects its standard output through a pipe. Start spawns the child and keeps
 * the read end. ReadLine and ReadToEnd take text from buffer_, which Fill tops up by one read at a
 * time until a deadline. Wait reaps the child and resets pid_, which Signal and the destructor
 * check, so a process ID that was already reaped is not signalled.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace tools {

using platform::Error;
using SteadyClock = std::chrono::steady_clock;

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

Error ChildProcess::Start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return Error::FromErrno("pipe", "", errno);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // Inherited entries go after those in `env`, so a lookup that stops at the first match finds the
  // caller's value.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // The child starts with the signal mask of this thread; unblock the stop
  // signals in case a test blocked them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc =
      posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end, or reading would not reach the end of output when the
  // child exits.
  close(fds[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    return Error::FromErrno("spawn", argv[0], rc);
  }
  out_fd_ = fds[0];
  return Error();
}

bool ChildProcess::Fill(SteadyClock::time_point deadline) {
  if (out_fd_ < 0) return false;
  for (;;) {
    // The cast cuts toward zero: with less than a millisecond left, poll gets 0 and just looks at
    // what is there.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - SteadyClock::now());
    if (left.count() < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = read(out_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) eof_ = true;
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(got));
    return true;
  }
}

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

bool ChildProcess::ReadToEnd(std::string* out,
                             std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (Fill(deadline)) {
  }
  *out = std::move(buffer_);
  buffer_.clear();
  // Fill returns false both at the end and on time-out; eof_ tells them apart.
  return eof_;
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int status = 0;
    // The child is checked before the clock, so a timeout of 0 still collects one that has ended.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL, signal 9, gives 137, as in a shell.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (SteadyClock::now() >= deadline) return -1;
    // The child has no descriptor to wait on here; check again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tools
