#include "sidecar/runtime.h"

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/http_handles.h"
#include "platform/testing/fake_resolver.h"
#include "platform/testing/request.h"
#include "sidecar/testing/request_checks.h"

namespace sidecar {
namespace {

using platform::Context;
using platform::Error;
using platform::ErrorKind;
using platform::test_support::MustRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Bounded;
using test_support::ExpectFailedUnsent;
using test_support::Latch;
using test_support::RawListener;
using test_support::Received;
using test_support::RecordingServer;
using test_support::Replies;
using test_support::Reply;

constexpr char kToken[] = "tok-3f9a-secret";

Runtime MakeRuntime(std::string base, std::string token = "",
                    platform::Client* client = nullptr) {
  Runtime rt;
  rt.Client = client;
  rt.BaseURL = std::move(base);
  rt.Token = std::move(token);
  return rt;
}

// A loopback URL where nothing listens.
std::string RefusingURL() {
  RawListener closed;
  return closed.URL("/");
}

TEST(RuntimeTest, AbsentClientSendsThroughTheDefaultClient) {
  RecordingServer server;
  const Runtime rt = MakeRuntime(server.URL(), kToken, nullptr);
  auto [ctx, cancel] = Bounded();
  EXPECT_FALSE(rt.Heartbeat(ctx, true, "ok"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// A given client's own settings govern: here its overall time-out ends
// requests that the server never answers.
TEST(RuntimeTest, SendsThroughTheGivenClient) {
  Latch release;
  RecordingServer server;
  server.SetScript(Replies({Reply::Written([&](httplib::Response& res) {
    release.WaitOpen();
    res.status = 200;
  })}));
  platform::Client client(
      platform::ClientOptions{.timeout = std::chrono::milliseconds(100)});
  const Runtime rt = MakeRuntime(server.URL(), kToken, &client);
  auto [ctx, cancel] = Bounded();
  platform::Request req = MustRequest(ctx, "GET", server.URL("/x"));
  platform::Response resp;
  Error sent = rt.Do(req, &resp);
  Error beat = rt.Heartbeat(ctx, true, "ok");
  release.Open();
  EXPECT_THAT(sent.message(), HasSubstr("time-out"));
  EXPECT_THAT(beat.message(), StartsWith("post heartbeat: "));
  EXPECT_THAT(beat.message(), HasSubstr("time-out"));
}

TEST(RuntimeDoTest, SetsBearerHeaderFromTrimmedToken) {
  struct Case {
    const char* name;
    std::string token;
    std::string preset;  // Authorization set by the caller, if any
    std::string want;    // empty: no Authorization at all
  };
  const Case cases[] = {
      {"plain", "abc", "", "Bearer abc"},
      {"surrounding ASCII space", " \t abc\r\n", "", "Bearer abc"},
      {"surrounding Unicode space", "\u00a0abc\u3000", "", "Bearer abc"},
      {"inner space kept", "a b", "", "Bearer a b"},
      {"empty", "", "", ""},
      {"white space only", " \t\n\u2028", "", ""},
      {"empty keeps caller's header", "",
       "Basic dXNlcjpwdw==", "Basic dXNlcjpwdw=="},
      {"blank keeps caller's header", "  ",
       "Basic dXNlcjpwdw==", "Basic dXNlcjpwdw=="},
      {"token replaces caller's header", " abc ",
       "Basic dXNlcjpwdw==", "Bearer abc"},
  };
  RecordingServer server;
  platform::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Request req = MustRequest(Context::Background(), "GET",
                                        server.URL("/api/plugin/events/cam"));
    // Lower case, so that replacing must match names without regard to case.
    if (!c.preset.empty()) req.headers().Set("authorization", c.preset);
    platform::Response resp;
    Error err = MakeRuntime("", c.token, &client).Do(req, &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, 200);
    // The caller's request object carries the header too, and only it.
    std::vector<std::pair<std::string, std::string>> want_fields;
    if (!c.want.empty()) want_fields.emplace_back("Authorization", c.want);
    EXPECT_EQ(req.headers().fields(), want_fields);

    Received got = server.requests().back();
    EXPECT_EQ(got.Count("Authorization"), c.want.empty() ? 0u : 1u);
    EXPECT_EQ(got.Header("Authorization"), c.want);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(RuntimeDoTest, ReturnsErrorStatusAsResponseThroughDefaultClient) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    RecordingServer server;
    server.SetScript(Replies({{status, "not here"}}));
    platform::Request req =
        MustRequest(Context::Background(), "GET", server.URL("/x"));
    platform::Response resp;
    Outcome outcome;
    Error err = MakeRuntime("", kToken).Do(req, &resp, &outcome);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(outcome.kind, Outcome::Kind::kAnswered);
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(server.Only().Header("Authorization"),
              std::string("Bearer ") + kToken);
  }
}

TEST(RuntimeDoTest, ReturnsClientErrorUnchanged) {
  RawListener listener;
  auto [live, stop] = Bounded();
  auto [canceled, cancel] = platform::WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    std::string url;
    std::string bad_header_value;
    Outcome::Kind want_outcome;
  };
  const Case cases[] = {
      {"canceled", canceled, listener.URL("/x"), "",
       Outcome::Kind::kTransport},
      {"relative URL", live, "/x", "", Outcome::Kind::kNotSent},
      {"header value with line feed", live, listener.URL("/x"), "a\nb",
       Outcome::Kind::kNotSent},
  };
  platform::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Request direct = MustRequest(c.ctx, "GET", c.url);
    if (!c.bad_header_value.empty()) {
      direct.headers().Set("X-Note", c.bad_header_value);
    }
    platform::Request through = direct;
    platform::Response resp;
    Error want = client.Do(direct, &resp);
    Outcome outcome;
    Error got = MakeRuntime("", kToken, &client).Do(through, &resp, &outcome);
    ASSERT_TRUE(got);
    EXPECT_EQ(outcome.kind, c.want_outcome);
    EXPECT_EQ(got.message(), want.message());
    EXPECT_THAT(got.message(), Not(HasSubstr(kToken)));
    EXPECT_FALSE(listener.HasPendingConnection());
  }
}

// A request whose name lookup the client's bound refuses went nowhere: it
// is not a transport failure, so nobody retries it as if the peer had
// failed.
TEST(RuntimeDoTest, LookupRefusedByTheBoundIsNotSent) {
  using platform::test_support::FakeResolver;
  if (!FakeResolver::Interposed()) GTEST_SKIP() << "getaddrinfo cannot be interposed here";
  FakeResolver::Get().Hold();
  const std::string url = "http://hang.tavesk.test/x";
  platform::Client client;
  platform::Response resp;
  for (int i = 0; i < platform::kMaxPeerNameLookups; ++i) {
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(),
                                               std::chrono::milliseconds(20));
    Error err = client.Do(MustRequest(ctx, "GET", url), &resp);
    ASSERT_TRUE(err.Is(ErrorKind::kDeadlineExceeded)) << err.message();
  }
  auto [ctx, cancel] = Bounded();
  Outcome outcome;
  platform::Request req = MustRequest(ctx, "GET", url);
  Error err = MakeRuntime("", kToken, &client).Do(req, &resp, &outcome);
  FakeResolver::Get().Release();
  EXPECT_TRUE(err.Is(ErrorKind::kLookupRefused)) << err.message();
  EXPECT_EQ(outcome.kind, Outcome::Kind::kNotSent);
}

TEST(HeartbeatTest, PathIsBasePathWithoutTrailingSlashesPlusHeartbeat) {
  struct Case {
    std::string base_suffix;  // after "http://127.0.0.1:<port>"
    std::string want_path;
    std::string want_query;
  };
  const Case cases[] = {
      {"", "/api/plugin/heartbeat", ""},
      {"/", "/api/plugin/heartbeat", ""},
      {"///", "/api/plugin/heartbeat", ""},
      {"/plug", "/plug/api/plugin/heartbeat", ""},
      {"/plug/", "/plug/api/plugin/heartbeat", ""},
      {"/plug///", "/plug/api/plugin/heartbeat", ""},
      {"/a/b/", "/a/b/api/plugin/heartbeat", ""},
      {"/my%20plug/", "/my%20plug/api/plugin/heartbeat", ""},
      // An escaped slash at the end is a trailing "/" once decoded.
      {"/a%20b%2F/", "/a%20b/api/plugin/heartbeat", ""},
      {"/a,b;c/", "/a,b;c/api/plugin/heartbeat", ""},
      {"?x=1&b=a%20c", "/api/plugin/heartbeat", "x=1&b=a%20c"},
      {"/plug/?x=1", "/plug/api/plugin/heartbeat", "x=1"},
      {"/plug//?b=2&a=1", "/plug/api/plugin/heartbeat", "b=2&a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_suffix);
    RecordingServer server;
    Runtime rt = MakeRuntime(server.URL(c.base_suffix));
    auto [ctx, cancel] = Bounded();
    Error err = rt.Heartbeat(ctx, true, "ok");
    ASSERT_FALSE(err) << err.message();
    Received got = server.Only();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.Path(), c.want_path);
    EXPECT_EQ(got.Query(), c.want_query);
  }
}

TEST(HeartbeatTest, BodyIsCompactJSONWithTrimmedHealth) {
  struct Case {
    bool ready;
    std::string health;
    std::string want;
  };
  const Case cases[] = {
      {true, "ok", R"({"ready":true,"health":"ok"})"},
      {false, "  poll failed: HTTP 500 \n",
       R"({"ready":false,"health":"poll failed: HTTP 500"})"},
      {true, "", R"({"ready":true,"health":""})"},
      {false, " \t\r\n ", R"({"ready":false,"health":""})"},
      {true, "\u3000\u00a0ok\u2029", R"({"ready":true,"health":"ok"})"},
      {true, "<a> & \"b\" \\ x\u2028y",
       R"({"ready":true,"health":"\u003ca\u003e \u0026 \"b\" \\ x\u2028y"})"},
      {true, "caf\u00e9 /\x7f\x01\xff",
       "{\"ready\":true,\"health\":\"caf\u00e9 /\x7f\\u0001\\ufffd\"}"},
      {true, "a\tb", R"({"ready":true,"health":"a\tb"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    RecordingServer server;
    auto [ctx, cancel] = Bounded();
    Error err = MakeRuntime(server.URL()).Heartbeat(ctx, c.ready, c.health);
    ASSERT_FALSE(err) << err.message();
    Received got = server.Only();
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(got.Count("Content-Type"), 1u);
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.want.size()));
  }
}

