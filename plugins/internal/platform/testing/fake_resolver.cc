#include "platform/testing/fake_resolver.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>

namespace platform::test_support {

FakeResolver& FakeResolver::Get() {
  // Never deleted, so that a lookup still running on another thread at exit finds it intact.
  static FakeResolver* const kResolver = new FakeResolver();
  return *kResolver;
}

bool FakeResolver::Answer(std::string_view name, int* rc, bool* to_loopback) {
  *to_loopback = false;
  if (name == "loopback.tavesk.test") {
    *to_loopback = true;
    return true;
  }
  if (!name.ends_with(".test") && !name.ends_with(".invalid")) return false;
  if (name.starts_with("hang")) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the wait, so that WaitEntered can return while the lookup is still held.
    ++entered_;
    cv_.notify_all();
    // Bounded, so that a client that waits for the lookup shows as a failed
    // assertion, not a hung test.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  *rc = EAI_NONAME;
  return true;
}

int FakeResolver::Entered() {
  std::lock_guard<std::mutex> lock(mu_);
  return entered_;
}

// entered_ is not set back between holds: after two earlier lookups, the next one is number 3.
bool FakeResolver::WaitEntered(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return entered_ >= n; });
}

void FakeResolver::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = false;
}

void FakeResolver::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

}  // namespace platform::test_support

namespace {

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*,
                              addrinfo**);

GetAddrInfoFn NextGetAddrInfo() {
  // RTLD_NEXT skips the definition below; calling getaddrinfo by name would come back to it
  // without end.
  static const auto kNext =
      reinterpret_cast<GetAddrInfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return kNext;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service,
                           const addrinfo* hints, addrinfo** res) {
  int rc = 0;
  bool to_loopback = false;
  if (node != nullptr && platform::test_support::FakeResolver::Get().Answer(
                             node, &rc, &to_loopback)) {
    if (!to_loopback) return rc;
    node = "127.0.0.1";  // numeric: answered without any resolver
  }
  return NextGetAddrInfo()(node, service, hints, res);
}

namespace platform::test_support {

bool FakeResolver::Interposed() {
#if defined(__linux__)
  return dlsym(RTLD_DEFAULT, "getaddrinfo") ==
         reinterpret_cast<void*>(&::getaddrinfo);
#else
  return false;
#endif
}

}  // namespace platform::test_support
