/*
 * Tests Webhook from the receiver's side: a small Note is posted to a loopback server, and what
 * arrives is compared with signatures computed straight from libcrypto. Hook builds the webhook
 * under test. A RecordingServer gives requests already parsed, while PostAndCapture reads one from
 * a bare socket where the exact bytes matter. Tests of calls that must fail early aim at a
 * RawListener and check that nothing connected to it.
 */
#include "sidecar/webhook.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/hmac.h"
#include "platform/testing/fake_clock.h"
#include "platform/text.h"
#include "sidecar/testing/reference_signatures.h"
#include "sidecar/testing/request_checks.h"

namespace sidecar {
namespace {

using platform::Context;
using test_support::ReceiverHmac;
using test_support::ReceiverStandardSignature;
using platform::Error;
using platform::ErrorKind;
using platform::test_support::FakeClock;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Bounded;
using test_support::ExpectFailedUnsent;
using test_support::RawListener;
using test_support::Received;
using test_support::RecordingServer;
using test_support::Replies;
using test_support::Reply;

constexpr char kSecret[] = "s3cret-7c1e";
constexpr char kPlugin[] = "com.velquor.tavesk";
// A Standard Webhooks key unlike the secret, to tell the two apart.
constexpr char kStandardKey[] = "std-k3y-91fa";

struct Note {
  std::string id;
  std::string text;
};

// Gives Note the encoding that PostJSON asks Marshal for. The keys go out as id, then text, and
// kNoteJSON spells out the same order, so the two must change together.
void WriteJSON(platform::json::Writer& w, const Note& n) {
  w.BeginObject();
  w.Key("id");
  w.String(n.id);
  w.Key("text");
  w.String(n.text);
  w.EndObject();
}

const Note kNote{"e-1", "<b> & c"};
constexpr char kNoteJSON[] = R"({"id":"e-1","text":"\u003cb\u003e \u0026 c"})";

// Leaves Client, both Standard Webhooks keys and Clock at their defaults, so the result sends
// through the process-wide client with X-Omrik-Signature alone. Tests set further fields
// afterwards. An unsigned webhook needs an explicit empty secret, because leaving the argument out
// means kSecret.
Webhook Hook(std::string url, std::string secret = kSecret,
             std::string plugin = kPlugin) {
  Webhook hook;
  hook.URL = std::move(url);
  hook.Secret = std::move(secret);
  hook.PluginID = std::move(plugin);
  return hook;
}

TEST(WebhookTest, OnlyAbsoluteHTTPURLsWithAHostPass) {
  struct Case {
    std::string raw;
    bool want;
  };
  const Case cases[] = {
      {"http://example.com/hook", true},
      {"https://example.com", true},
      {"HTTP://example.com/hook", true},
      {"HTTPS://example.com/hook", true},
      {"Https://example.com/hook", true},
      {"http://example.com:8080/hook?x=1#f", true},
      {"http://user:pw@example.com/hook", true},
      {"http://[::1]/hook", true},
      {"https://[2001:db8::1]:8443/hook", true},
      {"http://127.0.0.1:9", true},
      {" \t http://example.com/hook\r\n", true},
      {"\u00a0http://example.com/hook\u3000", true},
      {"ftp://example.com/hook", false},
      {"ws://example.com/hook", false},
      {"wss://example.com/hook", false},
      {"mailto:ops@example.com", false},
      {"example.com/hook", false},
      {"/hook", false},
      {"//example.com/hook", false},
      {"http:opaque", false},
      {"http:/hook", false},
      {"http:///hook", false},
      {"http://", false},
      {"http://user@", false},
      {"http://user:pw@/hook", false},
      {"http://[::1/hook", false},
      {"http://exa mple.com/", false},
      {"http://example.com\x01/hook", false},
      {"", false},
      {" \n", false},
  };
  // A URL that passes meets the next check, of the blank plugin ID; nothing
  // is ever sent.
  for (const Case& c : cases) {
    const Webhook hook = Hook(c.raw, kSecret, "");
    EXPECT_EQ(hook.PostJSON(Context::Background(), "d-1", kNote).message(),
              c.want ? "plugin ID is required"
                     : "webhook URL must be http or https")
        << "\"" << c.raw << "\"";
  }
}

TEST(WebhookTest, ChecksRunInOrderBeforeEncodingWithPlainMessages) {
  // The rows with a good URL point here, so a request sent in spite of a failed check would show
  // as a pending connection at the end.
  RawListener listener;
  const std::string good = listener.URL("/hook");
  struct Case {
    std::string url;
    std::string plugin;
    std::string delivery;
    std::string want;
  };
  // Rows that break several rules show the order. The first has a bad URL and two blank IDs and
  // gets the URL message; the one with only a good URL gets the plugin ID message. U+3000 and
  // U+00A0 count as blank, just like ASCII white space.
  const Case cases[] = {
      {"ftp://127.0.0.1/hook", "", "", "webhook URL must be http or https"},
      {"ws://127.0.0.1/hook", kPlugin, "d-1",
       "webhook URL must be http or https"},
      {"//127.0.0.1/hook", kPlugin, "d-1", "webhook URL must be http or https"},
      {"http:opaque", kPlugin, "d-1", "webhook URL must be http or https"},
      {"http://user@", kPlugin, "d-1", "webhook URL must be http or https"},
      {"", kPlugin, "d-1", "webhook URL must be http or https"},
      {good, "", "", "plugin ID is required"},
      {good, " \t\n", "d-1", "plugin ID is required"},
      {good, "\u3000", "d-1", "plugin ID is required"},
      {good, kPlugin, "", "delivery ID is required"},
      {good, kPlugin, " \r\n\u00a0", "delivery ID is required"},
  };
  auto [ctx, cancel] = Bounded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " for \"" + c.url + "\"");
    Webhook hook = Hook(c.url, kSecret, c.plugin);
    Error err = hook.PostJSON(ctx, c.delivery, kNote);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_FALSE(listener.HasPendingConnection());
}

TEST(WebhookTest, PostsSignedJSONWithPluginHeaders) {
  RecordingServer server;
  // No client: the process-wide default one sends.
  Webhook hook = Hook(server.URL("/hook/a?k=v&k=w"));
  auto [ctx, cancel] = Bounded();
  Error err = hook.PostJSON(ctx, "cam-1:e-1", kNote);
  ASSERT_FALSE(err) << err.message();

  Received got = server.Only();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.Path(), "/hook/a");
  EXPECT_EQ(got.Query(), "k=v&k=w");
  EXPECT_EQ(got.body, kNoteJSON);
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(got.Count("Content-Type"), 1u);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Count("X-Omrik-Plugin"), 1u);
  EXPECT_EQ(got.Header("X-Omrik-Plugin"), kPlugin);
  EXPECT_EQ(got.Count("X-Omrik-Delivery-ID"), 1u);
  EXPECT_EQ(got.Header("X-Omrik-Delivery-ID"), "cam-1:e-1");
  EXPECT_EQ(got.Count("X-Omrik-Signature"), 1u);
  EXPECT_THAT(got.Header("X-Omrik-Signature"),
              MatchesRegex("sha256=[0-9a-f]{64}"));
  // Recomputed from the body as it arrived, so this also fails if the bytes signed and the bytes
  // sent ever differ.
  EXPECT_EQ(got.Header("X-Omrik-Signature"),
            "sha256=" + ReceiverHmac(kSecret, got.body));
  EXPECT_EQ(got.Count("Authorization"), 0u);
}