TEST(HeartbeatTest, BearerHeaderOnlyWithToken) {
  RecordingServer server;
  platform::Client client;
  auto [ctx, cancel] = Bounded();
  Error err =
      MakeRuntime(server.URL(), " \n", &client).Heartbeat(ctx, true, "ok");
  ASSERT_FALSE(err) << err.message();
  err = MakeRuntime(server.URL(), std::string(" ") + kToken + "\t", &client)
            .Heartbeat(ctx, true, "ok");
  ASSERT_FALSE(err) << err.message();
  std::vector<Received> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Count("Authorization"), 0u);
  EXPECT_EQ(got[1].Count("Authorization"), 1u);
  EXPECT_EQ(got[1].Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST(HeartbeatTest, SuccessIsStatus200To299) {
  for (int status : {200, 204, 299, 300, 304, 404, 500, 503}) {
    SCOPED_TRACE(status);
    RecordingServer server;
    server.SetScript(Replies({{status, "some answer"}}));
    auto [ctx, cancel] = Bounded();
    Error err = MakeRuntime(server.URL(), kToken).Heartbeat(ctx, true, "ok");
    if (status <= 299) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(),
                "post heartbeat: HTTP " + std::to_string(status));
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The answer's body is not waited for: neither a large one nor one that
// never ends keeps the heartbeat from returning with the status.
TEST(HeartbeatTest, ResponseBodyIsNotRead) {
  for (int status : {200, 500}) {
    for (bool stalls : {false, true}) {
      SCOPED_TRACE(std::to_string(status) +
                   (stalls ? " stalled body" : " large body"));
      Latch release;
      RecordingServer server;
      server.SetScript(Replies({Reply::Written([&](httplib::Response& res) {
        res.status = status;
        if (!stalls) {
          res.set_content(std::string(8 << 20, 'x'), "text/plain");
          return;
        }
        res.set_content_provider(
            1 << 20, "text/plain",
            [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0) return sink.write("first", 5);
              release.WaitOpen();
              return false;
            });
      })}));
      auto [ctx, cancel] = Bounded();
      Error err = MakeRuntime(server.URL()).Heartbeat(ctx, true, "ok");
      release.Open();
      if (status == 200) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(), "post heartbeat: HTTP 500");
      }
    }
  }
}

