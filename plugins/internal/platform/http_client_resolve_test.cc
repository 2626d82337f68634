// The client while a name lookup hangs. The lookup is made to hang by
// defining getaddrinfo in this executable: on Linux a definition in the
// executable comes first in the dynamic symbol lookup, so libcurl's resolver
// thread calls it. Names under "tavesk.test" are answered here and never
// reach a real resolver; every other name goes to the next definition.
//
// macOS binds libcurl's call to the system library directly (two-level
// namespace), so these tests run on Linux only.

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/http_handles.h"
#include "platform/testing/httplib_server.h"
#include "platform/testing/request.h"
#include "platform/testing/scratch_dir.h"

namespace {

// "hang.tavesk.test" waits until the test releases it and is then not
// found; "loopback.tavesk.test" is 127.0.0.1.
class FakeResolver final {
 public:
  static FakeResolver& Get() {
    static FakeResolver* const kResolver = new FakeResolver();
    return *kResolver;
  }

  // Called by getaddrinfo: true when `name` is answered here.
  bool Answer(std::string_view name, int* rc, bool* to_loopback) {
    *to_loopback = false;
    if (name == "loopback.tavesk.test") {
      *to_loopback = true;
      return true;
    }
    if (!name.ends_with(".test") && !name.ends_with(".invalid")) return false;
    if (name == "hang.tavesk.test") {
      std::unique_lock<std::mutex> lock(mu_);
      ++entered_;
      cv_.notify_all();
      // Bounded, so that a client that waits for the lookup shows as a
      // failed assertion, not a hung test.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    *rc = EAI_NONAME;
    return true;
  }

  // How many lookups of the hanging name have started so far.
  int Entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  // Waits until `n` lookups of the hanging name have started.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return entered_ >= n; });
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;       // guarded by mu_
  bool released_ = true;   // guarded by mu_
};

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*,
                              addrinfo**);

GetAddrInfoFn NextGetAddrInfo() {
  static const auto kNext =
      reinterpret_cast<GetAddrInfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return kNext;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service,
                           const addrinfo* hints, addrinfo** res) {
  int rc = 0;
  bool to_loopback = false;
  if (node != nullptr &&
      FakeResolver::Get().Answer(node, &rc, &to_loopback)) {
    if (!to_loopback) return rc;
    node = "127.0.0.1";  // numeric: answered without any resolver
  }
  return NextGetAddrInfo()(node, service, hints, res);
}

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using test_support::ListDir;
using test_support::MustRequest;

// The client promises 100 ms; the rest is slack for a loaded machine and
// the sanitizers. Waiting for the lookup instead takes until the test
// releases it.
constexpr auto kPromptly = milliseconds(500);

std::size_t ThreadCount() { return ListDir("/proc/self/task").size(); }
std::size_t DescriptorCount() { return ListDir("/proc/self/fd").size(); }

// Waits until the process has no more than `threads` threads and `fds`
// open descriptors, or 10 s pass.
bool BackTo(std::size_t threads, std::size_t fds) {
  auto until = SteadyClock::now() + std::chrono::seconds(10);
  while (ThreadCount() > threads || DescriptorCount() > fds) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class ClientResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(__linux__)
    GTEST_SKIP() << "getaddrinfo cannot be interposed here";
#endif
    // A request must never look a test name up for real.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "getaddrinfo"),
              reinterpret_cast<void*>(&::getaddrinfo));
    server_.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // Connections kept alive, to show which requests reuse one.
    server_.server().set_keep_alive_max_count(100);
    server_.server().set_keep_alive_timeout(1);
    server_.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server_.Start();
    FakeResolver::Get().Hold();
  }
  void TearDown() override { FakeResolver::Get().Release(); }

  static constexpr char kHangURL[] = "http://hang.tavesk.test/api";
  test_support::HttplibServer server_;
};

