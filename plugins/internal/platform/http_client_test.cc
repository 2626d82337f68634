#include "platform/http_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "platform/testing/httplib_server.h"
#include "platform/testing/latch.h"
#include "platform/testing/raw_listener.h"
#include "platform/testing/request.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using std::chrono::milliseconds;

// The test servers write to clients that hang up on purpose.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using test_support::Latch;
using test_support::MustRequest;
using test_support::RawListener;

// A cpp-httplib server on 127.0.0.1 with an ephemeral port. Handlers that
// must stall call Hold(), which returns when the test ends.
class TestServer final {
 public:
  TestServer() {
    httplib::Server& s = http_.server();
    s.set_keep_alive_max_count(1000);
    // A client that outlives the server holds an idle connection, which
    // the server's stop waits out.
    s.set_keep_alive_timeout(1);
    s.set_tcp_nodelay(true);
  }
  // Held handlers return before the server stops.
  ~TestServer() { release_.Open(); }

  httplib::Server& server() { return http_.server(); }

  // Starts serving and returns once the server accepts requests.
  void Start() { http_.Start(); }

  int port() const { return http_.port(); }
  std::string URL(const std::string& path) const { return http_.URL(path); }

  void Hold() { release_.WaitOpen(std::chrono::seconds(10)); }
  bool released() { return release_.is_open(); }

 private:
  Latch release_;
  test_support::HttplibServer http_;  // last: stops first
};

constexpr char kEmptyReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Keeps a 2xx answer's body in `*body`, up to `max_bytes`.
BodyPolicy Collect(std::string* body, std::size_t max_bytes = 1 << 20) {
  body->clear();
  return BodyPolicy::StreamOnSuccess(max_bytes, [body](std::string_view piece) {
    body->append(piece);
    return true;
  });
}

TEST(HeadersTest, SetReplacesAnyCaseAndStoresCanonicalName) {
  Headers h;
  h.Set("x-omrik-delivery-id", "a");
  h.Set("X-OMRIK-DELIVERY-ID", "b");
  h.Set("content-type", "application/json");
  EXPECT_THAT(h.fields(), ElementsAre(Pair("X-Omrik-Delivery-Id", "b"),
                                      Pair("Content-Type", "application/json")));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_FALSE(h.Has("Content-Length"));
}

TEST(HeadersTest, CanonicalName) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-omrik-SIGNATURE", "X-Omrik-Signature"},
      {"authorization", "Authorization"},
      {"www--x", "Www--X"},
      {"-a", "-A"},
      {"x_y-1z", "X_y-1z"},
  };
  for (auto [name, want] : cases) {
    Headers h;
    h.Set(name, "v");
    EXPECT_THAT(h.fields(), ElementsAre(Pair(want, "v"))) << name;
  }
}

TEST(NewRequestTest, RefusesBadMethodOrURL) {
  Request req;
  EXPECT_TRUE(NewRequest(Context::Background(), "GE T", "http://a/", "", &req));
  EXPECT_TRUE(NewRequest(Context::Background(), "", "http://a/", "", &req));
  EXPECT_TRUE(NewRequest(Context::Background(), "POST", "http://a/\n", "", &req));
  EXPECT_TRUE(NewRequest(Context::Background(), "POST", " http://a/", "", &req));
  EXPECT_FALSE(NewRequest(Context::Background(), "POST", "HTTP://a/x?q", "b", &req));
  EXPECT_EQ(req.url().String(), "http://a/x?q");
  EXPECT_EQ(req.body(), "b");
}

