/*
 * Runs the service behind a real HTTP server on loopback and checks both the status a sender gets
 * and what the ledger counted. Each test fills in ReceiverOptions, calls Serve once and then posts
 * through the shared client. The fixture holds the ledger itself, so tests can read its counts
 * directly as well as through /debug/stats, whose JSON is compared as exact text, key order
 * included. RawStatusLine bypasses the client for a request that the client would not send in that
 * form.
 */
#include "receiver/receiver_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/test_serving.h"
#include "platform/base64.h"
#include "platform/hmac.h"

namespace tools::receiver {
namespace {

constexpr char kSecret[] = "shh";
// Camera "cam" and event "1" make up "cam:1", the delivery ID that Post puts in the header.
constexpr char kBody[] =
    R"({"plugin_id":"com.velquor.tavesk","camera_id":"cam",)"
    R"("delivery_id":"cam:1","event":{"id":"1","time_ms":5,"channel":0,)"
    R"("event_type":"motion","active":false}})";

class ReceiverServiceTest : public testing::Test {
 protected:
  // The order matters: the service keeps a pointer to the ledger, and the handlers must be
  // installed before the server starts taking requests. options is a copy, so forcing quiet does
  // not touch the caller's.
  void Serve(ReceiverOptions options) {
    options.quiet = true;
    ledger_ = std::make_unique<Ledger>(options.secrets);
    service_ = std::make_unique<ReceiverService>(options, ledger_.get(),
                                                 serving_.stopper());
    service_->Install(serving_.server());
    serving_.Start();
    client_ = serving_.client();
  }
  // Members are destroyed in reverse order, service_ and ledger_ before serving_. Without this
  // stop, the server could still be running handlers that point at destroyed objects.
  void TearDown() override { serving_.Stop(); }

  // Header names in lower case, as HTTP/2 carries them.
  int Post(const std::string& path, const std::string& body,
           const std::string& signature) {
    httplib::Headers headers = {{"x-omrik-plugin", "com.velquor.tavesk"},
                                {"x-omrik-delivery-id", "cam:1"},
                                {"x-omrik-signature", signature}};
    httplib::Result res =
        client_->Post(path.c_str(), headers, body, "application/json");
    return res ? res->status : -1;
  }
  std::string Get(const char* path) {
    httplib::Result res = client_->Get(path);
    // Any failure gives a text that is not JSON, so it cannot equal an expected body.
    return res && res->status == 200 ? res->body : "(failed)";
  }

  // Sends `request` as it stands on a connection of its own and returns
  // the answer's status line.
  std::string RawStatusLine(const std::string& request) {
    // A plain socket adds nothing to the request, whereas an HTTP client would add headers such as
    // Content-Length.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(serving_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connect or a short write leaves the answer empty, so the comparison in the test
    // fails.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) ==
            static_cast<ssize_t>(request.size())) {
      char buf[512];
      // Reads until the server closes the connection, so the request should carry "Connection:
      // close"; without it the read waits for as long as the server keeps the connection open.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
  }

