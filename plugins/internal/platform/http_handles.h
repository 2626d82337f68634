#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace platform {

// At most this many name lookups of the client's hops run at a time in the
// process, counting those whose hop has ended before the lookup returned: a
// lookup cannot be stopped, only left to finish, and until it does it holds
// a thread and descriptors.
inline constexpr int kMaxNameLookups = 8;
// And at most this many for the requests to one host (the host of the
// request's own URL, whatever its redirects and proxies make it look up), so
// that a name that hangs takes only its own share: the requests to the other
// peer still find room.
inline constexpr int kMaxPeerNameLookups = 4;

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

// One transfer's share of the name lookups.
struct NameLookup {
  // The hop's host and proxy (empty for none), to tell what is looked up.
  const std::string* host = nullptr;
  const std::string* proxy = nullptr;
  // The host of the request's own URL, whose share the lookup takes.
  const std::string* peer = nullptr;
  // The transfer looked a name up under one of the kMaxNameLookups.
  bool taken = false;
  // The name whose lookup was refused, and whether the peer's share was
  // full (otherwise the process's was).
  std::string refused;
  bool peer_full = false;
};

// For CURLOPT_RESOLVER_START_FUNCTION, with a NameLookup as its data:
// libcurl calls it before it resolves a host it has not cached (an address
// too, which it reads without a lookup), and a non-zero answer fails the
// transfer. A name is looked up only under one of the kMaxNameLookups and
// of its peer's kMaxPeerNameLookups.
int OnNameLookup(void* resolver, void* reserved, void* lookup);

// Ends the transfer on `handles` that `lookup` belongs to (`added`: it is
// in the multi handle) and leaves the easy handle ready for the next one,
// connections kept. When its name lookup still runs, the transfer is not
// removed, which would wait for the lookup: the handles go instead to a
// thread that frees them, and gives the lookup back, once it returns, and
// `handles` is left null. The transfer's callbacks are never called again.
void EndTransfer(std::unique_ptr<HopHandles>& handles, const NameLookup& lookup,
                 bool added);

}  // namespace platform
