// The metrics files of real tavesk instances as an operator's monitoring
// reads them: served by the real node_exporter through its textfile
// collector, checked by promtool, scraped every second by a real Prometheus
// that loads the shipped alert rules and answers every query of the README,
// and summed up by tavesk-status. Beside cameras that work, each fault the
// monitoring must tell: a webhook that refuses, one that is slow, a
// recorder that refuses heartbeats, a cursor that cannot be saved, an
// event parked, and a file left by an instance that died; and what a
// clean stop leaves. Skipped when node_exporter, promtool
// or prometheus is not installed (scripts/setup.sh installs them).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_serving.h"
#include "e2e/test_peers.h"
#include "faults/peers.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scratch_dir.h"
#include "platform/toolsupport/json_value.h"

namespace tools {
namespace {

using faults::Counts;
using faults::Member;
using faults::TaveskProcess;
using platform::test_support::ChildProcess;
using platform::test_support::Output;
using platform::test_support::ReadFile;
using platform::test_support::ScratchDir;
using platform::test_support::WriteFile;
using test_support::ReceiverBase;
using test_support::StartTool;

namespace fs = std::filesystem;
namespace json = platform::json;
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

// The value of the sample `name{camera="<label>"}` in a scrape.
std::optional<double> SampleOf(const std::string& scrape,
                               const std::string& name,
                               const std::string& label) {
  const std::string head = "\n" + name + "{camera=\"" + label + "\"} ";
  std::size_t at = ("\n" + scrape).find(head);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(scrape.c_str() + at + head.size() - 1, nullptr);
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

// The queries of the README's PromQL block: each line that is neither
// blank nor a comment, with the indented lines that continue it.
std::vector<std::string> ReadmeQueries(const std::string& readme) {
  std::vector<std::string> queries;
  const std::string open = "```promql\n";
  std::size_t at = readme.find(open);
  if (at == std::string::npos) return queries;
  std::size_t end = readme.find("```", at + open.size());
  std::string block = readme.substr(at + open.size(), end - at - open.size());
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::string line = block.substr(pos, nl - pos);
    pos = nl == std::string::npos ? block.size() : nl + 1;
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with(" ") && !queries.empty()) {
      queries.back() += " " + line.substr(line.find_first_not_of(' '));
    } else {
      queries.push_back(line);
    }
  }
  return queries;
}

// One instant query through Prometheus's HTTP API: its result vector, or
// nothing when the query failed.
std::optional<std::vector<const json::Value*>> Query(
    const std::string& prometheus, const std::string& query,
    json::Value* holder) {
  if (!faults::GetJSON(prometheus,
                       "/api/v1/query?query=" + faults::Escape(query), "",
                       holder)) {
    return std::nullopt;
  }
  const json::Value* status = Member(*holder, "status");
  const json::Value* data = Member(*holder, "data");
  if (status == nullptr || status->text() != "success" || data == nullptr) {
    return std::nullopt;
  }
  const json::Value* result = Member(*data, "result");
  if (result == nullptr) return std::nullopt;
  std::vector<const json::Value*> out;
  for (const json::Value& v : result->items()) out.push_back(&v);
  return out;
}

// The label `name` of a result or an alert.
std::string LabelOf(const json::Value& item, std::string_view name) {
  const json::Value* labels = Member(item, "metric");
  if (labels == nullptr) labels = Member(item, "labels");
  const json::Value* v = labels ? Member(*labels, name) : nullptr;
  return v ? v->text() : "";
}

// The value of a one-camera query, when it has one.
std::optional<double> CameraValue(const std::string& prometheus,
                                  const std::string& query) {
  json::Value holder;
  auto result = Query(prometheus, query, &holder);
  if (!result || result->size() != 1) return std::nullopt;
  const json::Value* value = Member(*result->front(), "value");
  if (value == nullptr || value->items().size() != 2) return std::nullopt;
  return std::strtod(value->items()[1].text().c_str(), nullptr);
}

// Alert name and camera of every alert pending or firing, as "name camera".
std::vector<std::string> ActiveAlerts(const std::string& prometheus) {
  std::vector<std::string> out;
  json::Value v;
  if (!faults::GetJSON(prometheus, "/api/v1/alerts", "", &v)) return out;
  const json::Value* data = Member(v, "data");
  const json::Value* alerts = data ? Member(*data, "alerts") : nullptr;
  if (alerts == nullptr) return out;
  for (const json::Value& a : alerts->items()) {
    out.push_back(LabelOf(a, "alertname") + " " + LabelOf(a, "camera"));
  }
  return out;
}

// The STATE column of a camera's row in tavesk-status's table.
std::string StateOf(const std::string& table, const std::string& camera) {
  std::size_t at = ("\n" + table).find("\n" + camera + " ");
  if (at == std::string::npos) return "";
  std::size_t start = table.find_first_not_of(' ', at + camera.size());
  std::size_t end = table.find(' ', start);
  return table.substr(start, end - start);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(MetricsEndToEndTest, RealMonitoringSeesEveryCameraAndEveryFault) {
  if (std::string(TAVESK_NODE_EXPORTER_PATH).empty() ||
      std::string(TAVESK_PROMTOOL_PATH).empty() ||
      std::string(TAVESK_PROMETHEUS_PATH).empty()) {
    GTEST_SKIP()
        << "prometheus-node-exporter, promtool or prometheus is not installed";
  }
  ScratchDir dir;
  const fs::path root = dir.path();
  const fs::path textfiles = root / "textfiles";
  fs::create_directories(textfiles);

  // The recorders: one holding events of the last 15 minutes, so that some
  // are over 5 minutes old when delivered; one where events keep coming;
  // and one that answers queries but refuses every heartbeat.
  ChildProcess past_process, live_process, receiver_process, refusing_process,
      slow_process, slower_process, poisoned_process;
  const std::string past = StartTool(
      &past_process, {TAVESK_SIM_PATH, "--listen", "127.0.0.1:0", "--preload",
                      std::to_string(kEvents), "--preload-span-ms", "900000"});
  const std::string live = StartTool(
      &live_process,
      {TAVESK_SIM_PATH, "--listen", "127.0.0.1:0", "--rate", "4"});
  test_support::TestServing beatless;
  beatless.server()->Get(
      R"(/api/plugin/events/.*)",
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
      });
  beatless.server()->Post("/api/plugin/heartbeat",
                          [](const httplib::Request&, httplib::Response& res) {
                            res.status = 500;
                          });
  beatless.Start();
  const std::string beatlessURL =
      "http://127.0.0.1:" + std::to_string(beatless.port());
  // The webhooks: one that takes everything at once, one that refuses
  // everything, one that takes half a second for each event.
  const std::vector<std::string> secretEnv = {std::string("WEBHOOK_SECRET=") +
                                              kSecret};
  const std::string hook = StartTool(
      &receiver_process,
      {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0", "--quiet"}, secretEnv);
  const std::string refusing = StartTool(
      &refusing_process, {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0",
                          "--quiet", "--fail-rate", "1"},
      secretEnv);
  const std::string slow = StartTool(
      &slow_process, {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0",
                      "--quiet", "--delay-ms", "500"},
      secretEnv);
  // One that takes 10 s for each event, so that a camera with old events
  // to deliver stays behind for minutes.
  const std::string slower = StartTool(
      &slower_process, {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0",
                        "--quiet", "--delay-ms", "10000"},
      secretEnv);
  // And one that refuses a single event, which the camera parks.
  const std::string poisoned = StartTool(
      &poisoned_process, {TAVESK_RECEIVER_PATH, "--listen", "127.0.0.1:0",
                          "--quiet", "--refuse-id", "parked:ev-5"},
      secretEnv);
  ASSERT_FALSE(past.empty() || live.empty() || hook.empty() ||
               refusing.empty() || slow.empty() || slower.empty() ||
               poisoned.empty());

  struct Camera {
    std::string id, label, file, recorder, webhook;
    bool works;  // no fault: healthy, silent, every event delivered once
  };
  const std::vector<Camera> cameras = {
      {"cam-1", "cam-1", "cam-1.prom", past, hook, true},
      {kFancyCamera, kFancyLabel, "fancy.prom", past, hook, true},
      {"refused", "refused", "refused.prom", past, refusing, false},
      {"behind", "behind", "behind.prom", past, slower, false},
      {"slow", "slow", "slow.prom", live, slow, false},
      {"unsaved", "unsaved", "unsaved.prom", live, hook, false},
      {"beatless", "beatless", "beatless.prom", beatlessURL, hook, false},
      {"parked", "parked", "parked.prom", past, poisoned, false},
  };
  auto numbered = [&](const std::string& id) {
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      if (cameras[i].id == id) return i;
    }
    return cameras.size();
  };
  // The monitoring first, so that it sees the first deliveries as they
  // happen.
  const int exporterPort = FreePort();
  ASSERT_NE(exporterPort, 0);
  ChildProcess exporter;
  ASSERT_FALSE(exporter.Start(
      {TAVESK_NODE_EXPORTER_PATH,
       "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort),
       "--collector.disable-defaults", "--collector.textfile",
       "--collector.textfile.directory=" + textfiles.string()},
      {.out = Output::Null(), .err = Output::File(root / "node_exporter.log")}));

  // Prometheus, scraping node_exporter every second with the shipped rules.
  const int prometheusPort = FreePort();
  ASSERT_NE(prometheusPort, 0);
  const fs::path config = root / "prometheus.yml";
  WriteFile(config.string(),
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "rule_files: ['" TAVESK_ALERTS_PATH "']\n"
            "scrape_configs:\n"
            "  - job_name: node\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(exporterPort) + "']\n");
  ChildProcess prometheusProcess;
  ASSERT_FALSE(prometheusProcess.Start(
      {TAVESK_PROMETHEUS_PATH, "--config.file=" + config.string(),
       "--storage.tsdb.path=" + (root / "tsdb").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort),
       "--log.level=warn"},
      {.out = Output::Null(), .err = Output::File(root / "prometheus.log")}));
  const std::string prometheus =
      "http://127.0.0.1:" + std::to_string(prometheusPort);

  auto stateOf = [&](std::size_t i) {
    return root / ("state-" + std::to_string(i));
  };
  auto logOf = [&](std::size_t i) {
    return root / ("tavesk-" + std::to_string(i) + ".log");
  };
  std::vector<std::unique_ptr<TaveskProcess>> instances;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    std::vector<std::string> env = {
        "OMRIK_BASE_URL=" + cameras[i].recorder,
        "WEBHOOK_URL=" + cameras[i].webhook,
        std::string("WEBHOOK_SECRET=") + kSecret,
        "CAMERA_ID=" + cameras[i].id,
        "OMRIK_PLUGIN_STATE_DIR=" + stateOf(i).string(), "POLL_SECONDS=1",
        "LOOKBACK_SECONDS=3600",
        "METRICS_FILE=" + (textfiles / cameras[i].file).string()};
    if (cameras[i].id == "parked") env.push_back("PARK_AFTER_FAILURES=1");
    instances.push_back(std::make_unique<TaveskProcess>(TAVESK_PATH, env));
    ASSERT_FALSE(instances.back()->Start(logOf(i)));
  }

  // Once "unsaved" has saved its cursor, a directory takes the file's place:
  // no save works from then on, whoever runs the test.
  const fs::path unsavedCursor = stateOf(numbered("unsaved")) / "cursor.json";
  ASSERT_TRUE(faults::WaitFor([&] { return fs::exists(unsavedCursor); },
                              kDeadline));
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        std::error_code ec;
        fs::remove(unsavedCursor, ec);
        fs::create_directories(unsavedCursor / "in-the-way", ec);
        return fs::is_directory(unsavedCursor, ec);
      },
      kDeadline));

  // The working cameras deliver everything the recorder holds.
  const std::string receiver = ReceiverBase(hook);
  std::vector<std::string> accepted;
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        accepted.clear();
        if (!faults::Delivered(receiver, &accepted)) return false;
        for (const Camera& c : cameras) {
          if (!c.works) continue;
          if (std::count_if(accepted.begin(), accepted.end(),
                            [&](const std::string& id) {
                              return id.starts_with(c.id + ":");
                            }) < kEvents) {
            return false;
          }
        }
        return true;
      },
      kDeadline));

  // Scrapes until every working camera's file counts what the receiver
  // accepted from it and shows its cursor saved, and every camera has a
  // file: the files are rewritten every 5 s, so the last deliveries may not
  // be in them yet. A count that differs never comes right, and the wait
  // fails.
  httplib::Client client("127.0.0.1", exporterPort);
  std::string scrape;
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        httplib::Result res = client.Get("/metrics");
        if (!res || res->status != 200) return false;
        scrape = res->body;
        if (!HasLine(scrape, "tavesk_events_parked{camera=\"parked\"} 1")) {
          return false;
        }
        for (const Camera& c : cameras) {
          if (!SampleOf(scrape, "tavesk_healthy", c.label)) return false;
          if (!c.works) continue;
          if (!HasLine(scrape, "tavesk_events_delivered_total{camera=\"" +
                                   c.label + "\"} " +
                                   std::to_string(kEvents)) ||
              HasLine(scrape, "tavesk_cursor_saves_total{camera=\"" +
                                  c.label + "\"} 0")) {
            return false;
          }
        }
        return true;
      },
      kDeadline))
      << "scraped:\n"
      << scrape << ReadFile((root / "node_exporter.log").string());

  EXPECT_TRUE(HasLine(scrape, "node_textfile_scrape_error 0")) << scrape;
  const char* families[] = {
      "tavesk_build_info",
      "tavesk_poll_cycles_total",
      "tavesk_poll_failures_total",
      "tavesk_events_delivered_total",
      "tavesk_events_redelivered_total",
      "tavesk_delivery_failures_total",
      "tavesk_retries_total",
      "tavesk_cursor_saves_total",
      "tavesk_cursor_save_failures_total",
      "tavesk_heartbeats_total",
      "tavesk_heartbeat_failures_total",
      "tavesk_events_parked",
      "tavesk_healthy",
      "tavesk_last_heartbeat_accepted_timestamp_seconds",
      "tavesk_delivery_lag_seconds_bucket",
      "tavesk_last_delivery_lag_seconds",
      "tavesk_behind_seconds",
      "tavesk_cursor_timestamp_seconds",
      "tavesk_last_delivery_timestamp_seconds",
      "tavesk_last_successful_poll_timestamp_seconds",
      "tavesk_metrics_timestamp_seconds",
      "tavesk_webhook_request_duration_seconds_bucket",
      "tavesk_events_query_duration_seconds_count",
      "tavesk_process_cpu_seconds_total",
      "tavesk_process_resident_memory_bytes",
      "tavesk_process_open_fds",
      "tavesk_process_start_timestamp_seconds",
  };
  for (const Camera& c : cameras) {
    SCOPED_TRACE(c.id);
    for (const char* family : families) {
      EXPECT_NE(
          scrape.find(std::string(family) + "{camera=\"" + c.label + "\""),
          std::string::npos)
          << family;
    }
    if (!c.works) continue;
    EXPECT_TRUE(
        HasLine(scrape, "tavesk_healthy{camera=\"" + c.label + "\"} 1"));
    EXPECT_TRUE(HasLine(
        scrape, "tavesk_poll_failures_total{camera=\"" + c.label + "\"} 0"));
  }
  // The camera whose webhook refuses everything is stuck on its first
  // event, named in a series of its own; no other camera is stuck.
  const std::string stuck = "tavesk_stuck_since_timestamp_seconds{camera=";
  EXPECT_NE(scrape.find(stuck + "\"refused\",delivery_id=\"refused:ev-"),
            std::string::npos)
      << scrape;
  EXPECT_EQ(scrape.find(stuck + "\"cam-1\""), std::string::npos) << scrape;
  EXPECT_EQ(scrape.find(stuck + "\"parked\""), std::string::npos) << scrape;
  // tavesk's process figures never mix with node_exporter's own.
  EXPECT_EQ(scrape.find("\nprocess_cpu_seconds_total{camera="),
            std::string::npos)
      << scrape;

  const fs::path scraped = root / "scrape.txt";
  WriteFile(scraped.string(), scrape);
  std::string lint;
  EXPECT_EQ(Shell(std::string(TAVESK_PROMTOOL_PATH) + " check metrics < " +
                      Quoted(scraped),
                  &lint),
            0)
      << lint;
  EXPECT_EQ(lint, "");

  // A file that an instance which died an hour ago left behind: a working
  // camera's file under another camera, written an hour before.
  {
    std::string text = ReadFile((textfiles / "cam-1.prom").string());
    std::string crashed;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos + 1);
      pos = nl + 1;
      const std::string written =
          "tavesk_metrics_timestamp_seconds{camera=\"cam-1\"} ";
      if (line.starts_with(written)) {
        double when = std::strtod(line.c_str() + written.size(), nullptr);
        line = written + std::to_string(static_cast<long long>(when) - 3600) +
               "\n";
      }
      std::size_t at = line.find("camera=\"cam-1\"");
      if (at != std::string::npos) line.replace(at, 14, "camera=\"crashed\"");
      crashed += line;
    }
    WriteFile((textfiles / "crashed.prom").string(), crashed);
  }

  // Every query of the README answers with at least one series: the faults
  // above give each something to find.
  const std::vector<std::string> queries =
      ReadmeQueries(ReadFile(TAVESK_README_PATH));
  ASSERT_GE(queries.size(), 10u);
  std::map<std::string, std::string> unanswered;
  bool answered = faults::WaitFor(
      [&] {
        unanswered.clear();
        for (const std::string& q : queries) {
          json::Value holder;
          auto result = Query(prometheus, q, &holder);
          if (!result) {
            unanswered[q] = "failed";
          } else if (result->empty()) {
            unanswered[q] = "no series";
          }
        }
        return unanswered.empty();
      },
      kDeadline);
  for (const auto& [q, why] : unanswered) ADD_FAILURE() << why << ": " << q;
  ASSERT_TRUE(answered) << ReadFile((root / "prometheus.log").string());

  // Aggregated by camera and instance, never merged across boxes.
  {
    json::Value holder;
    auto byCamera = Query(prometheus,
                          "sum by (instance, camera) "
                          "(rate(tavesk_events_delivered_total[5m]))",
                          &holder);
    ASSERT_TRUE(byCamera);
    for (const json::Value* r : *byCamera) {
      EXPECT_EQ(LabelOf(*r, "instance"),
                "127.0.0.1:" + std::to_string(exporterPort));
    }
  }

  // Each fault raises its alert in the real Prometheus with the shipped
  // rules (pending: a test does not wait out their "for").
  const std::vector<std::string> wanted = {
      "TaveskDeliveriesFailing refused",
      "TaveskHeartbeatsFailing beatless",
      "TaveskCursorSavesFailing unsaved",
      "TaveskFallingBehind behind",
      "TaveskMetricsStale crashed",
      "TaveskEventsParked parked",
  };
  std::vector<std::string> alerts;
  EXPECT_TRUE(faults::WaitFor(
      [&] {
        alerts = ActiveAlerts(prometheus);
        for (const std::string& w : wanted) {
          if (!Contains(alerts, w)) return false;
        }
        return true;
      },
      kDeadline))
      << ::testing::PrintToString(alerts);
  // Besides: the flag of failed polls, other cameras that delivered old
  // events while Prometheus watched, and whatever the dead instance's file
  // says (the README's inhibition rules leave only its staleness).
  for (const std::string& a : alerts) {
    EXPECT_TRUE(Contains(wanted, a) || a.starts_with("TaveskUnhealthy ") ||
                a.starts_with("TaveskFallingBehind ") ||
                a == "TaveskDeliveriesFailing parked" ||
                a.ends_with(" crashed"))
        << a;
  }

  // Behind a slow webhook, the lag of each event accepted keeps growing.
  const std::string slowLag =
      "tavesk_last_delivery_lag_seconds{camera=\"slow\"}";
  std::optional<double> lagBefore;
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        lagBefore = CameraValue(prometheus, slowLag);
        return lagBefore.has_value();
      },
      kDeadline));
  std::optional<double> lagAfter;
  EXPECT_TRUE(faults::WaitFor(
      [&] {
        lagAfter = CameraValue(prometheus, slowLag);
        return lagAfter && *lagAfter > *lagBefore + 2;
      },
      kDeadline))
      << *lagBefore << " then " << lagAfter.value_or(-1);

  // Delivered again on every poll while the cursor cannot be saved: counted
  // apart, never as deliveries. Both counts are read before the receiver's,
  // which counts each acceptance before it answers.
  {
    const Camera& c = cameras[numbered("unsaved")];
    std::optional<double> delivered, redelivered;
    ASSERT_TRUE(faults::WaitFor(
        [&] {
          httplib::Result res = client.Get("/metrics");
          if (!res) return false;
          delivered =
              SampleOf(res->body, "tavesk_events_delivered_total", c.label);
          redelivered =
              SampleOf(res->body, "tavesk_events_redelivered_total", c.label);
          return redelivered && *redelivered > 0;
        },
        kDeadline));
    ASSERT_TRUE(faults::Delivered(receiver, &accepted));
    const auto firstTimes = std::count_if(
        accepted.begin(), accepted.end(),
        [&](const std::string& id) { return id.starts_with(c.id + ":"); });
    EXPECT_LE(*delivered, static_cast<double>(firstTimes));
    EXPECT_LE(*redelivered, static_cast<double>(Counts(receiver).duplicates));
  }

  // tavesk-status: every fault is not ok, and says which.
  std::string table;
  EXPECT_EQ(
      Shell(std::string(TAVESK_STATUS_PATH) + " --dir " + Quoted(textfiles),
            &table),
      1)
      << table;
  EXPECT_NE(table.find("\"Einfahrt \\\"S\xC3\xBC"
                       "d\\\" \\\\ 3\""),
            std::string::npos)
      << table;
  for (const auto& [camera, state] :
       std::map<std::string, std::string>{{"beatless", "NO-HEARTBEAT"},
                                          {"crashed", "STALE"},
                                          {"refused", "UNHEALTHY,BEHIND"},
                                          {"unsaved", "UNHEALTHY"},
                                          {"parked", "PARKED"},
                                          {"cam-1", "ok"},
                                          {"slow", "ok"}}) {
    EXPECT_EQ(StateOf(table, camera), state) << table;
  }

  EXPECT_NE(table.find(" refused:ev-"), std::string::npos) << table;

  // A clean stop removes the camera's file; a process that dies leaves it;
  // a camera with events parked leaves only their count and its stop.
  const std::size_t killed = numbered("beatless");
  instances[killed]->Signal(SIGKILL);
  EXPECT_EQ(instances[killed]->Wait(kDeadline), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(textfiles / cameras[killed].file));
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (i == killed) continue;
    SCOPED_TRACE(cameras[i].id);
    instances[i]->Signal(SIGTERM);
    EXPECT_EQ(instances[i]->Wait(kDeadline), 0);
    EXPECT_EQ(fs::exists(textfiles / cameras[i].file), cameras[i].id == "parked");
    // Metrics on, a working instance still logs nothing.
    if (cameras[i].works) {
      EXPECT_EQ(ReadFile(logOf(i).string()), "");
    }
  }
  {
    httplib::Result res = client.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_TRUE(HasLine(res->body, "node_textfile_scrape_error 0")) << res->body;
    EXPECT_TRUE(HasLine(res->body, "tavesk_events_parked{camera=\"parked\"} 1"))
        << res->body;
    EXPECT_TRUE(SampleOf(res->body, "tavesk_stopped_timestamp_seconds", "parked"));
    EXPECT_FALSE(SampleOf(res->body, "tavesk_metrics_timestamp_seconds", "parked"));
    EXPECT_FALSE(SampleOf(res->body, "tavesk_healthy", "parked"));
    EXPECT_EQ(Shell(std::string(TAVESK_STATUS_PATH) + " --dir " + Quoted(textfiles),
                    &table),
              1)
        << table;
    EXPECT_EQ(StateOf(table, "parked"), "STOPPED,PARKED") << table;
  }
  prometheusProcess.Signal(SIGTERM);
  prometheusProcess.Wait(kDeadline);
  exporter.Signal(SIGTERM);
  exporter.Wait(kDeadline);
}