TEST(WebhookTest, SignatureKeyIsTheSecretByteForByte) {
  // The receiver's own check agrees with the published example, and so
  // does the sender's HMAC.
  const std::string example =
      "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17";
  ASSERT_EQ(ReceiverHmac("It's a Secret to Everybody", "Hello, World!"),
            example);
  ASSERT_EQ(
      platform::HmacSha256Hex("It's a Secret to Everybody", "Hello, World!"),
      example);

  // The explicit length keeps the NUL inside the key: k, NUL, e, y are 4 bytes. The pair ff fe is
  // not valid UTF-8, and 200 bytes exceed the 64-byte block of SHA-256, beyond which HMAC hashes
  // the key first.
  const std::string secrets[] = {
      " ",          "It's a Secret to Everybody",
      "  padded\t", std::string("k\0ey", 4),
      "\xff\xfe",   std::string(200, 'k'),
  };
  platform::Client client;
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    // A fresh server for each secret, since Only expects exactly one request.
    RecordingServer server;
    Webhook hook = Hook(server.URL("/hook"), secret);
    hook.Client = &client;
    auto [ctx, cancel] = Bounded();
    ASSERT_FALSE(hook.PostJSON(ctx, "d-1", kNote));
    Received got = server.Only();
    std::string signature = got.Header("X-Omrik-Signature");
    EXPECT_EQ(signature, "sha256=" + ReceiverHmac(secret, got.body));
    // Not trimmed: white space in the secret is part of the key.
    std::string trimmed(platform::TrimSpace(secret));
    // Secrets without outer white space are skipped, because both keys would then be equal and so
    // would the signatures. " " trims to an empty key and "  padded\t" to "padded", so these two
    // do reach the comparison.
    if (trimmed != secret) {
      EXPECT_NE(signature, "sha256=" + ReceiverHmac(trimmed, got.body));
    }
  }
}