TEST(HeartbeatTest, FailuresNameTheStepAndSendNothing) {
  RawListener listener;
  // Bounded, so that a request sent by mistake fails rather than hangs.
  auto [live, stop] = Bounded();
  auto [canceled, cancel] = platform::WithCancel(Context::Background());
  cancel();
  auto [expired, unused] = platform::WithDeadline(live, platform::SteadyClock::now());
  struct Case {
    const char* name;
    std::string base;
    Context ctx;
    std::string want_prefix;
    ErrorKind want_kind = ErrorKind::kOther;
  };
  const Case cases[] = {
      {"control character", listener.URL("/pl\x01ug"), live,
       "parse omrik_base_url: "},
      {"line feed at the end", listener.URL("/plug\n"), live,
       "parse omrik_base_url: "},
      {"DEL", listener.URL("/plug\x7f/"), live, "parse omrik_base_url: "},
      {"empty", "", live, "post heartbeat: "},
      {"no scheme or host", "/plug", live, "post heartbeat: "},
      {"unsupported scheme", "ftp://127.0.0.1/", live, "post heartbeat: "},
      {"canceled", listener.URL("/plug"), canceled,
       "post heartbeat: ", ErrorKind::kCanceled},
      {"deadline passed", listener.URL("/plug"), expired,
       "post heartbeat: ", ErrorKind::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = MakeRuntime(c.base, kToken).Heartbeat(c.ctx, true, "ok");
    ASSERT_TRUE(err);
    ExpectFailedUnsent(err, c.want_prefix, c.want_kind, kToken, listener);
  }
}

TEST(HeartbeatTest, TokenThatCannotBeAHeaderValueIsRefusedUnseen) {
  RawListener listener;
  auto [ctx, cancel] = Bounded();
  Error err = MakeRuntime(listener.URL(), "tok\nen-part-two")
                  .Heartbeat(ctx, true, "ok");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("post heartbeat: "));
  EXPECT_THAT(err.message(), Not(HasSubstr("en-part-two")));
  EXPECT_FALSE(listener.HasPendingConnection());
}

