/*
 * Drives and questions the processes of a fault run over HTTP, signals and /proc. Counts,
 * Delivered and SimEventIDs all fetch through GetJSON, and objects are read with Member and Int.
 * SimEventIDs joins pages into one list by building each query from the last event it has stored.
 * TaveskProcess wraps a child that exists only once Start has been called, and its other methods
 * allow for that.
 */
#include "faults/peers.h"

#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hex.h"

namespace tools::faults {

namespace json = platform::json;
using platform::Error;
using SteadyClock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit) {
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  // The condition is tested before the deadline, so a limit of 0 still tests it once. A slow
  // `done` is not cut short.
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool GetJSON(const std::string& base, const std::string& target,
             const std::string& token, json::Value* out, int* status) {
  httplib::Client client(base);
  // Callers escape the variable parts of the target themselves, so the client must send it as it
  // stands.
  client.set_url_encode(false);
  client.set_read_timeout(30, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result res = client.Get(target, headers);
  if (status != nullptr) *status = res ? res->status : 0;
  // Parse yields an error that tests true on failure. A 200 with a malformed body therefore
  // returns false while *status says 200.
  return res && res->status == 200 && !json::Parse(res->body, out);
}

const json::Value* Member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.members()) {
    // The first match wins if a key is repeated. The pointer refers into `object` and must not
    // outlive it.
    if (name == key) return &value;
  }
  return nullptr;
}

std::int64_t Int(const json::Value& object, std::string_view key) {
  // The type decides, not the text: the number 12 gives 12, the string "12" gives -1.
  const json::Value* v = Member(object, key);
  return v != nullptr && v->type() == json::Value::Type::kNumber
             ? std::stoll(v->text())
             : -1;
}

ReceiverCounts Counts(const std::string& receiver) {
  ReceiverCounts c;
  json::Value v;
  if (!GetJSON(receiver, "/debug/stats", "", &v)) return c;
  c.received = Int(v, "received");
  c.accepted = Int(v, "accepted");
  c.duplicates = Int(v, "duplicates");
  c.bad_signatures = Int(v, "bad_signatures");
  c.bad_requests = Int(v, "bad_requests");
  c.out_of_order = Int(v, "out_of_order");
  c.injected_failures = Int(v, "injected_failures");
  return c;
}

bool Delivered(const std::string& receiver, std::vector<std::string>* ids) {
  json::Value v;
  if (!GetJSON(receiver, "/debug/deliveries", "", &v)) return false;
  // Cleared only after a good answer, so a failed query leaves the caller's list as it was.
  ids->clear();
  for (const json::Value& id : v.items()) ids->push_back(id.text());
  return true;
}

bool SimEventIDs(const std::string& sim, const std::string& token,
                 const std::string& camera, std::vector<std::string>* ids) {
  // A page shorter than this ends the listing. 1200 events take pages of 500, 500 and 200; exactly
  // 1000 take a third, empty page.
  constexpr std::size_t kLimit = 500;
  ids->clear();
  std::int64_t last_ms = 0;
  for (;;) {
    std::string target = "/api/plugin/events/" + Escape(camera) +
                         "?limit=" + std::to_string(kLimit);
    if (!ids->empty()) {
      // Stored IDs carry the camera and a colon in front, which the query must not: for camera
      // cam-1, "cam-1:e7" is cut to "e7". The ID goes with the time because several events may
      // share a millisecond.
      target += "&from=" + std::to_string(last_ms) + "&after_id=" +
                Escape(ids->back().substr(camera.size() + 1));
    }
    json::Value page;
    // A simulator that injects failures answers some queries 503: ask again.
    int status = 0;
    // Counted afresh for each page; the hundredth 503 in a row gives up.
    int tries = 0;
    while (!GetJSON(sim, target, token, &page, &status)) {
      if (status != 503 || ++tries == 100) return false;
    }
    for (const json::Value& ev : page.items()) {
      const json::Value* id = Member(ev, "id");
      ids->push_back(camera + ":" + (id != nullptr ? id->text() : ""));
      last_ms = Int(ev, "time_ms");
    }
    if (page.items().size() < kLimit) return true;
  }
}

Error TaveskProcess::Start(const std::filesystem::path& log,
                           const std::vector<std::string>& extra_env) {
  // Each Start makes a new child object, so one TaveskProcess can be started again; Signal, Wait
  // and pid then refer to the latest child.
  process_ = std::make_unique<ChildProcess>();
  std::vector<std::string> env = extra_env;
  env.insert(env.end(), env_.begin(), env_.end());
  return process_->Start(
      {binary_}, {.env = env, .err = platform::test_support::Output::File(log)});
}

void TaveskProcess::Signal(int sig) const {
  if (process_ != nullptr) process_->Signal(sig);
}

int TaveskProcess::Wait(std::chrono::milliseconds timeout) {
  // -1 also stands for a process that was never started.
  return process_ != nullptr ? process_->Wait(timeout) : -1;
}

pid_t TaveskProcess::pid() const {
  return process_ != nullptr ? process_->pid() : -1;
}

std::int64_t PeakMemoryKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // From "VmHWM: 5120 kB" the six-character label is cut, and stoll skips the blanks and stops
    // before the unit, giving 5120. A process that has exited has no such line, so read this while
    // it runs.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

std::string ShowKiB(std::int64_t kib) {
  if (kib < 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kib) / 1024);
  return buf;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened reads as empty text, so a caller can poll a log that does not
  // exist yet.
  text << in.rdbuf();
  return text.str();
}

std::string Escape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are valid for isalnum and give table indexes of 0 to 15.
  // A colon, 0x3A, becomes %3A.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += platform::kUpperHexDigits[c >> 4];
      out += platform::kUpperHexDigits[c & 15];
    }
  }
  return out;
}

}  // namespace tools::faults
