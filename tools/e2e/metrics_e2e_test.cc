// The metrics files of three tavesk instances as an operator's monitoring
// reads them: served by the real node_exporter through its textfile
// collector, checked by promtool, and summed up by tavesk-status; each
// camera's delivery count is what the receiver accepted from it. Skipped
// when node_exporter or promtool is not installed (scripts/setup.sh
// installs both).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "faults/peers.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scratch_dir.h"

namespace tools {
namespace {

using faults::Counts;
using faults::TaveskProcess;
using platform::test_support::ChildProcess;
using platform::test_support::Listening;
using platform::test_support::Output;
using platform::test_support::ReadFile;
using platform::test_support::ScratchDir;
using platform::test_support::StartListening;

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kDeadline{90};
constexpr char kSecret[] = "s3cret";
constexpr int kEvents = 20;

// A camera ID with a double quote, a backslash and non-ASCII text, and how
// the exposition format writes it in a label.
const std::string kFancyCamera =
    "Einfahrt \"S\xC3\xBC"
    "d\" \\ 3";
const std::string kFancyLabel =
    "Einfahrt \\\"S\xC3\xBC"
    "d\\\" \\\\ 3";

std::string StartTool(ChildProcess* child, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}) {
  Listening tool;
  if (platform::Error err = StartListening(child, argv, env, &tool)) {
    ADD_FAILURE() << err.message();
  }
  return tool.url;
}

// A loopback port that was free a moment ago, for a program that cannot
// announce the one it picked.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Runs a command through the shell; its exit status, its output in *out.
int Shell(const std::string& command, std::string* out) {
  ChildProcess child;
  if (platform::Error err = child.Start({"/bin/sh", "-c", command + " 2>&1"})) {
    ADD_FAILURE() << err.message();
    return -1;
  }
  if (!child.ReadToEnd(out, kDeadline)) return -1;
  return child.Wait(kDeadline);
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(MetricsEndToEndTest, NodeExporterServesEveryCameraAndPromtoolAgrees) {
  if (std::string(TAVESK_NODE_EXPORTER_PATH).empty() ||
      std::string(TAVESK_PROMTOOL_PATH).empty()) {
    GTEST_SKIP() << "prometheus-node-exporter or promtool is not installed";
  }
  ScratchDir dir;
  const fs::path root = dir.path();
  const fs::path textfiles = root / "textfiles";
  fs::create_directories(textfiles);

  ChildProcess sim_process, receiver_process;
  const std::string sim =
      StartTool(&sim_process, {TAVESK_SIM_PATH, "--listen", "127.0.0.1:0",
                               "--preload", std::to_string(kEvents)});
  const std::string hook =
      StartTool(&receiver_process,
                {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0", "--quiet"},
                {std::string("WEBHOOK_SECRET=") + kSecret});
  ASSERT_FALSE(sim.empty() || hook.empty());
  const std::string receiver = hook.substr(0, hook.rfind('/'));

  struct Camera {
    std::string id, label, file;
  };
  const std::vector<Camera> cameras = {
      {"cam-1", "cam-1", "cam-1.prom"},
      {"cam-2", "cam-2", "cam-2.prom"},
      {kFancyCamera, kFancyLabel, "fancy.prom"},
  };
  std::vector<std::unique_ptr<TaveskProcess>> instances;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const fs::path state = root / ("state-" + std::to_string(i));
    instances.push_back(std::make_unique<TaveskProcess>(
        TAVESK_PATH,
        std::vector<std::string>{
            "OMRIK_BASE_URL=" + sim, "WEBHOOK_URL=" + hook,
            std::string("WEBHOOK_SECRET=") + kSecret,
            "CAMERA_ID=" + cameras[i].id,
            "OMRIK_PLUGIN_STATE_DIR=" + state.string(), "POLL_SECONDS=1",
            "LOOKBACK_SECONDS=600",
            "METRICS_FILE=" + (textfiles / cameras[i].file).string()}));
    ASSERT_FALSE(instances.back()->Start(
        root / ("tavesk-" + std::to_string(i) + ".log")));
  }
  const std::int64_t total =
      kEvents * static_cast<std::int64_t>(cameras.size());
  ASSERT_TRUE(faults::WaitFor(
      [&] { return Counts(receiver).accepted >= total; }, kDeadline));

  const int port = FreePort();
  ASSERT_NE(port, 0);
  ChildProcess exporter;
  ASSERT_FALSE(
      exporter.Start({TAVESK_NODE_EXPORTER_PATH,
                      "--web.listen-address=127.0.0.1:" + std::to_string(port),
                      "--collector.disable-defaults", "--collector.textfile",
                      "--collector.textfile.directory=" + textfiles.string()},
                     {.out = Output::Null(),
                      .err = Output::File(root / "node_exporter.log")}));

  // What the receiver accepted for each camera: the delivery IDs that start
  // with its ID and a colon.
  std::vector<std::string> accepted;
  ASSERT_TRUE(faults::Delivered(receiver, &accepted));
  std::vector<std::string> deliveredLines;
  for (const Camera& c : cameras) {
    const std::size_t n = std::count_if(
        accepted.begin(), accepted.end(),
        [&](const std::string& id) { return id.starts_with(c.id + ":"); });
    EXPECT_EQ(n, static_cast<std::size_t>(kEvents)) << c.id;
    deliveredLines.push_back("tavesk_events_delivered_total{camera=\"" +
                             c.label + "\"} " + std::to_string(n));
  }

  // Scrapes until every camera's file counts what the receiver accepted
  // from it, and shows the cursor saved: the file is rewritten every 5 s, so
  // the last deliveries may not be in it yet. A count that differs never
  // comes right, and the wait fails.
  httplib::Client client("127.0.0.1", port);
  std::string scrape;
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        httplib::Result res = client.Get("/metrics");
        if (!res || res->status != 200) return false;
        scrape = res->body;
        for (std::size_t i = 0; i < cameras.size(); ++i) {
          const std::string unsaved = "tavesk_cursor_saves_total{camera=\"" +
                                      cameras[i].label + "\"} 0";
          if (!HasLine(scrape, deliveredLines[i]) || HasLine(scrape, unsaved)) {
            return false;
          }
        }
        return true;
      },
      kDeadline))
      << "want:\n"
      << deliveredLines[0] << "\n"
      << deliveredLines[1] << "\n"
      << deliveredLines[2] << "\nscraped:\n"
      << scrape << ReadFile((root / "node_exporter.log").string());

  EXPECT_TRUE(HasLine(scrape, "node_textfile_scrape_error 0")) << scrape;
  const char* families[] = {
      "tavesk_build_info",
      "tavesk_poll_cycles_total",
      "tavesk_poll_failures_total",
      "tavesk_events_delivered_total",
      "tavesk_delivery_failures_total",
      "tavesk_retries_total",
      "tavesk_cursor_saves_total",
      "tavesk_cursor_save_failures_total",
      "tavesk_heartbeats_total",
      "tavesk_heartbeat_failures_total",
      "tavesk_healthy",
      "tavesk_cursor_time_seconds",
      "tavesk_last_delivery_time_seconds",
      "tavesk_last_successful_poll_time_seconds",
      "tavesk_metrics_time_seconds",
      "tavesk_webhook_request_duration_seconds_bucket",
      "tavesk_events_query_duration_seconds_count",
      "process_cpu_seconds_total",
      "process_resident_memory_bytes",
      "process_open_fds",
      "process_start_time_seconds",
  };
  for (const Camera& c : cameras) {
    SCOPED_TRACE(c.id);
    for (const char* family : families) {
      EXPECT_NE(
          scrape.find(std::string(family) + "{camera=\"" + c.label + "\""),
          std::string::npos)
          << family;
    }
    EXPECT_TRUE(
        HasLine(scrape, "tavesk_healthy{camera=\"" + c.label + "\"} 1"));
    EXPECT_TRUE(HasLine(
        scrape, "tavesk_poll_failures_total{camera=\"" + c.label + "\"} 0"));
  }

  const fs::path scraped = root / "scrape.txt";
  platform::test_support::WriteFile(scraped.string(), scrape);
  std::string lint;
  EXPECT_EQ(Shell(std::string(TAVESK_PROMTOOL_PATH) + " check metrics < " +
                      Quoted(scraped),
                  &lint),
            0)
      << lint;
  EXPECT_EQ(lint, "");

  std::string table;
  EXPECT_EQ(
      Shell(std::string(TAVESK_STATUS_PATH) + " --dir " + Quoted(textfiles),
            &table),
      0)
      << table;
  EXPECT_NE(table.find("\"Einfahrt \\\"S\xC3\xBC"
                       "d\\\" \\\\ 3\""),
            std::string::npos)
      << table;

  for (std::size_t i = 0; i < instances.size(); ++i) {
    instances[i]->Signal(SIGTERM);
    EXPECT_EQ(instances[i]->Wait(kDeadline), 0);
    // Metrics on, a healthy instance still logs nothing.
    EXPECT_EQ(
        ReadFile((root / ("tavesk-" + std::to_string(i) + ".log")).string()),
        "");
  }
  exporter.Signal(SIGTERM);
  exporter.Wait(kDeadline);
}

}  // namespace
}  // namespace tools
