#include "platform/http_handles.h"

#include <atomic>
#include <thread>
#include <utility>

namespace platform {

namespace {

std::atomic<int> name_lookups{0};

}  // namespace

HopHandles::~HopHandles() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

bool TakeNameLookup() {
  int taken = name_lookups.load(std::memory_order_relaxed);
  do {
    if (taken >= kMaxNameLookups) return false;
  } while (!name_lookups.compare_exchange_weak(taken, taken + 1,
                                               std::memory_order_relaxed));
  return true;
}

void GiveBackNameLookup() {
  name_lookups.fetch_sub(1, std::memory_order_relaxed);
}

// Removing the transfer without the quick exit waits for the lookup's
// thread; here that wait costs the caller nothing, and its end is the
// moment the lookup is known to be over.
void FreeAfterLookup(std::unique_ptr<HopHandles> handles) {
  std::thread([handles = std::move(handles)]() mutable {
    curl_easy_setopt(handles->easy, CURLOPT_QUICK_EXIT, 0L);
    curl_multi_remove_handle(handles->multi, handles->easy);
    handles.reset();
    GiveBackNameLookup();
  }).detach();
}

}  // namespace platform