TEST(ClientTest, SendsRequestBytesAsGiven) {
  RawListener raw;
  // Large enough that libcurl would ask for "100 Continue" on its own.
  std::string body(1536 * 1024, 'b');
  body.front() = '{';
  std::future<std::string> received =
      std::async(std::launch::async, [&] { return raw.ServeOne(kEmptyReply); });

  Request req = MustRequest("POST", raw.URL("/hook/a%20b?x=1&y=two"), body);
  req.headers().Set("x-omrik-delivery-id", "first");
  req.headers().Set("X-OMRIK-DELIVERY-ID", "d-1");
  req.headers().Set("content-type", "application/json");
  req.headers().Set("X-Tabbed", "a\tb");
  req.headers().Set("X-Empty", "");
  req.headers().Set("Content-Length", "3");
  Client client;
  Response resp;
  Error err = client.Do(req, &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);

  std::string got = received.get();
  std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
  EXPECT_THAT(head, StartsWith("POST /hook/a%20b?x=1&y=two HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Omrik-Delivery-Id: d-1\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("first")));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Tabbed: a\tb\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Empty:"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 1572864\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length: 3")));
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  EXPECT_THAT(head, Not(HasSubstr("User-Agent")));
  EXPECT_EQ(got.substr(head.size() + 2), body);
}

TEST(ClientTest, PostWithoutContentTypeSendsNoneOfItsOwn) {
  RawListener raw;
  std::future<std::string> received =
      std::async(std::launch::async, [&] { return raw.ServeOne(kEmptyReply); });
  Response resp;
  ASSERT_FALSE(Client().Do(MustRequest("POST", raw.URL("/"), "a=b"), &resp));
  std::string got = received.get();
  EXPECT_THAT(got, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(got, HasSubstr("\r\nContent-Length: 3\r\n"));
}

TEST(ClientTest, RefusesBeforeSending) {
  RawListener raw;
  struct Case {
    const char* name;
    std::string url;
    std::string header;  // empty: none set
    std::string value;
    const char* want;
  };
  const std::string url = raw.URL("/hook");
  const Case cases[] = {
      {"CR LF in value", url, "X-Omrik-Delivery-Id", "secret\r\nX-Injected: 1",
       "invalid header field value for \"X-Omrik-Delivery-Id\""},
      {"LF in value", url, "X-A", "secret\nb", "invalid header field value"},
      {"NUL in value", url, "X-A", std::string("secret\0b", 8),
       "invalid header field value"},
      {"DEL in value", url, "X-A", "secret\x7f", "invalid header field value"},
      {"control byte in value", url, "X-A", "secret\x01",
       "invalid header field value"},
      {"space in name", url, "X A", "secret", "invalid header field name"},
      {"colon in name", url, "X:A", "secret", "invalid header field name"},
      {"LF in name", url, "X\nA", "secret", "invalid header field name"},
      {"ftp scheme", "ftp://127.0.0.1:" + std::to_string(raw.port()) + "/x", "",
       "", "unsupported protocol scheme \"ftp\""},
      {"relative", "/api/plugin/heartbeat", "", "", "unsupported protocol scheme"},
      {"empty", "", "", "", "unsupported protocol scheme"},
      {"no host", "http:opaque", "", "", "no host"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MustRequest("POST", c.url, "{}");
    if (!c.header.empty()) req.headers().Set(c.header, c.value);
    Response resp;
    Error err = client.Do(req, &resp);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith("POST " + c.url + ": "));
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_THAT(err.message(), Not(HasSubstr("secret")));
    EXPECT_TRUE(err.Is(ErrorKind::kInvalidRequest));
    EXPECT_FALSE(raw.HasPendingConnection());
  }
}

TEST(ClientTest, DoneContextSendsNothing) {
  RawListener raw;
  Client client;
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, unused] = WithTimeout(Context::Background(), -milliseconds(1));
  for (auto [ctx, kind] : {std::pair{canceled, ErrorKind::kCanceled},
                           std::pair{expired, ErrorKind::kDeadlineExceeded}}) {
    Response resp;
    Error err = client.Do(MustRequest(ctx, "POST", raw.URL("/hook"), "x"), &resp);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(kind)) << err.message();
    EXPECT_FALSE(err.Is(ErrorKind::kInvalidRequest));
    EXPECT_THAT(err.message(), StartsWith("POST " + raw.URL("/hook") + ": "));
  }
  unused();
  EXPECT_FALSE(raw.HasPendingConnection());
}

// The final answer's first Retry-After, as sent but trimmed; an interim
// answer's field does not count.
TEST(ClientTest, RetryAfterOfTheFinalAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"seconds, first of two",
       "HTTP/1.1 503 Busy\r\nretry-after:  120 \r\nRetry-After: 5\r\n"
       "Content-Length: 0\r\n\r\n",
       "120"},
      {"a date",
       "HTTP/1.1 429 Slow Down\r\nRetry-After: Fri, 31 Dec 1999 23:59:59 GMT"
       "\r\nContent-Length: 0\r\n\r\n",
       "Fri, 31 Dec 1999 23:59:59 GMT"},
      {"only on an interim answer",
       "HTTP/1.1 100 Continue\r\nRetry-After: 7\r\n\r\n"
       "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"none", kEmptyReply, ""},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener raw;
    std::future<std::string> received = std::async(
        std::launch::async, [&] { return raw.ServeOne(c.reply); });
    Response resp;
    Error err = client.Do(MustRequest("GET", raw.URL("/")), &resp);
    ASSERT_FALSE(err) << err.message();
    received.get();
    EXPECT_EQ(resp.retry_after, c.want);
  }
}