// The shipped rules with every "for:" divided by 20, so that a cause that
// pages after 10 minutes pages after 30 s, but never below 10 s: two
// heartbeat and metrics-file intervals. Expressions, thresholds and windows
// are left as shipped: the exclusions that keep a symptom quiet are in
// them, and a shorter wait only lets a passing symptom fire sooner, so this
// copy pages at least as often as the shipped one. The floor keeps what the
// shipped waits never see: a symptom that lasts only until the next beat or
// the next file, such as an instance resumed from SIGSTOP whose file is
// written a moment before its first beat.
std::string ScaledRules(const std::string& rules) {
  std::string out;
  std::size_t pos = 0;
  while (pos < rules.size()) {
    std::size_t nl = rules.find('\n', pos);
    std::string line = rules.substr(pos, nl - pos);
    pos = nl == std::string::npos ? rules.size() : nl + 1;
    const std::size_t at = line.find("for: ");
    if (at != std::string::npos && line.find_first_not_of(' ') == at) {
      const std::string d = line.substr(at + 5);
      long ms = std::strtol(d.c_str(), nullptr, 10) *
                (d.ends_with("m") ? 60'000 : 1'000);
      line = line.substr(0, at) + "for: " +
             std::to_string(std::max(ms / 20, 10'000L)) + "ms";
    }
    out += line + "\n";
  }
  return out;
}

// The README's YAML block that holds the inhibition rules.
std::string ReadmeInhibitRules(const std::string& readme) {
  std::size_t at = 0;
  while ((at = readme.find("```yaml\n", at)) != std::string::npos) {
    at += 8;
    std::string block = readme.substr(at, readme.find("```", at) - at);
    if (block.starts_with("inhibit_rules:")) return block;
  }
  return "";
}

// The LAG column of a camera's row in tavesk-status's table, in seconds.
std::optional<double> LagSecondsOf(const std::string& table,
                                   const std::string& camera) {
  const std::size_t column = table.find(" LAG ");
  std::size_t row = ("\n" + table).find("\n" + camera + " ");
  if (column == std::string::npos || row == std::string::npos) return {};
  const std::string cell =
      table.substr(row + column + 1, table.find(' ', row + column + 1) -
                                         (row + column + 1));
  if (cell.empty() || cell == "-") return {};
  const double n = std::strtod(cell.c_str(), nullptr);
  switch (cell.back()) {
    case 's': return n;
    case 'm': return n * 60;
    case 'h': return n * 3600;
  }
  return {};
}

// Real Prometheus and Alertmanager, the shipped rules (their waits
// shortened, see ScaledRules) and the README's inhibition rules, with
// group_wait 1s: a killed instance, a hung one, the recorder down and the
// webhook refusing everything, all at once on four cameras beside a
// healthy one, each give one notification, and their recoveries none.
TEST(AlertsEndToEndTest, EachCausePagesOnceAndItsRecoveryNever) {
  if (std::string(TAVESK_NODE_EXPORTER_PATH).empty() ||
      std::string(TAVESK_PROMETHEUS_PATH).empty() ||
      std::string(TAVESK_ALERTMANAGER_PATH).empty()) {
    GTEST_SKIP() << "prometheus-node-exporter, prometheus or "
                    "prometheus-alertmanager is not installed";
  }
  ScratchDir dir;
  const fs::path root = dir.path();
  const fs::path textfiles = root / "textfiles";
  fs::create_directories(textfiles);

  // Alertmanager's notifications: each firing alert of each one, as
  // "name camera".
  std::mutex mu;
  std::vector<std::string> paged;  // guarded by mu
  test_support::TestServing pager;
  pager.server()->Post("/alerts", [&](const httplib::Request& req,
                                      httplib::Response& res) {
    json::Value v;
    if (!json::Parse(req.body, &v)) {
      std::lock_guard<std::mutex> lock(mu);
      if (const json::Value* alerts = Member(v, "alerts")) {
        for (const json::Value& a : alerts->items()) {
          const json::Value* status = Member(a, "status");
          paged.push_back(LabelOf(a, "alertname") + " " + LabelOf(a, "camera") +
                          (status && status->text() == "firing" ? "" : " resolved"));
        }
      }
    }
    res.status = 200;
  });
  pager.Start();
  auto pagedNow = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return paged;
  };

  // The refused camera's webhook refuses everything while `refuse` holds;
  // the others' takes everything.
  std::atomic<bool> refuse{false};
  test_support::TestServing refusing, hook;
  refusing.server()->Post(R"(/.*)", [&](const httplib::Request&,
                                        httplib::Response& res) {
    res.status = refuse ? 500 : 200;
  });
  hook.server()->Post(R"(/.*)", [](const httplib::Request&,
                                   httplib::Response& res) { res.status = 200; });
  refusing.Start();
  hook.Start();
  auto hookOf = [&](const std::string& id) {
    return "http://127.0.0.1:" +
           std::to_string(id == "refused" ? refusing.port() : hook.port()) +
           "/hook";
  };

  // Two recorders: one for the recorder-down camera, on a port it keeps
  // when it is started again.
  ChildProcess recorderProcess, downProcess;
  const std::string recorder = StartTool(
      &recorderProcess,
      {TAVESK_SIM_PATH, "--listen", "127.0.0.1:0", "--rate", "2"});
  const int downPort = FreePort();
  const std::string downArgs = "127.0.0.1:" + std::to_string(downPort);
  const std::string down = StartTool(
      &downProcess, {TAVESK_SIM_PATH, "--listen", downArgs, "--rate", "2"});
  ASSERT_FALSE(recorder.empty() || down.empty());

  const int exporterPort = FreePort();
  ChildProcess exporter;
  ASSERT_FALSE(exporter.Start(
      {TAVESK_NODE_EXPORTER_PATH,
       "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort),
       "--collector.disable-defaults", "--collector.textfile",
       "--collector.textfile.directory=" + textfiles.string()},
      {.out = Output::Null(), .err = Output::File(root / "node_exporter.log")}));

  const std::string inhibit = ReadmeInhibitRules(ReadFile(TAVESK_README_PATH));
  ASSERT_NE(inhibit, "");
  const int amPort = FreePort();
  WriteFile((root / "alertmanager.yml").string(),
            "route:\n"
            "  receiver: pager\n"
            "  group_by: [alertname, instance, camera]\n"
            "  group_wait: 1s\n"
            "  group_interval: 1s\n"
            "  repeat_interval: 4h\n"
            "receivers:\n"
            "  - name: pager\n"
            "    webhook_configs:\n"
            "      - url: 'http://127.0.0.1:" + std::to_string(pager.port()) +
                "/alerts'\n"
            "        send_resolved: false\n" + inhibit);
  ChildProcess alertmanager;
  ASSERT_FALSE(alertmanager.Start(
      {TAVESK_ALERTMANAGER_PATH,
       "--config.file=" + (root / "alertmanager.yml").string(),
       "--storage.path=" + (root / "am").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(amPort),
       "--cluster.listen-address="},
      {.out = Output::Null(), .err = Output::File(root / "alertmanager.log")}));

  WriteFile((root / "rules.yml").string(),
            ScaledRules(ReadFile(TAVESK_ALERTS_PATH)));
  const int prometheusPort = FreePort();
  WriteFile((root / "prometheus.yml").string(),
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "rule_files: ['" + (root / "rules.yml").string() + "']\n"
            "alerting:\n"
            "  alertmanagers:\n"
            "    - static_configs:\n"
            "        - targets: ['127.0.0.1:" + std::to_string(amPort) + "']\n"
            "scrape_configs:\n"
            "  - job_name: node\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(exporterPort) +
                "']\n");
  ChildProcess prometheusProcess;
  ASSERT_FALSE(prometheusProcess.Start(
      {TAVESK_PROMETHEUS_PATH,
       "--config.file=" + (root / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (root / "tsdb").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort),
       "--log.level=warn"},
      {.out = Output::Null(), .err = Output::File(root / "prometheus.log")}));
  const std::string prometheus =
      "http://127.0.0.1:" + std::to_string(prometheusPort);

  const std::vector<std::string> ids = {"healthy", "killed", "hung",
                                        "recorder-down", "refused"};
  std::vector<std::unique_ptr<TaveskProcess>> instances;
  for (const std::string& id : ids) {
    instances.push_back(std::make_unique<TaveskProcess>(
        TAVESK_PATH,
        std::vector<std::string>{
            "OMRIK_BASE_URL=" + (id == "recorder-down" ? down : recorder),
            "WEBHOOK_URL=" + hookOf(id), "CAMERA_ID=" + id,
            "OMRIK_PLUGIN_STATE_DIR=" + (root / ("state-" + id)).string(),
            "POLL_SECONDS=1", "LOOKBACK_SECONDS=1",
            "METRICS_FILE=" + (textfiles / (id + ".prom")).string()}));
    ASSERT_FALSE(instances.back()->Start(root / (id + ".log")));
  }
  TaveskProcess& killed = *instances[1];
  TaveskProcess& hung = *instances[2];

  // Every camera healthy in Prometheus before the faults.
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        auto v = CameraValue(prometheus, "count(tavesk_healthy == 1)");
        return v && *v == ids.size();
      },
      kDeadline))
      << ReadFile((root / "prometheus.log").string());

  killed.Signal(SIGKILL);
  EXPECT_EQ(killed.Wait(kDeadline), 128 + SIGKILL);
  hung.Signal(SIGSTOP);
  downProcess.Signal(SIGKILL);
  downProcess.Wait(kDeadline);
  refuse = true;

  // A stuck camera's lag grows, in its figures and in tavesk-status.
  const std::string behind = "tavesk_behind_seconds{camera=\"refused\"}";
  std::optional<double> first, later;
  std::string table;
  ASSERT_TRUE(faults::WaitFor(
      [&] {
        first = CameraValue(prometheus, behind);
        return first && *first > 0;
      },
      kDeadline));
  EXPECT_TRUE(faults::WaitFor(
      [&] {
        later = CameraValue(prometheus, behind);
        return later && *later >= *first + 5;
      },
      kDeadline))
      << *first << " then " << later.value_or(-1);
  std::optional<double> statusFirst, statusLater;
  auto statusLag = [&] {
    Shell(std::string(TAVESK_STATUS_PATH) + " --dir " + Quoted(textfiles),
          &table);
    return LagSecondsOf(table, "refused");
  };
  statusFirst = statusLag();
  ASSERT_TRUE(statusFirst) << table;
  EXPECT_TRUE(faults::WaitFor(
      [&] {
        statusLater = statusLag();
        return statusLater && *statusLater >= *statusFirst + 5;
      },
      kDeadline))
      << table;

  // One notification per cause: the wait ends once all four have come.
  const std::vector<std::string> causes = {
      "TaveskMetricsStale killed", "TaveskMetricsStale hung",
      "TaveskHeartbeatsFailing recorder-down",
      "TaveskDeliveriesFailing refused"};
  EXPECT_TRUE(faults::WaitFor(
      [&] {
        const std::vector<std::string> now = pagedNow();
        return std::all_of(causes.begin(), causes.end(),
                           [&](const std::string& c) { return Contains(now, c); });
      },
      std::chrono::seconds(240)))
      << ::testing::PrintToString(pagedNow());

  // Recovery: each cause mended.
  ASSERT_FALSE(killed.Start(root / "killed-again.log"));
  hung.Signal(SIGCONT);
  ASSERT_FALSE(StartTool(&downProcess, {TAVESK_SIM_PATH, "--listen", downArgs,
                                        "--rate", "2"})
                   .empty());
  refuse = false;

  // Prometheus sees all well again: nothing pending or firing but the
  // refused deliveries' alert, which holds while its 5-minute window
  // does and has paged already.
  std::vector<std::string> alerts;
  EXPECT_TRUE(faults::WaitFor(
      [&] {
        alerts = ActiveAlerts(prometheus);
        auto healthy = CameraValue(prometheus, "count(tavesk_healthy == 1)");
        auto caughtUp = CameraValue(prometheus, "count(tavesk_behind_seconds < 5)");
        return healthy && *healthy == ids.size() && caughtUp &&
               *caughtUp == ids.size() &&
               std::all_of(alerts.begin(), alerts.end(), [](const std::string& a) {
                 return a == "TaveskDeliveriesFailing refused";
               });
      },
      kDeadline))
      << ::testing::PrintToString(alerts);
  // Then Prometheus's evaluations and Alertmanager's flushes of the next
  // 10 s, each a second apart, have their chance to page.
  auto promTime = [&] {
    return CameraValue(prometheus, "vector(time())").value_or(0);
  };
  const double settled = promTime();
  EXPECT_TRUE(faults::WaitFor([&] { return promTime() > settled + 10; },
                              kDeadline));

  std::vector<std::string> got = pagedNow();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = causes;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << ReadFile((root / "alertmanager.log").string());

  for (auto& instance : instances) {
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(kDeadline), 0);
  }
  prometheusProcess.Signal(SIGTERM);
  prometheusProcess.Wait(kDeadline);
  alertmanager.Signal(SIGTERM);
  alertmanager.Wait(kDeadline);
  exporter.Signal(SIGTERM);
  exporter.Wait(kDeadline);
}

}  // namespace
}  // namespace tools