// The request as it arrives on the socket: head and body.
struct Wire {
  std::string head;  // request line and header lines, each ending in CRLF
  std::string body;
};

// Posts kNote through a copy of `hook` whose URL is replaced by the listener's, which is why
// callers can pass an empty URL. The other fields are used as given.
Wire PostAndCapture(const Webhook& hook, std::string_view delivery_id) {
  RawListener listener;
  Webhook to_listener = hook;
  to_listener.URL = listener.URL("/hook");
  // The listener must answer while PostJSON is blocked waiting, so it needs its own thread.
  // Without std::launch::async the call could be deferred until received.get(), which is reached
  // only after PostJSON has returned.
  std::future<std::string> received = std::async(std::launch::async, [&] {
    return listener.ServeOne(test_support::kEmptyReply);
  });
  auto [ctx, cancel] = Bounded();
  Error err = to_listener.PostJSON(ctx, delivery_id, kNote);
  EXPECT_FALSE(err) << err.message();
  std::string bytes = received.get();
  std::size_t end = bytes.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << bytes;
  // An ASSERT macro cannot be used in a function that returns a value, so the failure is recorded
  // above and the function leaves by hand, with all the bytes as the head.
  if (end == std::string::npos) return Wire{bytes, ""};
  // Keeps the CRLF of the last header line and drops the empty line. For "A: b\r\n\r\nxy" the
  // match is at 4: the head is the first 6 bytes, "A: b\r\n", and the body starts at 8. The last
  // header can thus be matched with its CRLF like the others.
  return Wire{bytes.substr(0, end + 2), bytes.substr(end + 4)};
}

