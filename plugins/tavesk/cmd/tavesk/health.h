#pragma once

#include <shared_mutex>
#include <string>
#include <utility>

namespace tavesk {

// The readiness flag and one-line health text that every heartbeat carries.
// Written by the poll loop after each cycle, read by the heartbeat task
// before each beat; the pair always comes from one Set.
class DeliveryHealth final {
 public:
  DeliveryHealth() = default;
  DeliveryHealth(const DeliveryHealth&) = delete;
  DeliveryHealth& operator=(const DeliveryHealth&) = delete;

  void Set(bool ready, std::string health);
  std::pair<bool, std::string> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  bool ready_ = true;                                  // guarded by mu_
  std::string health_ = "waiting for first delivery poll";  // guarded by mu_
};

inline constexpr const char* kHealthActive = "webhook delivery active";
inline constexpr const char* kHealthFailed = "delivery failed; check support logs";

}  // namespace tavesk