// Every way a request can end during a lookup that hangs: the request ends
// promptly with its own error, the next request of the same thread works,
// and once the lookups end their threads and descriptors are gone.
TEST_F(ClientResolveTest, HangingLookupEndsWithTheRequest) {
  // The server's workers start with its first connection.
  ASSERT_TRUE(httplib::Client("127.0.0.1", server_.port()).Get("/ok"));
  const std::size_t threads = ThreadCount();
  const std::size_t fds = DescriptorCount();
  struct Case {
    const char* name;
    SteadyClock::duration context_timeout;  // zero: cancelled by the test
    SteadyClock::duration client_timeout;   // zero: none
    const char* want;
  };
  const Case cases[] = {
      {"cancel", {}, {}, "context canceled"},
      {"context deadline", milliseconds(300), {}, "context deadline exceeded"},
      {"client time-out", {}, milliseconds(300),
       "client time-out of 300ms exceeded"},
  };
  int entered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.timeout = c.client_timeout;
    Client client(options);
    auto [ctx, cancel] = c.context_timeout > SteadyClock::duration::zero()
                             ? WithTimeout(Context::Background(), c.context_timeout)
                             : WithCancel(Context::Background());
    SteadyClock::time_point started = SteadyClock::now();
    SteadyClock::time_point returned;
    Error err;
    std::thread sender([&] {
      Response resp;
      err = client.Do(MustRequest(ctx, "GET", kHangURL), &resp);
      returned = SteadyClock::now();
      // The same thread, hence the same handles, right after.
      Request next = MustRequest(
          "GET", "http://loopback.tavesk.test:" + std::to_string(server_.port()) + "/ok");
      std::string body;
      next.set_body_policy(BodyPolicy::StreamOnSuccess(100, [&](std::string_view piece) {
        body.append(piece);
        return true;
      }));
      Error next_err = client.Do(next, &resp);
      ASSERT_FALSE(next_err) << next_err.message();
      EXPECT_EQ(body, "ok");
    });
    EXPECT_TRUE(FakeResolver::Get().WaitEntered(++entered));
    SteadyClock::time_point ended = started + c.context_timeout + c.client_timeout;
    if (c.context_timeout == SteadyClock::duration::zero() &&
        c.client_timeout == SteadyClock::duration::zero()) {
      ended = SteadyClock::now();
      cancel();
    }
    sender.join();
    cancel();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("GET ") + kHangURL + ": " + c.want);
    if (c.client_timeout == SteadyClock::duration::zero()) {
      EXPECT_TRUE(err.Is(c.context_timeout > SteadyClock::duration::zero()
                             ? ErrorKind::kDeadlineExceeded
                             : ErrorKind::kCanceled));
    }
    EXPECT_LT(returned - ended, kPromptly);
  }
  FakeResolver::Get().Release();
  EXPECT_TRUE(BackTo(threads, fds))
      << ThreadCount() << " threads (were " << threads << "), "
      << DescriptorCount() << " descriptors (were " << fds << ")";
}

// However long lookups hang, at most kMaxNameLookups of them are left
// running: a request that needs one more fails at once, naming the host,
// while requests to an address still work. Once the lookups return, their
// threads and descriptors are gone and names are looked up again; a lookup
// that returned in time keeps the thread's connections.
TEST_F(ClientResolveTest, HungLookupsAreBounded) {
  ASSERT_TRUE(httplib::Client("127.0.0.1", server_.port()).Get("/ok"));
  const std::size_t threads = ThreadCount();
  const std::size_t fds = DescriptorCount();
  const std::string by_address = "http://127.0.0.1:" + std::to_string(server_.port());
  const std::string by_name = "http://loopback.tavesk.test:" + std::to_string(server_.port());
  const int entered = FakeResolver::Get().Entered();
  {
    Client client;
    Response resp;
    for (int i = 0; i < kMaxNameLookups; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
      Error err = client.Do(MustRequest(ctx, "GET", kHangURL), &resp);
      ASSERT_TRUE(err.Is(ErrorKind::kDeadlineExceeded)) << err.message();
    }
    ASSERT_TRUE(FakeResolver::Get().WaitEntered(entered + kMaxNameLookups));
    for (const std::string& url : {std::string(kHangURL), by_name + "/ok"}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      SteadyClock::time_point started = SteadyClock::now();
      Error err = client.Do(MustRequest(ctx, "GET", url), &resp);
      EXPECT_LT(SteadyClock::now() - started, kPromptly);
      std::string host = url == kHangURL ? "hang.tavesk.test" : "loopback.tavesk.test";
      EXPECT_EQ(err.message(), "GET " + url + ": name lookup for " + host + " refused: " +
                                   std::to_string(kMaxNameLookups) +
                                   " earlier lookups have not returned");
    }
    EXPECT_EQ(FakeResolver::Get().Entered(), entered + kMaxNameLookups);
    // Each lookup left running holds its own thread and one that waits for
    // it, and four descriptors (its lookup's and its handles' wake-up pairs);
    // the slack is this thread's new handles and sockets the server has yet
    // to close.
    EXPECT_LE(ThreadCount(), threads + 2 * kMaxNameLookups);
    EXPECT_LE(DescriptorCount(), fds + 4 * kMaxNameLookups + 4);
    Error err = client.Do(MustRequest("GET", by_address + "/ok"), &resp);
    EXPECT_FALSE(err) << err.message();
    // Through a proxy, the proxy's host is what would be looked up.
    for (const std::string& proxy : {by_address, by_name}) {
      ClientOptions options;
      options.env = [&](const char* name) {
        return std::string(name) == "HTTP_PROXY" ? proxy : std::string();
      };
      err = Client(options).Do(MustRequest("GET", "http://upstream.test/ok"), &resp);
      if (proxy == by_address) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(),
                  "GET http://upstream.test/ok: name lookup for loopback.tavesk.test refused: " +
                      std::to_string(kMaxNameLookups) + " earlier lookups have not returned");
      }
    }
  }
  FakeResolver::Get().Release();
  EXPECT_TRUE(BackTo(threads, fds))
      << ThreadCount() << " threads (were " << threads << "), "
      << DescriptorCount() << " descriptors (were " << fds << ")";

  Client client;
  std::string ports[2];
  for (std::string& port : ports) {
    Request req = MustRequest("GET", by_name + "/port");
    req.set_body_policy(BodyPolicy::StreamOnSuccess(100, [&](std::string_view piece) {
      port.append(piece);
      return true;
    }));
    Response resp;
    Error err = client.Do(req, &resp);
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_FALSE(ports[0].empty());
  EXPECT_EQ(ports[0], ports[1]);
}

}  // namespace
}  // namespace platform
