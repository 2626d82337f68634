/*
 * Runs Notify against a real listening socket, by path and, on Linux, by abstract name, and checks
 * the errors for a full queue, a missing socket and malformed addresses. An Error tests as true
 * when it holds a failure, hence ASSERT_FALSE for success.
 */
#include "platform/notify.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/notify_listener.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using test_support::NotifyListener;

TEST(NotifyTest, OneDatagramPerNoticeToAPathSocket) {
  test_support::ScratchDir dir;
  const std::string path = dir.Path("notify");
  NotifyListener listener(path);
  ASSERT_TRUE(listener.bound());
  ASSERT_FALSE(Notify(path, "READY=1\nSTATUS=webhook delivery active"));
  ASSERT_FALSE(Notify(path, "STATUS=2 delivered"));
  EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=webhook delivery active");
  EXPECT_EQ(listener.Receive(), "STATUS=2 delivered");
  // A third receive finds nothing, so the newline in the first state did not split it into two
  // datagrams.
  EXPECT_EQ(listener.Receive(), "<none>");
}

#ifdef __linux__
TEST(NotifyTest, AbstractAddressWithLeadingAt) {
  // The process id keeps concurrent test runs from claiming the same name.
  const std::string name = "@tavesk-notify-test-" + std::to_string(::getpid());
  NotifyListener listener(name);
  ASSERT_TRUE(listener.bound());
  ASSERT_FALSE(Notify(name, "READY=1"));
  EXPECT_EQ(listener.Receive(), "READY=1");
}
#endif

// A service manager that does not read: once its queue is full, a notice is
// dropped at once instead of waiting for room.
TEST(NotifyTest, FullQueueDropsTheNoticeAtOnce) {
  test_support::ScratchDir dir;
  const std::string path = dir.Path("notify");
  NotifyListener listener(path);
  ASSERT_TRUE(listener.bound());
  Error err;
  // Stops at the first error; the bound ends the loop should the queue never fill.
  for (int i = 0; i < 100000 && !err; ++i) err = Notify(path, "STATUS=filling");
  EXPECT_EQ(err.message(), "notify " + path + ": queue full, notice dropped");
  // Nothing has been received yet, so the queue is still full.
  EXPECT_EQ(Notify(path, "READY=1").message(), err.message());
  EXPECT_EQ(listener.Receive(), "STATUS=filling");
}

TEST(NotifyTest, NoSocketSendsNothingAndOtherAddressesFail) {
  EXPECT_FALSE(Notify("", "READY=1"));
  test_support::ScratchDir dir;
  const std::string missing = dir.Path("missing");
  // Only the prefix is compared, as the reason comes from the system.
  EXPECT_EQ(Notify(missing, "READY=1").message().rfind("notify " + missing + ": ", 0), 0u);
  EXPECT_EQ(Notify("relative", "READY=1").message(),
            "notify relative: not a socket address");
  // 201 characters, longer than sun_path holds.
  EXPECT_EQ(Notify("/" + std::string(200, 'x'), "READY=1").message(),
            "notify /" + std::string(200, 'x') + ": not a socket address");
}

}  // namespace
}  // namespace platform