// Serves the paths most tests use.
class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& s = srv_.server();
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(16 * 1024, 'e');
        while (!srv_.released() && sink.write(chunk.data(), chunk.size())) {
        }
        return false;
      });
    });
    // Headers and a first piece of body at once, then nothing until the end.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        srv_.Hold();
        return false;
      });
    });
    s.Get("/stall-404", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        sink.write("<html>", 6);
        srv_.Hold();
        return false;
      });
    });
    // Enough body that the server cannot finish writing it before the
    // client has read the headers and much of the body; then it stalls.
    s.Get("/streaming", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(64 * 1024, 's');
        for (int i = 0; i < 256; ++i) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        streaming_.Open();
        srv_.Hold();
        return false;
      });
    });
    s.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      arrived_.Open();
      srv_.Hold();
      res.set_content("late", "text/plain");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("v"), "text/plain");
    });
    auto target = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + "|" + req.get_header_value("Content-Length") +
                          "|" + req.body,
                      "text/plain");
    };
    s.Get("/target", target);
    s.Post("/target", target);
    s.Post(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/target", std::stoi(req.matches[1]));
    });
    s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hops/" + std::to_string(left - 1), 302);
      }
    });
    s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("Authorization")
                          ? req.get_header_value("Authorization")
                          : "<none>",
                      "text/plain");
    });
    srv_.Start();
  }

  Request Get(const std::string& path, BodyPolicy policy = BodyPolicy::Discard(),
              const Context& ctx = Context::Background()) {
    Request req = MustRequest(ctx, "GET", srv_.URL(path));
    req.set_body_policy(policy);
    return req;
  }

  // Declared before the server, whose handlers use them until it stops.
  Latch arrived_;
  Latch streaming_;
  TestServer srv_;
};

TEST_F(ClientServerTest, StatusIsPassedThrough) {
  for (int code : {200, 204, 299, 300, 404, 500, 503}) {
    Response resp;
    std::string body;
    Error err = Client().Do(Get("/status/" + std::to_string(code), Collect(&body)), &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, code);
    EXPECT_FALSE(resp.body_error) << resp.body_error.message();
    // Only a 2xx answer's body reaches the caller.
    EXPECT_EQ(body, code == 200 || code == 299 ? "status body" : "") << code;
  }
}

TEST_F(ClientServerTest, DefaultClientSends) {
  Response resp;
  ASSERT_FALSE(Client::Default().Do(Get("/status/202"), &resp));
  EXPECT_EQ(resp.status, 202);
}

TEST_F(ClientServerTest, DiscardModeReportsTheStatusOnly) {
  Response resp;
  ASSERT_FALSE(Client().Do(Get("/status/500", BodyPolicy::Discard()), &resp));
  EXPECT_EQ(resp.status, 500);
  EXPECT_FALSE(resp.body_error);
}