TEST(HeartbeatTest, ConnectionFailureNamesTheStepWithoutToken) {
  auto [ctx, cancel] = Bounded();
  Error err = MakeRuntime(RefusingURL(), kToken).Heartbeat(ctx, true, "ok");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(),
              StartsWith("post heartbeat: POST http://127.0.0.1:"));
  EXPECT_THAT(err.message(), Not(HasSubstr(kToken)));
}

// The heartbeat task and the poll task send through one client at once.
TEST(RuntimeConcurrencyTest, HeartbeatAndDoShareOneClient) {
  constexpr int kEach = 20;
  RecordingServer server;
  platform::Client client;
  const Runtime rt = MakeRuntime(server.URL("/plug/"), kToken, &client);
  std::thread beats([&] {
    for (int i = 0; i < kEach; ++i) {
      auto [ctx, cancel] = Bounded();
      EXPECT_FALSE(rt.Heartbeat(ctx, true, "ok"));
    }
  });
  for (int i = 0; i < kEach; ++i) {
    platform::Request req =
        MustRequest(Context::Background(), "GET",
                    server.URL("/plug/api/plugin/events/cam"));
    platform::Response resp;
    EXPECT_FALSE(rt.Do(req, &resp));
    EXPECT_EQ(resp.status, 200);
  }
  beats.join();
  int posts = 0;
  std::vector<Received> got = server.requests();
  for (const Received& r : got) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    if (r.method == "POST") {
      ++posts;
      EXPECT_EQ(r.Path(), "/plug/api/plugin/heartbeat");
    }
  }
  EXPECT_EQ(got.size(), 2u * kEach);
  EXPECT_EQ(posts, kEach);
}

}  // namespace
}  // namespace sidecar