std::string Lower(std::string s) {
  for (char& c : s) {
    // std::tolower is undefined for negative values other than EOF, and a plain char of 0x80 or
    // above may be negative, hence the cast to unsigned char first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Header names go out in canonical form, the values untrimmed, and the body
// exactly as signed with no line break after it.
TEST(WebhookTest, RequestBytesOnTheWire) {
  // A secret of one space is not empty, so the request is signed, with that space as the key. The
  // plugin ID and the delivery ID carry outer white space to show that it is sent as given.
  Wire got = PostAndCapture(Hook("", " ", "  p\tq "), " d-1 ");
  EXPECT_THAT(got.head, StartsWith("POST /hook HTTP/1.1\r\n"));
  EXPECT_THAT(got.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // Three spaces follow the colon: one is the separator and two belong to the value.
  EXPECT_THAT(got.head, HasSubstr("\r\nX-Omrik-Plugin:   p\tq \r\n"));
  EXPECT_THAT(got.head, HasSubstr("\r\nX-Omrik-Delivery-Id:  d-1 \r\n"));
  EXPECT_THAT(got.head, HasSubstr("\r\nX-Omrik-Signature: sha256=" +
                                  ReceiverHmac(" ", got.body) + "\r\n"));
  EXPECT_THAT(got.head, HasSubstr("\r\nContent-Length: " +
                                  std::to_string(got.body.size()) + "\r\n"));
  // Header names compare without regard to case, so the head is lowered to catch every spelling.
  EXPECT_THAT(Lower(got.head), Not(HasSubstr("authorization")));
  EXPECT_EQ(got.body, kNoteJSON);
}

// A wall-clock time in Unix seconds.
std::chrono::system_clock::time_point UnixTime(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The head with the listener's port written as PORT.
std::string WithoutPort(std::string head) {
  // The listener's port can differ from run to run, so it must be masked before a whole head can
  // be compared. Starting the match at the CRLF ties it to the Host line.
  const std::string host = "\r\nHost: 127.0.0.1:";
  std::size_t at = head.find(host);
  if (at == std::string::npos) return head;
  at += host.size();
  std::size_t end = head.find("\r\n", at);
  return head.replace(at, end - at, "PORT");
}

// The whole request, byte for byte. Without a Standard Webhooks key it is
// the request receivers have always had; with one, the same request with
// three headers more after the others (libcurl adds Content-Length last),
// the body unchanged.
TEST(WebhookTest, WholeRequestWithAndWithoutStandardWebhooksHeaders) {
  // The delivery ID appears here as raw bytes, with its space and the two bytes C3 A9 unchanged.
  // The head stops before Content-Length so that the second half of the test can insert the three
  // extra headers between the two pieces.
  const std::string plainHead =
      "POST /hook HTTP/1.1\r\n"
      "Host: 127.0.0.1:PORT\r\n"
      "Accept: */*\r\n"
      "Content-Type: application/json\r\n"
      "X-Omrik-Plugin: com.velquor.tavesk\r\n"
      "X-Omrik-Delivery-Id: cam 1:\xC3\xA9v-1\r\n"
      "X-Omrik-Signature: sha256=" +
      ReceiverHmac(kSecret, kNoteJSON) + "\r\n";
  const std::string contentLength =
      "Content-Length: " + std::to_string(std::string(kNoteJSON).size()) +
      "\r\n";
  Webhook off = Hook("");
  Wire plain = PostAndCapture(off, "cam 1:\xC3\xA9v-1");
  EXPECT_EQ(WithoutPort(plain.head), plainHead + contentLength);
  EXPECT_EQ(plain.body, kNoteJSON);

  Webhook on = off;
  // Four bytes, k, NUL, ff and y, with the length given so that the NUL does not end the key.
  on.StandardKey = std::string("k\0\xffy", 4);
  // A fixed clock makes webhook-timestamp, and with it the signature, predictable to the byte.
  FakeClock clock(UnixTime(1614265330));
  on.Clock = &clock;
  Wire standard = PostAndCapture(on, "cam 1:\xC3\xA9v-1");
  // The signed message is "<id>.<timestamp>.<body>" with the ID as webhook-id carries it, not as
  // the caller passed it: the space becomes %20, C3 A9 becomes %C3%A9, and the colon stays.
  // Signing the raw ID would leave a receiver unable to verify the request from its headers.
  EXPECT_EQ(WithoutPort(standard.head),
            plainHead +
                "Webhook-Id: cam%201:%C3%A9v-1\r\n"
                "Webhook-Timestamp: 1614265330\r\n"
                "Webhook-Signature: " +
                ReceiverStandardSignature(on.StandardKey,
                                          "cam%201:%C3%A9v-1.1614265330." +
                                              std::string(kNoteJSON)) +
                "\r\n" + contentLength);
  EXPECT_EQ(standard.body, kNoteJSON);
}

// Each attempt reads the clock; webhook-id stays the same for one event, and
// X-Omrik-Signature is keyed with the secret as ever.
TEST(WebhookTest, StandardWebhooksTimestampIsPerAttempt) {
  FakeClock clock(UnixTime(1765830067));
  RecordingServer server;
  Webhook hook = Hook(server.URL("/hook"));
  hook.StandardKey = kStandardKey;
  hook.Clock = &clock;
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(hook.PostJSON(ctx, "cam-1:e-1", kNote));
  // Without this step both attempts would carry the same second, and a timestamp kept from the
  // first attempt would go unnoticed.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(hook.PostJSON(ctx, "cam-1:e-1", kNote));
  const std::vector<Received> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The first request must carry 1765830067 and the second 1765830068.
    const std::string ts = std::to_string(1765830067 + i);
    EXPECT_EQ(got[i].Header("webhook-id"), "cam-1:e-1");
    EXPECT_EQ(got[i].Header("webhook-timestamp"), ts);
    EXPECT_EQ(got[i].Header("webhook-signature"),
              ReceiverStandardSignature(kStandardKey,
                                        "cam-1:e-1." + ts + "." + got[i].body));
    EXPECT_EQ(got[i].Header("X-Omrik-Signature"),
              "sha256=" + ReceiverHmac(kSecret, got[i].body));
  }
}

// While a secret is rotated, webhook-signature carries one signature per
// key, the current one's first, so a receiver on either key accepts it;
// X-Omrik-Signature, which holds one, stays keyed with the secret. Without
// a current key the outgoing one signs nothing.
TEST(WebhookTest, RotationSignsWebhookSignatureWithBothKeys) {
  // Six bytes with a NUL as the fifth, so a key cut off at the NUL would give a different
  // signature.
  const std::string previousKey = std::string("pr3v\0k", 6);
  FakeClock clock(UnixTime(1765830067));
  RecordingServer server;
  Webhook rotating = Hook(server.URL("/hook"));
  rotating.StandardKey = kStandardKey;
  rotating.PreviousStandardKey = previousKey;
  rotating.Clock = &clock;
  Webhook previousOnly = rotating;
  // Leaves just the previous key set. post looks at it only inside the branch for a non-empty
  // StandardKey, so this webhook must send no Standard Webhooks headers.
  previousOnly.StandardKey.clear();
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(rotating.PostJSON(ctx, "cam-1:e-1", kNote));
  ASSERT_FALSE(previousOnly.PostJSON(ctx, "cam-1:e-1", kNote));
  const std::vector<Received> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // Both signatures cover this one message; only the key differs. The clock is never advanced, so
  // the timestamp is the starting value.
  const std::string message = "cam-1:e-1.1765830067." + got[0].body;
  EXPECT_EQ(got[0].Header("webhook-signature"),
            ReceiverStandardSignature(kStandardKey, message) + " " +
                ReceiverStandardSignature(previousKey, message));
  for (const Received& r : got) {
    EXPECT_EQ(r.Header("X-Omrik-Signature"),
              "sha256=" + ReceiverHmac(kSecret, r.body));
  }
  EXPECT_FALSE(got[1].Has("webhook-signature"));
  EXPECT_FALSE(got[1].Has("webhook-id"));
}

TEST(WebhookTest, EmptySecretSendsNoSignatureHeaderAtAll) {
  Wire got = PostAndCapture(Hook("", ""), "d-1");
  // One search covers both X-Omrik-Signature and webhook-signature, since Hook leaves StandardKey
  // empty too.
  EXPECT_THAT(Lower(got.head), Not(HasSubstr("signature")));
  EXPECT_THAT(got.head,
              HasSubstr("\r\nX-Omrik-Plugin: com.velquor.tavesk\r\n"));
  EXPECT_EQ(got.body, kNoteJSON);
}

// A receiver that follows HTTP drops the optional white space around a
// value, so the spaces the sender keeps do not reach its application.
TEST(WebhookTest, SurroundingSpacesOfIDsAreOptionalWhiteSpaceToReceiver) {
  RecordingServer server;
  Webhook hook =
      Hook(server.URL("/hook"), "", "  " + std::string(kPlugin) + " ");
  auto [ctx, cancel] = Bounded();
  ASSERT_FALSE(hook.PostJSON(ctx, " d-1\t", kNote));
  Received got = server.Only();
  EXPECT_EQ(got.Header("X-Omrik-Plugin"), kPlugin);
  EXPECT_EQ(got.Header("X-Omrik-Delivery-ID"), "d-1");
}

// A given client's own settings govern: here its overall time-out ends a
// request that the webhook never answers.
TEST(WebhookTest, SendsThroughTheGivenClient) {
  // Declared before the server, so it is destroyed after it and outlives the handler that waits on
  // it.
  test_support::Latch release;
  RecordingServer server;
  server.SetScript(Replies({Reply::Written([&](httplib::Response& res) {
    release.WaitOpen();
    res.status = 200;
  })}));
  // 100 ms is far below the 10 seconds of the context from Bounded, so it is the client's own
  // limit that ends the request.
  platform::Client client(
      platform::ClientOptions{.timeout = std::chrono::milliseconds(100)});
  Webhook hook = Hook(server.URL("/hook"));
  hook.Client = &client;
  auto [ctx, cancel] = Bounded();
  Error err = hook.PostJSON(ctx, "d-1", kNote);
  // Opened only once PostJSON has returned, so the request cannot have ended with an answer. The
  // handler can then finish.
  release.Open();
  EXPECT_THAT(err.message(), StartsWith("post webhook: "));
  EXPECT_THAT(err.message(), HasSubstr("time-out"));
}

TEST(WebhookTest, SuccessIsStatus200To299) {
  platform::Client client;
  // 299 and 300 sit on either side of the limit. 204 and 304 are statuses that HTTP defines as
  // having no body.
  for (int status : {200, 202, 204, 299, 300, 304, 400, 404, 500}) {
    SCOPED_TRACE(status);
    RecordingServer server;
    // A large answer is not read either way.
    server.SetScript(Replies({{status, std::string(1 << 20, 'x')}}));
    Webhook hook = Hook(server.URL("/hook"));
    hook.Client = &client;
    auto [ctx, cancel] = Bounded();
    Error err = hook.PostJSON(ctx, "d-1", kNote);
    if (status <= 299) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "post webhook: HTTP " + std::to_string(status));
    }
    // One request per status: neither a redirect status nor a server error makes the sender try
    // again.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The outcome tells an answer, with its status and Retry-After, from a
// request that got none; the error is the same with or without it.
TEST(WebhookTest, OutcomeSaysHowTheRequestEnded) {
  RecordingServer server;
  // Replies are used in order, one per request, so the first three rows of `cases` must stay in
  // this order: 204, 503, 429. The last row never reaches this server.
  server.SetScript(Replies({{204},
                            Reply::Written([](httplib::Response& res) {
                              res.status = 503;
                              res.set_header("Retry-After", "120");
                            }),
                            {429}}));
  platform::Client client;
  struct Case {
    const char* name;
    std::string url;
    Outcome want;
    std::string wantErr;
  };
  // The listener lives only inside the lambda, so by the time the URL is used nobody listens on
  // its port and the connection is refused.
  const std::string refusing = [] {
    RawListener closed;
    return closed.URL("/hook");
  }();
  // An error does not imply a missing answer: 503 and 429 fail the call, yet the outcome is
  // kAnswered with the status. Only the refused connection gives kTransport, with status 0 and no
  // Retry-After.
  const Case cases[] = {
      {"accepted", server.URL("/hook"), {Outcome::Kind::kAnswered, 204, ""}, ""},
      {"busy, come back later", server.URL("/hook"),
       {Outcome::Kind::kAnswered, 503, "120"}, "post webhook: HTTP 503"},
      {"too many", server.URL("/hook"), {Outcome::Kind::kAnswered, 429, ""},
       "post webhook: HTTP 429"},
      {"nobody listening", refusing, {Outcome::Kind::kTransport, 0, ""},
       "post webhook: POST " + refusing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Webhook hook = Hook(c.url);
    hook.Client = &client;
    auto [ctx, cancel] = Bounded();
    Outcome got;
    Error err = hook.PostJSON(ctx, "d-1", kNote, &got);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.retryAfter, c.want.retryAfter);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Just the start is compared, because the refused connection adds a reason after the URL
      // that is not fixed here.
      EXPECT_THAT(err.message(), StartsWith(c.wantErr));
    }
  }
}

TEST(WebhookTest, FailuresBeforeSendingNameTheStepAndSendNothing) {
  RawListener listener;
  const std::string url = listener.URL("/hook");
  // Bounded, so that a request sent by mistake fails rather than hangs.
  auto [live, stop] = Bounded();
  auto [canceled, cancel] = platform::WithCancel(Context::Background());
  cancel();
  // The deadline is the present moment, so it has already passed when the first case runs.
  auto [expired, unused] = platform::WithDeadline(live, platform::SteadyClock::now());
  struct Case {
    const char* name;
    std::string url;
    std::string plugin;
    std::string delivery;
    Context ctx;
    std::string want_prefix;
    ErrorKind want_kind = ErrorKind::kOther;
  };
  // The prefix tells which step failed. White space around the URL passes check, which trims, and
  // then fails in NewRequest, which gets the URL as stored. The bad IDs are not blank, so they
  // pass check as well and the failure comes from sendRequest, as it does for the two ended
  // contexts.
  const Case cases[] = {
      {"leading space in URL", " " + url, kPlugin, "d-1", live,
       "build webhook request: "},
      {"line feed after URL", url + "\n", kPlugin, "d-1", live,
       "build webhook request: "},
      {"line feed in delivery ID", url, kPlugin, "d-1\nX-Evil: 1", live,
       "post webhook: "},
      {"carriage return in delivery ID", url, kPlugin, "d-1\r", live,
       "post webhook: "},
      {"control character in delivery ID", url, kPlugin, "d\x01", live,
       "post webhook: "},
      {"DEL in plugin ID", url, "p\x7f", "d-1", live, "post webhook: "},
      {"line feed in plugin ID", url, "p\nq", "d-1", live, "post webhook: "},
      {"canceled", url, kPlugin, "d-1", canceled,
       "post webhook: ", ErrorKind::kCanceled},
      {"deadline passed", url, kPlugin, "d-1", expired,
       "post webhook: ", ErrorKind::kDeadlineExceeded},
  };
  // The same with Standard Webhooks headers: an ID that cannot travel in
  // X-Omrik-Delivery-ID fails although its webhook-id form could.
  for (const bool standard : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (standard ? ", standard" : ""));
      Webhook hook = Hook(c.url, kSecret, c.plugin);
      if (standard) hook.StandardKey = kStandardKey;
      // Starts with values that no case may leave behind, so the checks below also show that
      // PostJSON resets the outcome before it does anything else.
      Outcome outcome{Outcome::Kind::kAnswered, 200, "1"};
      Error err =
          hook.PostJSON(c.ctx, c.delivery, kNote, &outcome);
      ASSERT_TRUE(err);
      ExpectFailedUnsent(err, c.want_prefix, c.want_kind, kSecret, listener);
      // A context that has ended counts as the transport's failure, as it
      // does once the request is under way.
      EXPECT_EQ(outcome.kind, c.want_kind == ErrorKind::kOther
                                  ? Outcome::Kind::kNotSent
                                  : Outcome::Kind::kTransport);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.retryAfter, "");
      EXPECT_THAT(err.message(), Not(HasSubstr(kStandardKey)));
    }
  }
}

