// tavesk-sim as a script sees it: a separate process.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/toolsupport/json_value.h"

namespace tools {
namespace {

using platform::test_support::ChildProcess;
using platform::test_support::Listening;
using platform::test_support::StartListening;

using std::chrono::seconds;
namespace json = platform::json;

// The number of events the simulator made for `camera`, or -1.
std::int64_t EventCount(httplib::Client& client, const std::string& camera) {
  // A failed request, an unreadable body and a camera that doesn't exist yet all give -1, so a
  // polling loop can treat them alike and try again.
  httplib::Result res = client.Get("/debug/stats");
  json::Value stats;
  if (!res || json::Parse(res->body, &stats)) return -1;
  for (const auto& [key, value] : stats.members()) {
    if (key != "events") continue;
    for (const auto& [name, count] : value.members()) {
      if (name == camera) return std::stoll(count.text());
    }
  }
  return -1;
}

TEST(SimProcessTest, ServesGeneratesAndStopsOnSIGTERM) {
  ChildProcess child;
  Listening tool;
  // Port 0 lets the system pick a free port, so parallel runs don't collide; the test learns the
  // number from the URL the child prints.
  const platform::Error err = StartListening(
      &child, {TAVESK_SIM_PATH, "--listen", "127.0.0.1:0", "--preload", "5",
               "--rate", "200", "--token", "t0k"},
      {}, &tool);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tool.name, "tavesk-sim");
  ASSERT_TRUE(std::regex_match(tool.url,
                               std::regex(R"(http://127\.0\.0\.1:[0-9]+)")))
      << tool.url;
  httplib::Client client(tool.url);

  // Refused before the store is touched, so cam1 first appears with the authorized query below.
  httplib::Result res = client.Get("/api/plugin/events/cam1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // Answers start at the oldest event, so a limit of 5 gives the five preloaded ones even if live
  // events have already been added.
  res = client.Get("/api/plugin/events/cam1?limit=5",
                   {{"Authorization", "Bearer t0k"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json::Value events;
  ASSERT_FALSE(json::Parse(res->body, &events)) << res->body;
  EXPECT_EQ(events.items().size(), 5u);

  // The generator adds to the camera that now exists.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  // A count of -1 also keeps the loop going, and the deadline keeps a stalled generator from
  // hanging the test.
  while (EventCount(client, "cam1") <= 5 &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_GT(EventCount(client, "cam1"), 5);

  // Exit code 0 shows that main caught the signal and ran its orderly stop, rather than being
  // killed by it.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(seconds(10)), 0);
}

TEST(SimProcessTest, HelpListsEveryFlagAndBadFlagsExitWith2) {
  ChildProcess help;
  ASSERT_FALSE(help.Start({TAVESK_SIM_PATH, "--help"}));
  std::string text;
  ASSERT_TRUE(help.ReadToEnd(&text, seconds(10)));
  EXPECT_EQ(help.Wait(seconds(10)), 0);
  for (const char* flag :
       {"--listen", "--token", "--rate", "--preload", "--preload-span-ms",
        "--burst", "--fancy", "--fail-rate", "--slow-ms", "--seconds", "--seed",
        "--verbose"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
  // A value out of range, an unknown flag and an address without a port. Each fails in
  // ParseSimOptions before the server starts, hence 2 and not 1, which main returns when listening
  // fails.
  for (const char* bad : {"--burst=0", "--nope", "--listen=127.0.0.1"}) {
    ChildProcess child;
    ASSERT_FALSE(child.Start({TAVESK_SIM_PATH, bad}));
    EXPECT_EQ(child.Wait(seconds(10)), 2) << bad;
  }
}

}  // namespace
}  // namespace tools
