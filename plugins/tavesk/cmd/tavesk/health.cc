/*
 * Set replaces flag and text under an exclusive lock; Snapshot copies both under a shared one, so
 * readers may overlap.
 */
#include "health.h"

#include <mutex>

namespace tavesk {

void DeliveryHealth::Set(bool ready, std::string health) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ready_ = ready;
  health_ = std::move(health);
}

std::pair<bool, std::string> DeliveryHealth::Snapshot() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return {ready_, health_};
}

}  // namespace tavesk
