// What one delivered event costs in a full poll cycle, compared with the
// cheapest way libcurl can post the same webhook request.
//
// BM_PollCycle runs Exporter::PollOnce over 1,000 new events (10 full pages
// of 100, three events per millisecond so that pages end inside one
// millisecond and the next page depends on after_id) against a fake recorder
// serving pre-rendered pages and a receiver answering 204, both on loopback;
// BM_PollCycle/metrics:1 the same with the process's metrics counting every
// request (METRICS_FILE set), reported as its own counters.
// BM_PlainPost sends one real webhook body with the same headers from a
// plain keep-alive libcurl easy handle to the same receiver. The program
// ends with the ratios of the two (medians over the reported runs; pass
// --benchmark_repetitions=N for several) and the ratio of metrics on to off,
// and exits 1 unless each run of
// cycles used exactly one connection to the webhook and one to the recorder.

#include <curl/curl.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/exporter.h"
#include "canned_server.h"
#include "metrics/metrics.h"
#include "platform/context.h"
#include "platform/hmac.h"
#include "platform/http_client.h"
#include "platform/json_writer.h"

namespace {

constexpr int kPageSize = 100;
constexpr int kPages = 10;
constexpr int kEvents = kPageSize * kPages;
constexpr int kEventsPerMS = 3;
constexpr std::int64_t kStartMS = 1'700'000'000'000;
constexpr std::string_view kCameraID = "cam-1";
constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kSecret = "bench-secret";
// As the process builds its client.
constexpr std::chrono::seconds kRequestTimeout{15};

std::vector<exporter::Event> MakeEvents() {
  std::vector<exporter::Event> events(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    char id[16];
    std::snprintf(id, sizeof(id), "ev-%04d", i);
    events[i] = exporter::Event{id, kStartMS + 1 + i / kEventsPerMS, i % 4 + 1,
                                i % 2 ? "motion" : "line_crossing", i % 3 != 0};
  }
  return events;
}

std::string HTTPResponse(std::string_view status, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: application/json\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

// The value of query parameter `name` in the request line of `head`.
std::string_view QueryValue(std::string_view head, std::string_view name) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  line = line.substr(0, line.rfind(' '));
  std::size_t q = line.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = line.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.size() > name.size() && pair.starts_with(name) &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

// A recorder that knows one camera's 1,000 events. It answers a page only
// to the request a correct cycle makes for it (from and after_id of the
// last event delivered) and 400 to anything else, so a cycle that loses
// its place fails instead of looking fast.
class FakeRecorder final {
 public:
  explicit FakeRecorder(const std::vector<exporter::Event>& events) {
    for (int p = 0; p < kPages; ++p) {
      std::vector<exporter::Event> page(events.begin() + p * kPageSize,
                                        events.begin() + (p + 1) * kPageSize);
      std::string body;
      body = platform::json::Marshal(page);
      pages_.push_back(HTTPResponse("200 OK", body));
      const exporter::Event& last = page.back();
      after_.push_back({std::to_string(last.TimeMS), last.ID});
    }
    bad_ = HTTPResponse("400 Bad Request", "{}");
  }

  FakeRecorder(const FakeRecorder&) = delete;
  FakeRecorder& operator=(const FakeRecorder&) = delete;

  std::string_view Answer(std::string_view head) const {
    std::string_view from = QueryValue(head, "from");
    std::string_view after = QueryValue(head, "after_id");
    if (after.empty()) {
      return from == start_ ? pages_[0] : bad_;
    }
    for (int p = 0; p + 1 < kPages; ++p) {
      if (after == after_[p].second && from == after_[p].first) {
        return pages_[p + 1];
      }
    }
    return bad_;
  }

 private:
  const std::string start_ = std::to_string(kStartMS);
  std::vector<std::string> pages_;
  // Per page: (from, after_id) of the request for the page after it.
  std::vector<std::pair<std::string, std::string>> after_;
  std::string bad_;
};

struct Setup {
  std::vector<exporter::Event> events = MakeEvents();
  FakeRecorder recorder{events};
  bench::CannedServer recorderServer{
      [this](std::string_view head) { return recorder.Answer(head); }};
  bench::CannedServer receiver{[](std::string_view) {
    return std::string_view("HTTP/1.1 204 No Content\r\n\r\n");
  }};
};

Setup* g_setup = nullptr;
bool g_failed = false;

std::string BaseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

exporter::Exporter MakeExporter(platform::Client* client) {
  exporter::Exporter ex;
  ex.Client = client;
  ex.OmrikBaseURL = BaseURL(g_setup->recorderServer.port());
  ex.OmrikToken = kToken;
  ex.WebhookURL = BaseURL(g_setup->receiver.port()) + "/hook";
  ex.WebhookSecret = kSecret;
  ex.CameraID = kCameraID;
  return ex;
}

double MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// CPU time of the calling thread: the client's own cost, without the
// servers, which run on threads of their own.
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_PollCycle(benchmark::State& state) {
  // A new client per run, so the connection counts below are this run's.
  platform::ClientOptions options;
  options.timeout = kRequestTimeout;
  platform::Client client(options);
  exporter::Exporter ex = MakeExporter(&client);
  const bool metricsOn = state.range(0) != 0;
  metrics::Metrics figures(platform::Clock::Default());
  if (metricsOn) ex.Observer = &figures;
  exporter::Cursor start;
  start.FromMS = kStartMS;
  const exporter::Event& last = g_setup->events.back();
  const platform::Context ctx = platform::Context::Background();
  const long hooksBefore = g_setup->receiver.accepts();
  const long recorderBefore = g_setup->recorderServer.accepts();
  const long postsBefore = g_setup->receiver.requests();

  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = ThreadCpuMicros();
  for (auto _ : state) {
    exporter::Cursor next;
    const std::int64_t toMS = last.TimeMS + 1;
    if (platform::Error err = ex.PollOnce(ctx, start, toMS, &next)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    if (next.FromMS != last.TimeMS || next.afterID() != last.ID) {
      state.SkipWithError("cycle did not reach the last event");
      return;
    }
  }
  const double us = MicrosSince(t0);
  const double cpu = ThreadCpuMicros() - cpu0;

  const long posts = g_setup->receiver.requests() - postsBefore;
  const long hookConns = g_setup->receiver.accepts() - hooksBefore;
  const long recorderConns = g_setup->recorderServer.accepts() - recorderBefore;
  const auto cycles = static_cast<long>(state.iterations());
  if (posts != cycles * kEvents) {
    state.SkipWithError("receiver did not get every event once per cycle");
    return;
  }
  const std::string suffix = metricsOn ? "_metrics" : "";
  state.counters["us_per_event" + suffix] = us / static_cast<double>(posts);
  state.counters["cpu_us_per_event" + suffix] =
      cpu / static_cast<double>(posts);
  if (metricsOn && figures.Snapshot().eventsDelivered != static_cast<std::uint64_t>(posts)) {
    state.SkipWithError("the metrics did not count every delivery");
    return;
  }
  state.counters["webhook_connections"] = static_cast<double>(hookConns);
  state.counters["recorder_connections"] = static_cast<double>(recorderConns);
  state.SetItemsProcessed(posts);
  // One connection each for the whole run: every delivery and every cycle
  // reused it. None at all means the requests went through some client
  // other than the exporter's.
  if (hookConns != 1 || recorderConns != 1) {
    std::fprintf(stderr,
                 "BM_PollCycle: the client opened %ld connections to the "
                 "webhook and %ld to the recorder over %ld cycles; want 1 "
                 "each\n",
                 hookConns, recorderConns, cycles);
    g_failed = true;
  }
}
BENCHMARK(BM_PollCycle)
    ->ArgName("metrics")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainPost(benchmark::State& state) {
  // One real delivery body, with the headers the webhook sender sets.
  const exporter::Event& ev = g_setup->events[kEvents / 2];
  const exporter::WebhookPayload payload{
      std::string(exporter::kPluginID), std::string(kCameraID),
      exporter::deliveryID(kCameraID, ev.ID), ev};
  std::string body;
  body = platform::json::Marshal(payload);
  const std::string signature = "sha256=" + platform::HmacSha256Hex(kSecret, body);
  const std::string headerLines[] = {
      "Content-Type: application/json",
      "X-Omrik-Plugin: " + std::string(exporter::kPluginID),
      "X-Omrik-Delivery-Id: " + payload.DeliveryID,
      "X-Omrik-Signature: " + signature,
      "Expect:",
  };
  curl_slist* headers = nullptr;
  for (const std::string& line : headerLines) {
    headers = curl_slist_append(headers, line.c_str());
  }
  const std::string url = BaseURL(g_setup->receiver.port()) + "/hook";
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);

  const long before = g_setup->receiver.requests();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = ThreadCpuMicros();
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 204) {
      state.SkipWithError("plain POST failed");
      break;
    }
  }
  const double us = MicrosSince(t0);
  const double cpu = ThreadCpuMicros() - cpu0;
  const long posts = g_setup->receiver.requests() - before;
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (posts <= 0) return;
  state.counters["us_per_post"] = us / static_cast<double>(posts);
  state.counters["cpu_us_per_post"] = cpu / static_cast<double>(posts);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetItemsProcessed(posts);
}
BENCHMARK(BM_PlainPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console output, plus the counters of every reported run (not the
// runs that only sized the iteration count), for the closing ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) {
        values_[name].push_back(counter.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of counter `name` over the reported runs; 0 when none.
  double Median(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }

  void PrintRatios() const {
    const double event = Median("us_per_event"), post = Median("us_per_post");
    const double cpuEvent = Median("cpu_us_per_event");
    const double cpuPost = Median("cpu_us_per_post");
    if (event <= 0 || post <= 0 || cpuEvent <= 0 || cpuPost <= 0) return;
    std::printf("ratio delivered-event / plain POST = %.2f (wall: %.1f / %.1f us)\n",
                event / post, event, post);
    std::printf("ratio delivered-event / plain POST, client CPU = %.2f "
                "(%.1f / %.1f us)\n",
                cpuEvent / cpuPost, cpuEvent, cpuPost);
    const double metricsEvent = Median("us_per_event_metrics");
    const double metricsCpu = Median("cpu_us_per_event_metrics");
    if (metricsEvent <= 0 || metricsCpu <= 0) return;
    std::printf("ratio metrics on / off per event = %.2f wall, %.2f client "
                "CPU (%.1f / %.1f us, %.1f / %.1f us)\n",
                metricsEvent / event, metricsCpu / cpuEvent, metricsEvent,
                event, metricsCpu, cpuEvent);
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto setup = std::make_unique<Setup>();
  if (!setup->recorderServer.Start() || !setup->receiver.Start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  g_setup = setup.get();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios();
  g_setup = nullptr;
  setup.reset();  // stops both servers
  curl_global_cleanup();
  return g_failed ? 1 : 0;
}
