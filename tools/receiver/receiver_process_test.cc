// tavesk-receiver as a script sees it: a separate process.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>
#include <string>

#include "platform/hmac.h"
#include "platform/testing/child_process.h"

namespace tools {
namespace {

using platform::test_support::ChildProcess;
using platform::test_support::Listening;
using platform::test_support::StartListening;

using std::chrono::seconds;

// The delivery ID is camera "c" plus event "7", the same "c:7" that Deliver sends as a header.
// time_ms is 1, so the first test expects the log to show 1970-01-01T00:00:00.001Z.
constexpr char kBody[] =
    R"({"plugin_id":"com.velquor.tavesk","camera_id":"c","delivery_id":"c:7",)"
    R"("event":{"id":"7","time_ms":1,"channel":2,"event_type":"t",)"
    R"("active":true}})";

// Starts the receiver and returns its webhook URL from the first line.
std::string StartReceiver(ChildProcess* child, std::vector<std::string> args,
                          const std::vector<std::string>& env) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the real port is
  // known only from the URL the child reports.
  args.insert(args.begin(), {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0"});
  Listening tool;
  const platform::Error err = StartListening(child, args, env, &tool);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(tool.name, "tavesk-receiver");
  std::smatch m;
  const std::regex want(R"((http://127\.0\.0\.1:[0-9]+)(/.*))");
  EXPECT_TRUE(std::regex_match(tool.url, m, want)) << tool.url;
  // A full match holds three entries: the whole URL, the base and the path. On a mismatch m is
  // empty, the result is "" and the caller's ASSERT on an empty base ends the test before anything
  // is posted.
  return m.size() == 3 ? m[1].str() : "";
}

int Deliver(const std::string& base, const std::string& signature) {
  httplib::Client client(base);
  httplib::Headers headers = {{"X-Omrik-Plugin", "com.velquor.tavesk"},
                              {"X-Omrik-Delivery-Id", "c:7"}};
  // An empty signature leaves the header out altogether, so the receiver logs sig=missing and not
  // a bad signature.
  if (!signature.empty()) headers.emplace("X-Omrik-Signature", signature);
  httplib::Result res =
      client.Post("/hook", headers, kBody, "application/json");
  // -1 stands for no HTTP answer at all, so a failed connection can never pass for an expected
  // status.
  return res ? res->status : -1;
}

TEST(ReceiverProcessTest, SecretFromEnvironmentAndSummaryOnSIGTERM) {
  ChildProcess child;
  const std::string base =
      StartReceiver(&child, {}, {"WEBHOOK_SECRET=env-secret"});
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(Deliver(base, ""), 401);
  EXPECT_EQ(
      Deliver(base, "sha256=" + platform::HmacSha256Hex("env-secret", kBody)),
      204);
  // No --seconds was given, so the signal is what ends this run; the summary must still be printed
  // and the exit status must be 0.
  child.Signal(SIGTERM);
  std::string rest;
  ASSERT_TRUE(child.ReadToEnd(&rest, seconds(10)));
  EXPECT_EQ(child.Wait(seconds(10)), 0);
  EXPECT_NE(rest.find(" 401 c:7 sig=missing"), std::string::npos) << rest;
  EXPECT_NE(rest.find(" 204 c:7 event_time=1970-01-01T00:00:00.001Z sig=ok"),
            std::string::npos)
      << rest;
  // The unsigned delivery counts as received too: 2 received are 1 accepted and 1 bad signature.
  EXPECT_NE(rest.find("tavesk-receiver summary: received=2 accepted=1 "
                      "duplicates=0 bad_signatures=1 bad_requests=0 "
                      "out_of_order=0 injected_failures=0 "
                      "bad_standard_signatures=0\n"),
            std::string::npos)
      << rest;
}

TEST(ReceiverProcessTest, EmptySecretFlagWinsAndSecondsEndsTheRun) {
  ChildProcess child;
  // The empty flag displaces the environment's secret and is then dropped itself, so no secret is
  // left and the unsigned delivery below gets 204 where the first test got 401.
  const std::string base =
      StartReceiver(&child, {"--secret", "", "--quiet", "--seconds", "1"},
                    {"WEBHOOK_SECRET=env-secret"});
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(Deliver(base, ""), 204);
  std::string rest;
  ASSERT_TRUE(child.ReadToEnd(&rest, seconds(20)));
  EXPECT_EQ(child.Wait(seconds(10)), 0);
  // Compared whole rather than searched: with --quiet no delivery line may come before the
  // summary.
  EXPECT_EQ(rest,
            "tavesk-receiver summary: received=1 accepted=1 duplicates=0 "
            "bad_signatures=0 bad_requests=0 out_of_order=0 "
            "injected_failures=0 bad_standard_signatures=0\n");
}

TEST(ReceiverProcessTest, HelpAndBadFlags) {
  ChildProcess help;
  ASSERT_FALSE(help.Start({TAVESK_RECEIVER_PATH, "--help"}));
  std::string text;
  ASSERT_TRUE(help.ReadToEnd(&text, seconds(10)));
  EXPECT_EQ(help.Wait(seconds(10)), 0);
  for (const char* flag : {"--listen", "--path", "--secret", "--fail-rate",
                           "--delay-ms", "--seconds", "--seed", "--quiet"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
  ChildProcess bad;
  // The rate is a share of requests, so 2 is out of range. Bad usage exits with 2, which a script
  // can tell from the 0 of --help.
  ASSERT_FALSE(bad.Start({TAVESK_RECEIVER_PATH, "--fail-rate", "2"}));
  EXPECT_EQ(bad.Wait(seconds(10)), 2);
}

}  // namespace
}  // namespace tools