TEST_F(ClientServerTest, DiscardModeReturnsStatusWithoutWaitingForTheBody) {
  Client client;
  for (const char* path : {"/bytes/4000000", "/endless", "/stall"}) {
    SCOPED_TRACE(path);
    auto start = SteadyClock::now();
    Response resp;
    Error err = client.Do(Get(path, BodyPolicy::Discard()), &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_FALSE(resp.body_error);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  }
  // The connection dropped above does not spoil the next request.
  Response resp;
  ASSERT_FALSE(client.Do(Get("/status/201", BodyPolicy::Discard()), &resp));
  EXPECT_EQ(resp.status, 201);
}

TEST_F(ClientServerTest, StreamOnSuccessDropsAFailureBodyUnread) {
  Client client;
  Response resp;
  std::string body;
  auto start = SteadyClock::now();
  Error err = client.Do(Get("/stall-404", Collect(&body)), &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(body, "");
  EXPECT_FALSE(resp.body_error);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));

  ASSERT_FALSE(client.Do(Get("/bytes/10", Collect(&body)), &resp));
  EXPECT_EQ(body, std::string(10, 'a'));
}

TEST_F(ClientServerTest, StreamOnSuccessStopsReadingWhenTheSinkHasEnough) {
  Client client;
  std::string got;
  std::size_t calls = 0;
  auto collect = [&](std::size_t enough, std::size_t max_bytes = 1 << 20) {
    got.clear();
    calls = 0;
    return BodyPolicy::StreamOnSuccess(max_bytes, [&, enough](std::string_view piece) {
      ++calls;
      got.append(piece);
      return got.size() < enough;
    });
  };
  auto port = [&] {
    Response r;
    std::string body;
    EXPECT_FALSE(client.Do(Get("/port", Collect(&body)), &r));
    return body;
  };

  // A body that ends where the sink has enough keeps its connection.
  const std::string first = port();
  Response resp;
  ASSERT_FALSE(client.Do(Get("/bytes/10", collect(10)), &resp));
  EXPECT_EQ(got, std::string(10, 'a'));
  EXPECT_FALSE(resp.body_error);
  EXPECT_EQ(port(), first);

  // One that would go on, or stalls, is left unread and its connection
  // dropped.
  for (const char* path : {"/stall", "/endless"}) {
    SCOPED_TRACE(path);
    const std::string before = port();
    ASSERT_FALSE(client.Do(Get(path, collect(7)), &resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_FALSE(resp.body_error);
    EXPECT_GE(got.size(), 7u);
    EXPECT_NE(port(), before);
  }

  // The bound counts what the sink was given; a failure's body is dropped
  // without reaching the sink.
  ASSERT_FALSE(client.Do(Get("/bytes/1000", collect(1001, 1000)), &resp));
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_FALSE(resp.body_error);
  ASSERT_FALSE(client.Do(Get("/bytes/1001", collect(2000, 1000)), &resp));
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(resp.body_error.message(),
            "GET " + srv_.URL("/bytes/1001") +
                ": read body: response body exceeds 1000 bytes");
  ASSERT_FALSE(client.Do(Get("/endless", collect(SIZE_MAX)), &resp));
  EXPECT_EQ(got.size(), std::size_t{1} << 20);
  EXPECT_THAT(resp.body_error.message(), HasSubstr("exceeds 1048576 bytes"));
  ASSERT_FALSE(client.Do(Get("/stall-404", collect(1)), &resp));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(calls, 0u);
  EXPECT_FALSE(resp.body_error);
}

TEST_F(ClientServerTest, SequentialRequestsReuseOneConnection) {
  Client client;
  std::set<std::string> ports;
  for (int i = 0; i < 20; ++i) {
    Response resp;
    std::string port;
    ASSERT_FALSE(client.Do(Get("/port", Collect(&port)), &resp));
    ports.insert(port);
    // Requests whose body is discarded keep the connection too.
    ASSERT_FALSE(client.Do(Get("/status/200", BodyPolicy::Discard()), &resp));
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientServerTest, TwoThreadsShareOneClient) {
  Client client;
  auto run = [&](int base) {
    for (int i = 0; i < 100; ++i) {
      std::string v = std::to_string(base + i);
      Response resp;
      std::string body;
      Error err = client.Do(Get("/echo?v=" + v, Collect(&body)), &resp);
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(body, v);
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1000);
  a.join();
  b.join();
}

TEST_F(ClientServerTest, RedirectsRewritePostAsHTTPSays) {
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {
      {301, "GET||"},           {302, "GET||"},
      {303, "GET||"},           {307, "POST|7|payload"},
      {308, "POST|7|payload"},
  };
  Client client;
  for (const Case& c : cases) {
    Request req = MustRequest("POST", srv_.URL("/redirect/" + std::to_string(c.code)),
                              "payload");
    std::string body;
    req.set_body_policy(Collect(&body, 1024));
    Response resp;
    Error err = client.Do(req, &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(body, c.want) << c.code;
  }
}

TEST_F(ClientServerTest, FollowsTenRedirectsButNotEleven) {
  Client client;
  Response resp;
  std::string body;
  Error err = client.Do(Get("/hops/10", Collect(&body)), &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(body, "arrived");

  err = client.Do(Get("/hops/11"), &resp);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("GET " + srv_.URL("/hops/11") + ": "));
  EXPECT_THAT(err.message(), HasSubstr("redirects"));
}

// A redirect's body is not the caller's: it is drained as a status-only
// answer's is, whatever the caller's body policy, and the hop is followed
// also when that body is large or never ends.
TEST_F(ClientServerTest, RedirectBodyIsDrainedNotRead) {
  httplib::Server& s = srv_.server();
  s.Get("/redirect-large", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
    res.set_content(std::string(200 * 1024, 'r'), "text/plain");
  });
  s.Get("/redirect-stalled", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      srv_.Hold();
      return false;
    });
  });
  ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  Client client(options);
  for (const char* path : {"/redirect-large", "/redirect-stalled"}) {
    Response resp;
    std::string body;
    Error err = client.Do(Get(path, Collect(&body, 100)), &resp);
    ASSERT_FALSE(err) << path << ": " << err.message();
    EXPECT_EQ(resp.status, 200) << path;
    EXPECT_EQ(body, "GET||") << path;
    EXPECT_FALSE(resp.body_error) << resp.body_error.message();
  }
}

TEST_F(ClientServerTest, RedirectOnlyToHTTPOrHTTPS) {
  srv_.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/x", 302);
  });
  Response resp;
  Error err = Client().Do(Get("/to-ftp"), &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "GET " + srv_.URL("/to-ftp") +
                               ": redirect: unsupported protocol scheme \"ftp\"");
}