  test_support::TestServing serving_;
  httplib::Client* client_ = nullptr;  // serving_'s
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<ReceiverService> service_;
};

TEST_F(ReceiverServiceTest, AcceptsSignedDeliveriesOnItsPath) {
  ReceiverOptions options;
  options.secrets = {kSecret};
  options.path = "/in/hook";
  Serve(options);
  const std::string good = "sha256=" + platform::HmacSha256Hex(kSecret, kBody);
  EXPECT_EQ(Post("/in/hook", kBody, good), 204);
  // A repeat is answered like the first, so a sender stops retrying; only the counts tell them
  // apart.
  EXPECT_EQ(Post("/in/hook", kBody, good), 204);  // duplicate
  EXPECT_EQ(Post("/in/hook", kBody, "sha256=00"), 401);
  EXPECT_EQ(Post("/hook", kBody, good), 404);
  // One added space changes the HMAC, so the signature of the original body no longer fits.
  EXPECT_EQ(Post("/in/hook", std::string(kBody) + " ", good), 401);

  EXPECT_EQ(Get("/debug/deliveries"), R"(["cam:1"])");
  // Five posts but 4 received, since the 404 for /hook never reached the ledger. The 2 bad
  // signatures are "sha256=00" and the changed body.
  EXPECT_EQ(Get("/debug/stats"),
            R"({"received":4,"accepted":1,"duplicates":1,"bad_signatures":2,)"
            R"("bad_requests":0,"out_of_order":0,"injected_failures":0,)"
            R"("bad_standard_signatures":0})");
}

// httplib hands header values over percent-decoded; an escaped webhook-id
// still verifies, against the bytes that were sent.
TEST_F(ReceiverServiceTest, VerifiesStandardHeadersOfAnEscapedID) {
  ReceiverOptions options;
  options.secrets = {kSecret};
  Serve(options);
  const std::string body =
      R"({"plugin_id":"com.velquor.tavesk","camera_id":"c 1",)"
      R"("delivery_id":"c 1:\u00e9","event":{"id":"\u00e9","time_ms":5,)"
      R"("channel":0,"event_type":"motion","active":false}})";
  const std::string id = "c%201:%C3%A9";
  // The service reads the real clock, so a fixed timestamp would soon fall outside the five-minute
  // tolerance.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Both calls send the same escaped Webhook-Id and a good X-Omrik-Signature; only the ID inside
  // the signed message varies, so a 401 can come from the Standard Webhooks headers alone.
  auto post = [&](const std::string& signed_id) {
    const httplib::Headers headers = {
        {"X-Omrik-Plugin", "com.velquor.tavesk"},
        {"X-Omrik-Delivery-Id", "c 1:\xC3\xA9"},
        {"X-Omrik-Signature",
         "sha256=" + platform::HmacSha256Hex(kSecret, body)},
        {"Webhook-Id", id},
        {"Webhook-Timestamp", ts},
        {"Webhook-Signature",
         "v1," + platform::Base64Encode(platform::HmacSha256(
                     kSecret, signed_id + "." + ts + "." + body))}};
    httplib::Result res = client_->Post("/hook", headers, body,
                                        "application/json");
    return res ? res->status : -1;
  };
  // Signed over the decoded ID, which is not what went over the wire, so it must fail; the next
  // call signs the escaped form and passes.
  EXPECT_EQ(post("c 1:\xC3\xA9"), 401);
  EXPECT_EQ(post(id), 204);
  EXPECT_EQ(ledger_->counts().bad_standard_signatures, 1);
  EXPECT_EQ(ledger_->counts().accepted, 1);
}

// Refusals asked for on the command line come before every check and last
// until the receiver is mended.
TEST_F(ReceiverServiceTest, RefusesAsAskedUntilMended) {
  ReceiverOptions options;
  options.refuse_id = "cam:1";
  options.unauthorized_first = 1;
  Serve(options);
  // Both posts match refuse_id and leave the single 401 unspent, so postOther is the one to get
  // it.
  EXPECT_EQ(Post("/hook", kBody, "x"), 400);
  EXPECT_EQ(Post("/hook", kBody, "x"), 400);
  httplib::Headers other = {{"X-Omrik-Delivery-ID", "cam:2"}};
  auto postOther = [&] {
    httplib::Result res = client_->Post("/hook", other, "{}", "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(postOther(), 401);
  EXPECT_EQ(postOther(), 400);  // past the 401s: the ledger's own checks
  // As `curl -X POST URL/debug/mend` sends it: no body, no length.
  EXPECT_EQ(RawStatusLine("POST /debug/mend HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content");
  // The same request that got 400 before now passes; "x" is no obstacle, as no secret is set.
  EXPECT_EQ(Post("/hook", kBody, "x"), 204);
  // The 3 refused are two 400s and one 401, kept out of received. The 2 received are the "{}"
  // body, a bad request, and the delivery after the mend.
  EXPECT_EQ(Get("/debug/stats"),
            R"({"received":2,"accepted":1,"duplicates":0,"bad_signatures":0,)"
            R"("bad_requests":1,"out_of_order":0,"injected_failures":0,)"
            R"("bad_standard_signatures":0,"refused":3})");
}

TEST_F(ReceiverServiceTest, InjectsFailures) {
  ReceiverOptions options;
  // A share of 1 makes every good delivery fail, so the outcome does not depend on the seed.
  options.fail_rate = 1;
  Serve(options);
  EXPECT_EQ(Post("/hook", kBody, "ignored without a secret"), 500);
  // A delivery answered 500 is counted as injected but not listed as delivered.
  EXPECT_EQ(Get("/debug/deliveries"), "[]");
  EXPECT_EQ(ledger_->counts().injected_failures, 1);
}

}  // namespace
}  // namespace tools::receiver
