#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace platform::test_support {

// Name lookups that a test controls. Linking this makes the executable
// define getaddrinfo: on Linux a definition in the executable comes first in
// the dynamic symbol lookup, so libcurl's resolver thread calls it. Names
// under ".test" and ".invalid" are answered here and never reach a real
// resolver: "loopback.tavesk.test" is 127.0.0.1; a name that starts with
// "hang" waits, while the resolver is held, until it is released, and is
// then not found, as is every other such name. Other names go to the next
// definition.
//
// macOS binds libcurl's call to the system library directly (two-level
// namespace): the tests that need this run on Linux only (Interposed()).
class FakeResolver final {
 public:
  static FakeResolver& Get();

  // True when libcurl's lookups reach this resolver.
  static bool Interposed();

  // Called by getaddrinfo: true when `name` is answered here.
  bool Answer(std::string_view name, int* rc, bool* to_loopback);

  // How many lookups of hanging names have started so far.
  int Entered();
  // Waits up to 10 s until `n` lookups of hanging names have started.
  bool WaitEntered(int n);
  // Lookups of hanging names wait from now on, until Release().
  void Hold();
  void Release();

 private:
  FakeResolver() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;       // guarded by mu_
  bool released_ = true;  // guarded by mu_
};

}  // namespace platform::test_support