// A redirect whose Location names no URL ends the request there, naming
// neither more nor less than the request and the reason.
TEST(ClientRedirectTest, LocationThatNamesNoURLIsAnError) {
  for (const char* location : {"http://[::1", "http://", "http://x:99999/"}) {
    RawListener server;
    std::future<std::string> received = std::async(std::launch::async, [&] {
      return server.ServeOne(std::string("HTTP/1.1 302 Found\r\nLocation: ") + location +
                             "\r\nContent-Length: 0\r\n\r\n");
    });
    Response resp;
    Error err = Client().Do(MustRequest("GET", server.URL("/from")), &resp);
    ASSERT_TRUE(err) << location;
    EXPECT_EQ(err.message(), "GET " + server.URL("/from") + ": redirect: invalid Location")
        << location;
    EXPECT_THAT(received.get(), StartsWith("GET /from HTTP/1.1\r\n"));
    EXPECT_FALSE(server.HasPendingConnection()) << location;
  }
}

TEST(ClientRedirectTest, AuthorizationStaysOnTheFirstHost) {
  auto auth = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization")
                        ? req.get_header_value("Authorization")
                        : "<none>",
                    "text/plain");
  };
  TestServer other;
  TestServer first;
  other.server().Get("/auth", auth);
  other.server().Get("/back", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(first.URL("/auth"), 302);
  });
  other.Start();
  std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/auth";
  std::string and_back = "http://localhost:" + std::to_string(other.port()) + "/back";
  first.server().Get("/auth", auth);
  first.server().Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere, 302);
  });
  first.server().Get("/to-same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/auth", 307);
  });
  // A way back to the first host carries the token again; only the
  // other host never sees it.
  first.server().Get("/to-other-and-back", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(and_back, 302);
  });
  first.Start();

  Client client;
  for (auto [path, want] : {std::pair{"/to-other", "<none>"},
                            std::pair{"/to-same", "Bearer tok"},
                            std::pair{"/to-other-and-back", "Bearer tok"}}) {
    Request req = MustRequest("GET", first.URL(path));
    req.headers().Set("authorization", "Bearer tok");
    std::string body;
    req.set_body_policy(Collect(&body, 100));
    Response resp;
    Error err = client.Do(req, &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, want) << path;
  }
}

