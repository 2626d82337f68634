#pragma once

#include <curl/curl.h>

#include <memory>

namespace platform {

// At most this many name lookups of the client's hops run at a time in the
// process, counting those whose hop has ended before the lookup returned: a
// lookup cannot be stopped, only left to finish, and until it does it holds
// a thread and descriptors.
inline constexpr int kMaxNameLookups = 8;

// One calling thread's libcurl handles: a multi handle that owns the
// thread's connections and one easy handle reused for every hop.
struct HopHandles final {
  HopHandles() = default;
  ~HopHandles();
  HopHandles(const HopHandles&) = delete;
  HopHandles& operator=(const HopHandles&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
};

// Takes one of the kMaxNameLookups; false when none is left.
bool TakeNameLookup();
// Gives back one that TakeNameLookup took.
void GiveBackNameLookup();

// Returns at once; frees `handles`, whose easy handle is still in its multi
// handle with a name lookup running, once that lookup returns, and then
// gives the lookup back. Nobody else may use the handles any more, and the
// transfer's callbacks are never called again.
void FreeAfterLookup(std::unique_ptr<HopHandles> handles);

}  // namespace platform