TEST(WebhookTest, ErrorsAfterSendingCarryNoSecret) {
  RecordingServer server;
  server.SetScript(Replies({{401}}));
  auto [ctx, cancel] = Bounded();
  Webhook hook = Hook(server.URL("/hook"));
  hook.StandardKey = kStandardKey;
  Error rejected = hook.PostJSON(ctx, "d-1", kNote);
  {
    // Goes out of scope at once, so the second request meets a port where nobody listens and fails
    // in the transport instead of with a status.
    RawListener closed;
    hook.URL = closed.URL("/hook");
  }
  const std::string refused_url = hook.URL;
  Error refused = hook.PostJSON(ctx, "d-1", kNote);
  EXPECT_EQ(rejected.message(), "post webhook: HTTP 401");
  EXPECT_THAT(refused.message(),
              StartsWith("post webhook: POST " + refused_url + ": "));
  // Both requests were signed with both keys. "sha256=" and "v1," begin the two kinds of
  // signature, so looking for them also catches a signature copied into the message, not just the
  // bare secret or key.
  for (const Error& err : {rejected, refused}) {
    EXPECT_THAT(err.message(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(err.message(), Not(HasSubstr("sha256=")));
    EXPECT_THAT(err.message(), Not(HasSubstr(kStandardKey)));
    EXPECT_THAT(err.message(), Not(HasSubstr("v1,")));
  }
}

}  // namespace
}  // namespace sidecar
