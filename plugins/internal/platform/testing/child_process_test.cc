// The spawner as the harnesses rely on it: the environment a child sees,
// where its output goes, the signal state it starts with and how it ends.

#include "platform/testing/child_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"

namespace platform::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The longest a single read or wait may take; it is used up only when a child hangs, and the test
// then fails.
constexpr std::chrono::seconds kBound{10};

// The environment the child sees, one "NAME=value" line each, as printed
// by env(1).
std::string ChildEnvironment(SpawnOptions options) {
  ChildProcess child;
  Error err = child.Start({"/usr/bin/env"}, options);
  EXPECT_FALSE(err) << err.message();
  std::string out;
  // Reads before it waits: a large environment could fill the pipe and keep env from ending.
  EXPECT_TRUE(child.ReadToEnd(&out, kBound));
  EXPECT_EQ(child.Wait(kBound), 0);
  return out;
}

TEST(ChildProcessEnvTest, ExactEnvironmentIsTheWholeEnvironment) {
  // Set here only to be missing from the child's output below.
  ASSERT_EQ(setenv("TAVESK_SPAWN_PARENT", "p", 1), 0);
  // An entry with an empty value is still an entry: "B=" must arrive as it is.
  EXPECT_EQ(ChildEnvironment({.env = {"A=1", "B="}, .exact_env = true}), "A=1\nB=\n");
  EXPECT_EQ(ChildEnvironment({.exact_env = true}), "");
  unsetenv("TAVESK_SPAWN_PARENT");
}

TEST(ChildProcessEnvTest, ExtrasJoinTheInheritedEnvironmentAndReplaceTheirNames) {
  ASSERT_EQ(setenv("TAVESK_SPAWN_PARENT", "p", 1), 0);
  ASSERT_EQ(setenv("TAVESK_SPAWN_PROBE", "parent", 1), 0);
  // Another variable whose name merely begins with the probe's name, so replacing the probe must
  // leave it alone.
  ASSERT_EQ(setenv("TAVESK_SPAWN_PROBE_LONGER", "kept", 1), 0);
  // The line feed in front lets the first entry, too, be matched as a whole line between two line
  // feeds.
  const std::string env =
      "\n" + ChildEnvironment({.env = {"TAVESK_SPAWN_PROBE=child"}});
  EXPECT_THAT(env, HasSubstr("\nTAVESK_SPAWN_PARENT=p\n"));
  EXPECT_THAT(env, HasSubstr("\nTAVESK_SPAWN_PROBE=child\n"));
  // One entry per name: programs differ in which of two they take.
  EXPECT_THAT(env, Not(HasSubstr("TAVESK_SPAWN_PROBE=parent")));
  EXPECT_THAT(env, HasSubstr("\nTAVESK_SPAWN_PROBE_LONGER=kept\n"));
  unsetenv("TAVESK_SPAWN_PARENT");
  unsetenv("TAVESK_SPAWN_PROBE");
  unsetenv("TAVESK_SPAWN_PROBE_LONGER");
}

TEST(ChildProcessOutputTest, FileIsAppendedToByBothStreams) {
  ScratchDir dir;
  const std::string log = dir.Path("out.log");
  // The first run creates the file and the second finds it there, so the doubled text shows that
  // it is appended to and not cut.
  for (int run = 0; run < 2; ++run) {
    ChildProcess child;
    ASSERT_FALSE(child.Start({"/bin/sh", "-c", "echo out; echo err >&2"},
                             {.out = Output::File(log), .err = Output::File(log)}));
    EXPECT_EQ(child.Wait(kBound), 0);
  }
  EXPECT_EQ(ReadFile(log), "out\nerr\nout\nerr\n");
}

TEST(ChildProcessOutputTest, DescriptorTakesTheStreamAndNullDropsIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildProcess child;
  ASSERT_FALSE(child.Start({"/bin/sh", "-c", "echo dropped; echo kept >&2"},
                           {.out = Output::Null(), .err = Output::Descriptor(fds[1])}));
  // Start leaves the caller's descriptor open. With this write end closed and the child gone, read
  // returns 0 if nothing was written, where it would otherwise block.
  close(fds[1]);
  EXPECT_EQ(child.Wait(kBound), 0);
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "kept\n");
}

TEST(ChildProcessOutputTest, StandardErrorCannotGoToThePipe) {
  ChildProcess child;
  Error err = child.Start({"/bin/sh", "-c", "true"}, {.err = Output::Pipe()});
  EXPECT_TRUE(err);
  // Still -1: the request is refused before anything is started.
  EXPECT_EQ(child.pid(), -1);
}