TEST_F(ClientServerTest, OverallTimeoutOfTheClient) {
  ClientOptions options;
  options.timeout = milliseconds(300);
  Client client(options);
  Response resp;
  Error err = client.Do(Get("/hold"), &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "GET " + srv_.URL("/hold") + ": client time-out of 300ms exceeded");

  // The limit covers the body too.
  std::string body;
  err = client.Do(Get("/stall", Collect(&body)), &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body_error.message(),
            "GET " + srv_.URL("/stall") + ": read body: client time-out of 300ms exceeded");
}

// Ends a request in each phase by cancelling it or by its deadline: the
// request must end promptly with the context's error. (The bound on the
// time it takes is loose: it tells a prompt end from waiting on libcurl's
// connect time-out or on the server.)
TEST_F(ClientServerTest, ContextEndsRequestInEveryPhase) {
  RawListener unanswered(0);
  unanswered.FillBacklog();
  struct Phase {
    const char* name;
    std::string url;
    Latch* reached;  // nullptr: under way once the hop's proxy is chosen
    bool status_arrives;
  };
  const Phase phases[] = {
      {"connect", unanswered.URL("/x"), nullptr, false},
      {"awaiting response", srv_.URL("/hold"), &arrived_, false},
      {"reading body", srv_.URL("/streaming"), &streaming_, true},
  };
  for (const Phase& p : phases) {
    for (bool by_deadline : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (by_deadline ? " deadline" : " cancel"));
      // Choosing the hop's proxy is the client's last step before it
      // connects, the one sign of the connect phase seen from outside.
      Latch hop_started;
      ClientOptions options;
      options.env = [&](const char*) {
        hop_started.Open();
        return std::string();
      };
      Client client(options);
      auto [ctx, cancel] = by_deadline
                               ? WithTimeout(Context::Background(), milliseconds(500))
                               : WithCancel(Context::Background());
      Request req = MustRequest(ctx, "GET", p.url);
      std::string body;
      req.set_body_policy(Collect(&body, 64 << 20));
      Response resp;
      SteadyClock::time_point returned;
      std::thread sender([&] {
        Error err = client.Do(req, &resp);
        returned = SteadyClock::now();
        if (p.status_arrives) {
          ASSERT_FALSE(err) << err.message();
          err = resp.body_error;
        }
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.Is(by_deadline ? ErrorKind::kDeadlineExceeded
                                       : ErrorKind::kCanceled))
            << err.message();
        EXPECT_THAT(err.message(), StartsWith("GET " + p.url + ": "));
      });
      SteadyClock::time_point ended = ctx.Deadline().value_or(SteadyClock::time_point());
      if (!by_deadline) {
        EXPECT_TRUE((p.reached != nullptr ? p.reached : &hop_started)->WaitOpen());
        // libcurl's own short timers wake its wait now and then during the
        // first few hundred milliseconds of a transfer, and nothing outside
        // shows when they are over. Cancelling after them is what shows
        // that the cancellation itself ends the wait: cancelled at once, a
        // client whose cancellation never woke libcurl still passes.
        std::this_thread::sleep_for(milliseconds(400));
        ended = SteadyClock::now();
        cancel();
      }
      sender.join();
      cancel();
      EXPECT_LT(returned - ended, std::chrono::seconds(1));
      if (p.status_arrives) {
        EXPECT_EQ(resp.status, 200);
      }
    }
  }
}

