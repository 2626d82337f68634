#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace tools {

// Says yes with a fixed probability: the share of requests that failure
// injection hits. Safe for concurrent use.
class Chance final {
 public:
  // `seed` 0 takes a random seed.
  Chance(double probability, std::uint64_t seed);
  Chance(const Chance&) = delete;
  Chance& operator=(const Chance&) = delete;

  bool Draw();

 private:
  const double probability_;
  std::mutex mu_;
  std::mt19937_64 rng_;  // guarded by mu_
};

}  // namespace tools