TEST(ChildProcessSignalTest, ChildStartsWithNothingBlockedAndChosenDefaults) {
  struct Case {
    const char* name;
    bool ignored_here;
    bool blocked_here;
    bool default_signals;
    int status;  // of a shell that sends itself SIGTERM
  };
  // If SIGTERM stayed blocked, the shell would go on to exit 0; 128 + 15 = 143 shows that the mask
  // was cleared. An ignored signal stays ignored in the new program, so the second shell does
  // reach exit 0, unless default_signals puts the default action back as in the third case.
  const Case cases[] = {
      {"blocked here", false, true, false, 128 + SIGTERM},
      {"ignored here, inherited", true, false, false, 0},
      {"ignored here, default in the child", true, false, true, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = c.ignored_here ? SIG_IGN : SIG_DFL;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_action), 0);
    sigset_t term, old_mask;
    sigemptyset(&term);
    // In the other cases the set stays empty: blocking it changes nothing but still fetches the
    // old mask.
    if (c.blocked_here) sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);

    ChildProcess child;
    Error err = child.Start({"/bin/sh", "-c", "kill -TERM $$; exit 0"},
                            SpawnOptions{.default_signals = c.default_signals});
    // Mask and action are put back before ASSERT_FALSE, which leaves the test on failure and would
    // pass the changed state on to later tests.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &old_action, nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(child.Wait(kBound), c.status);
  }
}

TEST(ChildProcessWaitTest, TimesOutWhileRunningThenReportsTheKillingSignal) {
  ChildProcess child;
  // With exec the shell becomes sleep, so the signal sent below ends the sleep itself and leaves
  // no process behind.
  ASSERT_FALSE(child.Start({"/bin/sh", "-c", "exec sleep 60"}));
  // A wait that times out does not reap the child, so its ID stays valid for Signal and for the
  // second Wait.
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(0)), -1);
  EXPECT_GT(child.pid(), 0);
  ASSERT_TRUE(child.Signal(SIGKILL));
  EXPECT_EQ(child.Wait(ChildProcess::kNoLimit), 128 + SIGKILL);
  EXPECT_EQ(child.pid(), -1);
  // The child is reaped by now, so there is nothing left to signal.
  EXPECT_FALSE(child.Signal(SIGKILL));
}

TEST(ChildProcessWaitTest, ReportsExitStatusAndTheCpuTheChildUsed) {
  ChildProcess child;
  // The loop is there to use enough processor time to show up in the usage figures.
  ASSERT_FALSE(child.Start(
      {"/bin/sh", "-c", "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done; exit 3"}));
  rusage usage{};
  EXPECT_EQ(child.Wait(ChildProcess::kNoLimit, &usage), 3);
  // Adds seconds to microseconds, which gives no duration but is above 0 as soon as one of the
  // four is.
  EXPECT_GT(usage.ru_utime.tv_sec + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec,
            0);
}

// The announcement every harness reads before it talks to a tool; a tool
// that says something else, nothing, or serves off loopback fails the start.
TEST(StartListeningTest, TakesTheNameAndLoopbackURLOfTheFirstLine) {
  struct Case {
    const char* script;
    bool ok;
    const char* name;
    const char* url;
  };
  // No server runs behind these URLs, as only the announced text is looked at. The second script
  // takes its name from PROBE and so shows that env reaches the child.
  const Case cases[] = {
      {"echo 'a-tool listening on http://127.0.0.1:8080/hook'; echo more", true,
       "a-tool", "http://127.0.0.1:8080/hook"},
      {"echo \"$PROBE listening on http://127.0.0.1:1\"", true, "env-probe",
       "http://127.0.0.1:1"},
      {"echo 'a-tool listening on http://0.0.0.0:8080'", false, "", ""},
      {"echo 'a-tool started'", false, "", ""},
      {"exit 0", false, "", ""},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    // Filled beforehand, so that the failing cases show the result is emptied.
    Listening got{"stale", "stale"};
    const Error err =
        StartListening(&child, {"/bin/sh", "-c", c.script}, {"PROBE=env-probe"},
                       &got, kBound);
    EXPECT_EQ(!err, c.ok) << c.script << ": " << err.message();
    EXPECT_EQ(got.name, c.name) << c.script;
    EXPECT_EQ(got.url, c.url) << c.script;
    // Holds for the failing cases too: StartListening neither kills nor reaps the child, which
    // stays with its caller.
    EXPECT_EQ(child.Wait(kBound), 0) << c.script;
  }
}

}  // namespace
}  // namespace platform::test_support
