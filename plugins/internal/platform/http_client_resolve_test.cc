// The client while name lookups hang, through the fake resolver (Linux
// only).

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/http_handles.h"
#include "platform/testing/fake_resolver.h"
#include "platform/testing/httplib_server.h"
#include "platform/testing/request.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using test_support::FakeResolver;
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
    // A request must never look a test name up for real.
    if (!FakeResolver::Interposed()) GTEST_SKIP() << "getaddrinfo cannot be interposed here";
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
    std::thread sender([&, &ctx = ctx] {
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

// However long lookups hang, each request host's take at most its share
// (kMaxPeerNameLookups), and all of them at most kMaxNameLookups: a request
// that needs one more fails at once, naming the host, with nothing sent,
// while requests to another host still look their names up and requests to
// an address still work. Once the lookups return, their threads and
// descriptors are gone and names are looked up again; a lookup that
// returned in time keeps the thread's connections.
TEST_F(ClientResolveTest, HungLookupsAreBounded) {
  static_assert(kMaxNameLookups == 2 * kMaxPeerNameLookups);
  ASSERT_TRUE(httplib::Client("127.0.0.1", server_.port()).Get("/ok"));
  const std::size_t threads = ThreadCount();
  const std::size_t fds = DescriptorCount();
  const std::string by_address = "http://127.0.0.1:" + std::to_string(server_.port());
  const std::string by_name = "http://loopback.tavesk.test:" + std::to_string(server_.port());
  const std::string other_hang_url = "http://hang2.tavesk.test/api";
  const int entered = FakeResolver::Get().Entered();
  {
    Client client;
    Response resp;
    // Leaves kMaxPeerNameLookups lookups of `url`'s host hanging.
    const auto fill_share = [&](const std::string& url) {
      for (int i = 0; i < kMaxPeerNameLookups; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
        Error err = client.Do(MustRequest(ctx, "GET", url), &resp);
        ASSERT_TRUE(err.Is(ErrorKind::kDeadlineExceeded)) << err.message();
      }
    };
    // The request fails at once with `why` (empty: it works).
    const auto expect = [&](const std::string& url, const std::string& why) {
      SCOPED_TRACE(url);
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      SteadyClock::time_point started = SteadyClock::now();
      Error err = client.Do(MustRequest(ctx, "GET", url), &resp);
      EXPECT_LT(SteadyClock::now() - started, kPromptly);
      if (why.empty()) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(), "GET " + url + ": " + why);
        EXPECT_TRUE(err.Is(ErrorKind::kLookupRefused));
      }
    };
    const std::string peer_full = " earlier lookups for ";
    const std::string all_full =
        std::to_string(kMaxNameLookups) + " earlier lookups have not returned";

    // One host hangs: only its own requests are refused.
    fill_share(kHangURL);
    ASSERT_TRUE(FakeResolver::Get().WaitEntered(entered + kMaxPeerNameLookups));
    expect(kHangURL, "name lookup for hang.tavesk.test refused: " +
                         std::to_string(kMaxPeerNameLookups) + peer_full +
                         "hang.tavesk.test have not returned");
    expect(by_name + "/ok", "");
    // The other way round: a second host that hangs is refused once its
    // own share is full, and did not take the first one's room.
    fill_share(other_hang_url);
    ASSERT_TRUE(FakeResolver::Get().WaitEntered(entered + kMaxNameLookups));
    expect(other_hang_url, "name lookup for hang2.tavesk.test refused: " +
                               std::to_string(kMaxPeerNameLookups) + peer_full +
                               "hang2.tavesk.test have not returned");
    // With both shares full, the process's bound is reached: a third host
    // is refused too.
    expect(by_name + "/ok", "name lookup for loopback.tavesk.test refused: " + all_full);
    EXPECT_EQ(FakeResolver::Get().Entered(), entered + kMaxNameLookups);
    // Each lookup left running holds its own thread and one that waits for
    // it, and four descriptors (its lookup's and its handles' wake-up pairs);
    // the slack is this thread's new handles and sockets the server has yet
    // to close.
    EXPECT_LE(ThreadCount(), threads + 2 * kMaxNameLookups);
    EXPECT_LE(DescriptorCount(), fds + 4 * kMaxNameLookups + 4);
    expect(by_address + "/ok", "");
    // Through a proxy, the proxy's host is what would be looked up.
    for (const std::string& proxy : {by_address, by_name}) {
      ClientOptions options;
      options.env = [&](const char* name) {
        return std::string(name) == "HTTP_PROXY" ? proxy : std::string();
      };
      Error err = Client(options).Do(MustRequest("GET", "http://upstream.test/ok"), &resp);
      if (proxy == by_address) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(),
                  "GET http://upstream.test/ok: name lookup for loopback.tavesk.test refused: " +
                      all_full);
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
