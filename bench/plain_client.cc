// The floor for tavesk's idle CPU: a plain libcurl client making the
// requests an idle tavesk makes at default settings, 12 heartbeats and 12
// events queries a minute, each kind from its own thread with its own
// keep-alive easy handle and blocking transfers, and nothing else.
// process_figures runs it beside tavesk and compares their CPU time; it
// runs until killed.
//
// Usage: plain_client RECORDER_PORT CAMERA_ID

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// tavesk's defaults: one heartbeat and one poll every 5 s, a 60 s look-back
// and pages of 100.
constexpr auto kInterval = 5s;
constexpr auto kLookback = 60s;
constexpr int kPageSize = 100;
constexpr const char* kToken = "figures-token";

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Calls `request` on `h` every kInterval, on schedule, for ever.
template <class Request>
void Every(CURL* h, Request request) {
  for (SteadyClock::time_point next = SteadyClock::now();; next += kInterval) {
    request(h);
    if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "request failed\n");
    std::this_thread::sleep_until(next + kInterval);
  }
}

CURL* NewHandle(curl_slist* headers) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RECORDER_PORT CAMERA_ID\n", argv[0]);
    return 2;
  }
  const std::string base = std::string("http://127.0.0.1:") + argv[1];
  const std::string camera = argv[2];
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  curl_slist* beatHeaders = curl_slist_append(nullptr, auth.c_str());
  beatHeaders = curl_slist_append(beatHeaders, "Content-Type: application/json");
  beatHeaders = curl_slist_append(beatHeaders, "Expect:");
  curl_slist* pollHeaders = curl_slist_append(nullptr, auth.c_str());

  const std::string beatURL = base + "/api/plugin/heartbeat";
  const std::string beatBody = R"({"ready":true,"health":"webhook delivery active"})";
  std::thread beats([&] {
    Every(NewHandle(beatHeaders), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_URL, beatURL.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(beatBody.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, beatBody.data());
    });
  });

  std::string pollURL;
  Every(NewHandle(pollHeaders), [&](CURL* h) {
    const std::int64_t now = NowMS();
    pollURL = base + "/api/plugin/events/" + camera +
              "?from=" + std::to_string(now - std::chrono::milliseconds(kLookback).count()) +
              "&limit=" + std::to_string(kPageSize) + "&to=" + std::to_string(now);
    curl_easy_setopt(h, CURLOPT_URL, pollURL.c_str());
  });
}
