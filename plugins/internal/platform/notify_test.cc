#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

// A datagram socket bound where a service manager would listen.
class Listener final {
 public:
  // `name` is a path, or an abstract name with a leading '@'.
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(struct sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool bound() const { return bound_; }

  // The next datagram; Notify has sent it before it returns.
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyTest, OneDatagramPerNoticeToAPathSocket) {
  test_support::ScratchDir dir;
  const std::string path = dir.Path("notify");
  Listener listener(path);
  ASSERT_TRUE(listener.bound());
  ASSERT_FALSE(Notify(path, "READY=1\nSTATUS=webhook delivery active"));
  ASSERT_FALSE(Notify(path, "STATUS=2 delivered"));
  EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=webhook delivery active");
  EXPECT_EQ(listener.Receive(), "STATUS=2 delivered");
  EXPECT_EQ(listener.Receive(), "<none>");
}

#ifdef __linux__
TEST(NotifyTest, AbstractAddressWithLeadingAt) {
  const std::string name = "@tavesk-notify-test-" + std::to_string(::getpid());
  Listener listener(name);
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
  Listener listener(path);
  ASSERT_TRUE(listener.bound());
  Error err;
  for (int i = 0; i < 100000 && !err; ++i) err = Notify(path, "STATUS=filling");
  EXPECT_EQ(err.message(), "notify " + path + ": queue full, notice dropped");
  EXPECT_EQ(Notify(path, "READY=1").message(), err.message());
  EXPECT_EQ(listener.Receive(), "STATUS=filling");
}

TEST(NotifyTest, NoSocketSendsNothingAndOtherAddressesFail) {
  EXPECT_FALSE(Notify("", "READY=1"));
  test_support::ScratchDir dir;
  const std::string missing = dir.Path("missing");
  EXPECT_EQ(Notify(missing, "READY=1").message().rfind("notify " + missing + ": ", 0), 0u);
  EXPECT_EQ(Notify("relative", "READY=1").message(),
            "notify relative: not a socket address");
  EXPECT_EQ(Notify("/" + std::string(200, 'x'), "READY=1").message(),
            "notify /" + std::string(200, 'x') + ": not a socket address");
}

}  // namespace
}  // namespace platform
