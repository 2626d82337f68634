#include "platform/http_handles.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

// The lookups that have not returned, in all and per peer.
class LookupShares final {
 public:
  static LookupShares& Get() {
    static LookupShares* const kShares = new LookupShares();
    return *kShares;
  }

  enum class Taken { kYes, kPeerFull, kAllFull };
  Taken Take(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end() && it->second >= kMaxPeerNameLookups) {
      return Taken::kPeerFull;
    }
    if (total_ >= kMaxNameLookups) return Taken::kAllFull;
    if (it == by_peer_.end()) it = by_peer_.emplace(peer, 0).first;
    ++it->second;
    ++total_;
    return Taken::kYes;
  }

  void GiveBack(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    --total_;
    if (--it->second == 0) by_peer_.erase(it);
  }

 private:
  std::mutex mu_;
  int total_ = 0;                       // guarded by mu_
  std::map<std::string, int> by_peer_;  // guarded by mu_; no zero counts
};

// The host libcurl resolves for a transfer: the proxy's when there is one,
// read as libcurl reads it, with a scheme or without.
std::string ResolvedHost(const NameLookup& lookup) {
  if (lookup.proxy->empty()) return *lookup.host;
  std::string host;
  CURLU* url = curl_url();
  char* text = nullptr;
  if (url != nullptr &&
      curl_url_set(url, CURLUPART_URL, lookup.proxy->c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    host = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  if (host.size() >= 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// libcurl records when the name was found; until then the lookup runs.
bool LookupRunning(CURL* easy, const NameLookup& lookup) {
  if (!lookup.taken) return false;
  curl_off_t found_after = 0;
  return curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &found_after) ==
             CURLE_OK &&
         found_after == 0;
}

// Removing the transfer without the quick exit waits for the lookup's
// thread; here that wait costs the caller nothing, and its end is the
// moment the lookup is known to be over.
void FreeAfterLookup(std::unique_ptr<HopHandles> handles, std::string peer) {
  std::thread([handles = std::move(handles), peer = std::move(peer)]() mutable {
    curl_easy_setopt(handles->easy, CURLOPT_QUICK_EXIT, 0L);
    curl_multi_remove_handle(handles->multi, handles->easy);
    handles.reset();
    LookupShares::Get().GiveBack(peer);
  }).detach();
}

}  // namespace

HopHandles::~HopHandles() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// A transfer that resolves again (a retry on a new connection) keeps what
// it took.
int OnNameLookup(void*, void*, void* arg) {
  auto* lookup = static_cast<NameLookup*>(arg);
  if (lookup->taken) return 0;
  const LookupShares::Taken taken = LookupShares::Get().Take(*lookup->peer);
  lookup->taken = taken == LookupShares::Taken::kYes;
  if (lookup->taken) return 0;
  std::string host = ResolvedHost(*lookup);
  if (IsAddress(host)) return 0;
  lookup->refused = std::move(host);
  lookup->peer_full = taken == LookupShares::Taken::kPeerFull;
  return 1;
}

void EndTransfer(std::unique_ptr<HopHandles>& handles, const NameLookup& lookup,
                 bool added) {
  if (added && LookupRunning(handles->easy, lookup)) {
    FreeAfterLookup(std::move(handles), *lookup.peer);
    return;
  }
  if (added) curl_multi_remove_handle(handles->multi, handles->easy);
  // Drops every pointer into the finished request (body, header list,
  // callbacks) while keeping the connections, which the multi handle owns.
  curl_easy_reset(handles->easy);
  if (lookup.taken) LookupShares::Get().GiveBack(*lookup.peer);
}

}  // namespace platform
