// The real tavesk with a recorder token, a webhook secret and a key in the
// webhook URL's query, driven down every failure path it can be driven down
// from the outside: none of them may appear anywhere in its standard
// error, even when a peer echoes them back, and no request to the webhook
// carries an Authorization header.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "common/show.h"
#include "faults/peers.h"
#include "faults/work_dir.h"

namespace tools::faults {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kToken[] = "tok-7f3a91c2e5d4";
constexpr char kSecret[] = "sec-b84d02e6f1a9";
// A key some webhooks take in the URL's query instead of a signature.
constexpr char kQueryKey[] = "qk-5d19e07a3c2b";
// Nothing listens on port 1 of loopback.
constexpr char kNobody[] = "http://127.0.0.1:1";

// An HTTP server on a free port of 127.0.0.1; connections made before its
// loop runs wait in the listen queue.
struct Serving {
  httplib::Server server;
  int port = 0;
  std::thread loop;

  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    loop = std::thread([this] { server.listen_after_bind(); });
  }
  ~Serving() {
    server.stop();
    if (loop.joinable()) loop.join();
  }
};

enum class Recorder { kGood, kDown, kStatus500, kBadJSON };
enum class Webhook { kGood, kDown, kStatus401, kStatus500 };
enum class Setup { kNormal, kUnwritableStateDir, kBadPollSeconds, kBadCursor };

struct Probe {
  const char* name;
  Recorder recorder;
  Webhook webhook;
  Setup setup = Setup::kNormal;
};

// Everything a request carried, as one text a peer might send back.
std::string Echo(const httplib::Request& req) {
  std::string out = req.method + " " + req.target + "\n";
  for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
  return out + req.body;
}

class Peers final {
 public:
  Peers(Recorder recorder, Webhook webhook) {
    recorder_.server.Get(
        "/api/plugin/events/.*",
        [recorder](const httplib::Request& req, httplib::Response& res) {
          const std::string echo = Echo(req);
          if (recorder == Recorder::kStatus500) {
            res.status = 500;
            res.set_content(echo, "text/plain");
          } else if (recorder == Recorder::kBadJSON) {
            res.set_content("{\"echo\":\"" + echo, "application/json");
          } else {
            res.set_content("[{\"id\":\"e1\",\"time_ms\":" +
                                std::to_string(NowMS() - 1000) +
                                ",\"channel\":1,\"event_type\":\"motion\","
                                "\"active\":true}]",
                            "application/json");
          }
        });
    recorder_.server.Post(
        "/api/plugin/heartbeat",
        [recorder](const httplib::Request& req, httplib::Response& res) {
          if (recorder == Recorder::kStatus500) res.status = 500;
          res.set_content(Echo(req), "text/plain");
        });
    webhook_.server.Post(
        "/hook", [this, webhook](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            hook_requests_.push_back(req.headers);
          }
          res.status = webhook == Webhook::kStatus401   ? 401
                       : webhook == Webhook::kStatus500 ? 500
                                                        : 204;
          if (res.status != 204) res.set_content(Echo(req), "text/plain");
        });
    recorder_.Start();
    webhook_.Start();
    recorder_url_ = recorder == Recorder::kDown
                        ? kNobody
                        : "http://127.0.0.1:" + std::to_string(recorder_.port);
    webhook_url_ = (webhook == Webhook::kDown
                        ? std::string(kNobody) + "/hook"
                        : "http://127.0.0.1:" + std::to_string(webhook_.port) +
                              "/hook") +
                   "?key=" + kQueryKey;
  }

  const std::string& recorder_url() const { return recorder_url_; }
  const std::string& webhook_url() const { return webhook_url_; }
  std::vector<httplib::Headers> hook_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return hook_requests_;
  }

 private:
  // Declared before the servers, so that they outlive the handlers.
  std::mutex mu_;
  std::vector<httplib::Headers> hook_requests_;  // guarded by mu_
  std::string recorder_url_;
  std::string webhook_url_;
  Serving recorder_;
  Serving webhook_;
};

int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SecretProbeTest, NoFailurePathLogsTheTokenOrTheSecret) {
  const Probe probes[] = {
      {"recorder down", Recorder::kDown, Webhook::kGood},
      {"recorder 500 echoing the request", Recorder::kStatus500, Webhook::kGood},
      {"recorder bad JSON echoing the request", Recorder::kBadJSON, Webhook::kGood},
      {"webhook down", Recorder::kGood, Webhook::kDown},
      {"webhook 401 echoing the request", Recorder::kGood, Webhook::kStatus401},
      {"webhook 500 echoing the request", Recorder::kGood, Webhook::kStatus500},
      {"unwritable state dir", Recorder::kGood, Webhook::kGood, Setup::kUnwritableStateDir},
      {"bad POLL_SECONDS", Recorder::kGood, Webhook::kGood, Setup::kBadPollSeconds},
      {"unreadable cursor file", Recorder::kGood, Webhook::kGood, Setup::kBadCursor},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    WorkDir dir;
    ASSERT_FALSE(dir.Open("", "tavesk-probe-"));
    Peers peers(p.recorder, p.webhook);
    fs::path state = dir.path() / "state";
    std::string poll_seconds = "1";
    bool exits_at_start = false;
    if (p.setup == Setup::kUnwritableStateDir) {
      // A dangling link: the start finds no cursor, every save fails (file
      // modes would not stop root).
      ASSERT_EQ(symlink((dir.path() / "missing/state").c_str(), state.c_str()), 0);
    } else if (p.setup == Setup::kBadPollSeconds) {
      poll_seconds = std::string("5s") + kToken;
      exits_at_start = true;
    } else if (p.setup == Setup::kBadCursor) {
      fs::create_directories(state);
      std::ofstream(state / "cursor.json") << "{\"from_ms\":\"" << kToken << kSecret;
      exits_at_start = true;
    }
    TaveskProcess tavesk(
        TAVESK_PATH,
        {"OMRIK_BASE_URL=" + peers.recorder_url(), std::string("OMRIK_API_TOKEN=") + kToken,
         "WEBHOOK_URL=" + peers.webhook_url(), std::string("WEBHOOK_SECRET=") + kSecret,
         "CAMERA_ID=cam-1", "EVENT_TYPE=", "OMRIK_PLUGIN_STATE_DIR=" + state.string(),
         "POLL_SECONDS=" + poll_seconds, "LOOKBACK_SECONDS=3600"});
    const fs::path log = dir.path() / "stderr";
    ASSERT_FALSE(tavesk.Start(log));
    if (exits_at_start) {
      EXPECT_EQ(tavesk.Wait(seconds(30)), 2);
    } else {
      // Two polls' worth of warnings, then a stop.
      EXPECT_TRUE(WaitFor([&] { return Lines(ReadFile(log)) >= 3; }, seconds(30)));
      tavesk.Signal(SIGTERM);
      EXPECT_EQ(tavesk.Wait(seconds(30)), 0);
    }
    const std::string text = ReadFile(log);
    EXPECT_GE(Lines(text), 1);
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kQueryKey), std::string::npos) << text;
    for (const httplib::Headers& h : peers.hook_requests()) {
      EXPECT_EQ(h.count("Authorization"), 0u);
    }
    if (p.webhook != Webhook::kDown && p.recorder == Recorder::kGood && !exits_at_start) {
      EXPECT_FALSE(peers.hook_requests().empty());
    }
  }
}

}  // namespace
}  // namespace tools::faults
