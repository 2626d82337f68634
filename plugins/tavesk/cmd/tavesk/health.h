#pragma once

#include <shared_mutex>
#include <string>
#include <utility>

namespace tavesk {

// The readiness flag and one-line health text that every heartbeat carries.
// Written by the poll loop after each cycle, read by the heartbeat task
// before each beat; the pair always comes from one Set.
class deliveryHealth final {
 public:
  deliveryHealth() = default;
  deliveryHealth(const deliveryHealth&) = delete;
  deliveryHealth& operator=(const deliveryHealth&) = delete;

  void Set(bool ready, std::string health);
  std::pair<bool, std::string> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  bool ready_ = true;                                  // guarded by mu_
  std::string health_ = "waiting for first delivery poll";  // guarded by mu_
};

inline constexpr const char* kHealthActive = "webhook delivery active";
inline constexpr const char* kHealthFailed = "delivery failed; check support logs";

}  // namespace tavesk