TEST(ClientErrorTest, TransportFailureNamesMethodAndRedactedURL) {
  const int port = test_support::ClosedPort();
  std::string url = "http://user:pw-secret@127.0.0.1:" + std::to_string(port) +
                    "/hook?key=query-secret";
  Request req = MustRequest("POST", url, "{}");
  req.headers().Set("X-Omrik-Signature", "sha256=sig-secret");
  req.headers().Set("Authorization", "Bearer tok-secret");
  Response resp;
  Error err = Client().Do(req, &resp);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(),
              StartsWith("POST http://user:xxxxx@127.0.0.1:" + std::to_string(port) +
                         "/hook?key=xxxxx: "));
  EXPECT_THAT(err.message(), HasSubstr("onnect"));
  EXPECT_THAT(err.message(), Not(HasSubstr("secret")));
  EXPECT_EQ(resp.status, 0);
}

TEST(ClientProxyTest, ProxyFromEnvironmentExceptForLoopback) {
  RawListener proxy;
  ClientOptions options;
  options.env = [&](const char* name) {
    return std::string(name) == "HTTP_PROXY" ? proxy.URL("") : std::string();
  };
  TestServer direct;
  direct.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();
  Client client(options);

  // A loopback host goes direct even though a proxy is set.
  Request req = MustRequest("GET", direct.URL("/direct"));
  std::string body;
  req.set_body_policy(Collect(&body, 100));
  Response resp;
  ASSERT_FALSE(client.Do(req, &resp));
  EXPECT_EQ(body, "direct");
  EXPECT_FALSE(proxy.HasPendingConnection());

  // Any other host goes through the proxy, which is the only thing
  // contacted (the name is never resolved here).
  std::future<std::string> received =
      std::async(std::launch::async, [&] { return proxy.ServeOne(kEmptyReply); });
  ASSERT_FALSE(client.Do(MustRequest("GET", "http://upstream.test/p?q=1"), &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_THAT(received.get(), StartsWith("GET http://upstream.test/p?q=1 HTTP/1.1\r\n"));
}

// A loopback host redirects to an outside host, which redirects back: the
// outside hop goes through the proxy without the token, and the loopback hops
// go direct, the way back with the token again.
TEST(ClientProxyTest, EachRedirectHopGetsItsOwnProxyDecision) {
  RawListener proxy;
  ClientOptions options;
  options.env = [&](const char* name) {
    return std::string(name) == "HTTP_PROXY" ? proxy.URL("") : std::string();
  };
  TestServer recorder;
  recorder.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://outside.test/hop", 302);
  });
  recorder.server().Get("/back", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization") ? "token" : "no token", "text/plain");
  });
  recorder.Start();
  std::future<std::string> received = std::async(std::launch::async, [&] {
    return proxy.ServeOne("HTTP/1.1 302 Found\r\nLocation: " + recorder.URL("/back") +
                          "\r\nContent-Length: 0\r\n\r\n");
  });

  Request req = MustRequest("GET", recorder.URL("/start"));
  req.headers().Set("Authorization", "Bearer tok-secret");
  std::string body;
  req.set_body_policy(Collect(&body, 100));
  Response resp;
  Error err = Client(options).Do(req, &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(body, "token");
  std::string via_proxy = received.get();
  EXPECT_THAT(via_proxy, StartsWith("GET http://outside.test/hop HTTP/1.1\r\n"));
  EXPECT_THAT(via_proxy, Not(HasSubstr("tok-secret")));
  EXPECT_FALSE(proxy.HasPendingConnection());
}

}  // namespace
}  // namespace platform
