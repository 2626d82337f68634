// tavesk with Standard Webhooks headers, end to end: the real binary against
// tavesk-sim and a Node.js receiver that verifies every delivery with the
// official standardwebhooks library, each its own process on loopback.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/test_peers.h"
#include "faults/peers.h"
#include "platform/base64.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scratch_dir.h"
#include "platform/toolsupport/json_value.h"

namespace tools {
namespace {

using faults::Member;
using platform::test_support::ChildProcess;
using platform::test_support::Output;
using test_support::ReceiverBase;
using test_support::StartTool;

namespace fs = std::filesystem;
namespace json = platform::json;
using std::chrono::seconds;

constexpr char kToken[] = "e2e-token";
constexpr int kEvents = 300;
// Generous, so that a loaded machine passes and a hang still fails.
constexpr seconds kDeadline{90};

bool WaitFor(const std::function<bool()>& done) {
  return faults::WaitFor(done, kDeadline);
}

// Node.js takes a while to load the library.
constexpr seconds kStartBound{20};

// What the Node.js receiver saw: deliveries that verified (their IDs) and
// those that did not (why).
struct Verified {
  int verified = -1;
  int failed = -1;
  std::set<std::string> ids;
  std::vector<std::string> failures;
};

Verified Stats(const std::string& receiver) {
  Verified s;
  httplib::Client client(receiver);
  httplib::Result res = client.Get("/stats");
  json::Value v;
  if (!res || res->status != 200 || json::Parse(res->body, &v)) return s;
  const json::Value* verified = Member(v, "verified");
  const json::Value* failed = Member(v, "failed");
  const json::Value* ids = Member(v, "ids");
  const json::Value* failures = Member(v, "failures");
  if (!verified || !failed || !ids || !failures) return s;
  s.verified = std::stoi(verified->text());
  s.failed = std::stoi(failed->text());
  for (const json::Value& id : ids->items()) s.ids.insert(id.text());
  for (const json::Value& f : failures->items()) s.failures.push_back(f.text());
  return s;
}

// Why the official library cannot run here, or the empty text.
std::string MissingNode() {
  const std::string node = TAVESK_NODE_PATH;
  if (node.empty() || access(node.c_str(), X_OK) != 0) {
    return "Node.js was not found when the build was configured; install it "
           "with scripts/setup.sh and configure again";
  }
  const fs::path library = fs::path(TAVESK_STANDARD_WEBHOOKS_DIR) /
                           "node_modules" / "standardwebhooks";
  if (!fs::exists(library)) {
    return library.string() +
           " is missing; scripts/setup.sh installs it (npm ci)";
  }
  return "";
}

// The secret as tavesk takes it and as the library takes it: a "whsec_"
// secret both take as it is; any other secret the library takes as
// "whsec_" and its Base64, as the README tells integrators. While a secret
// is rotated, a receiver still on the old one verifies every delivery too.
TEST(StandardWebhooksEndToEndTest, OfficialLibraryVerifiesEveryDelivery) {
  if (const std::string missing = MissingNode(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const std::string plain = " s3cr\xE2\x82\xAC" "t ";
  struct Case {
    const char* name;
    std::string tavesk_secret;
    std::string library_secret;
    std::string tavesk_previous = "";  // WEBHOOK_SECRET_PREVIOUS
  };
  const std::string whsec =
      "whsec_" + platform::Base64Encode("\x01\xfe 32 bytes of key material..");
  const Case cases[] = {
      {"whsec_ secret", whsec, whsec},
      {"plain secret", plain, "whsec_" + platform::Base64Encode(plain)},
      {"rotation, the receiver still on the previous secret",
       "whsec_" + platform::Base64Encode("the new key, rotated in"), whsec,
       whsec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test_support::ScratchDir dir;
    ChildProcess sim_process;
    ChildProcess node_process;
    const std::string sim = StartTool(
        &sim_process,
        {TAVESK_SIM_PATH, "--listen", "127.0.0.1:0", "--token", kToken,
         "--preload", std::to_string(kEvents), "--burst", "3", "--fancy"},
        {}, kStartBound);
    const std::string hook = StartTool(
        &node_process,
        {TAVESK_NODE_PATH,
         std::string(TAVESK_STANDARD_WEBHOOKS_DIR) + "/receiver.js"},
        {"WEBHOOK_SECRET=" + c.library_secret}, kStartBound);
    ASSERT_FALSE(sim.empty() || hook.empty());
    const std::string receiver = ReceiverBase(hook);

    // Event IDs with non-ASCII text and characters that JSON escapes, on a
    // camera whose ID holds them too, and "%".
    const std::string camera = "Einfahrt S\xC3\xBC" "d/2 \"A&B\" 100%";
    ChildProcess tavesk;
    const std::string log = dir.Path("tavesk.log");
    std::vector<std::string> env = {
        "OMRIK_BASE_URL=" + sim, std::string("OMRIK_API_TOKEN=") + kToken,
        "WEBHOOK_URL=" + hook, "WEBHOOK_SECRET=" + c.tavesk_secret,
        "WEBHOOK_STANDARD_SIGNATURE=true", "CAMERA_ID=" + camera,
        "EVENT_TYPE=", "OMRIK_PLUGIN_STATE_DIR=" + dir.Path("state"),
        "POLL_SECONDS=1", "LOOKBACK_SECONDS=600"};
    if (!c.tavesk_previous.empty()) {
      env.push_back("WEBHOOK_SECRET_PREVIOUS=" + c.tavesk_previous);
    }
    ASSERT_FALSE(tavesk.Start({TAVESK_PATH},
                              {.env = env, .err = Output::File(log)}));

    // A delivery that does not verify is answered 401 and offered again,
    // so the first failure is enough to stop waiting.
    Verified s;
    EXPECT_TRUE(WaitFor([&] {
      s = Stats(receiver);
      return s.failed > 0 ||
             s.ids.size() >= static_cast<std::size_t>(kEvents);
    })) << "verified " << s.verified;
    tavesk.Signal(SIGTERM);
    EXPECT_EQ(tavesk.Wait(seconds(30)), 0);
    node_process.Signal(SIGTERM);
    node_process.Wait(seconds(10));

    EXPECT_EQ(s.failed, 0);
    for (const std::string& f : s.failures) ADD_FAILURE() << f;
    EXPECT_EQ(s.ids.size(), static_cast<std::size_t>(kEvents));
    for (const std::string& id : s.ids) {
      ASSERT_EQ(id.rfind(camera + ":", 0), 0u) << id;
      // The simulator's fancy IDs: non-ASCII, quotes, a backslash, <, >, &
      // and U+2028.
      EXPECT_NE(id.find("\xC3\xA9v\xC3\xA9nement \""), std::string::npos);
      EXPECT_NE(id.find("\\ <b>&amp;\xE2\x80\xA8"), std::string::npos);
    }
    // A poll cut short by the SIGTERM may be logged; no delivery failed.
    const std::string logged = platform::test_support::ReadFile(log);
    EXPECT_EQ(logged.find("post webhook"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("level=ERROR"), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace tools
