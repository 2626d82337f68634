/*
 * Draws yes or no from a seeded generator; a probability at or beyond 0 or 1 is answered without
 * the lock or a random number.
 */
#include "common/chance.h"

namespace tools {

namespace {

std::uint64_t PickSeed(std::uint64_t seed) {
  if (seed != 0) return seed;
  std::random_device rd;
  // Two 32-bit draws fill the two halves.
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

Chance::Chance(double probability, std::uint64_t seed)
    : probability_(probability), rng_(PickSeed(seed)) {}

bool Chance::Draw() {
  if (probability_ <= 0) return false;
  if (probability_ >= 1) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability_;
}

}  // namespace tools
