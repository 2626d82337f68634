/*
 * Decides whether a failed request gets another attempt and how long to wait before it. Both
 * answers depend only on their arguments: the caller passes in the time and the random draw, which
 * threadRandom can supply. That generator is the only state kept here.
 */
#include "exporter/retry.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include "platform/retry_after.h"

namespace exporter {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kMaxRetryAfter{30};
constexpr milliseconds kFirstBackoff{200};
constexpr milliseconds kMaxBackoff{5000};

}  // namespace

bool worthRetrying(const sidecar::Outcome& failed) {
  switch (failed.kind) {
    case sidecar::Outcome::Kind::kNotSent:
      return false;
    case sidecar::Outcome::Kind::kTransport:
      return true;
    case sidecar::Outcome::Kind::kAnswered:
      return failed.status == 408 || failed.status == 429 ||
             (failed.status >= 500 && failed.status <= 599);
  }
  return false;
}

platform::SteadyClock::duration retryWait(int k,
                                          const sidecar::Outcome& failed,
                                          std::int64_t nowUnix,
                                          std::uint64_t random) {
  // Tested before the retry number, so that a first retry waits too: a 503 asking for 7 s at k = 1
  // gives 7 s, not zero.
  if (failed.kind == sidecar::Outcome::Kind::kAnswered &&
      (failed.status == 429 || failed.status == 503)) {
    const std::optional<std::int64_t> asked =
        platform::RetryAfterSeconds(failed.retryAfter, nowUnix);
    // Capped while still a plain count, so that a huge value cannot overflow in the clock's finer
    // unit.
    if (asked) return seconds(std::min<std::int64_t>(*asked, kMaxRetryAfter.count()));
  }
  // Also keeps the shift count below from going negative.
  if (k <= 1) return platform::SteadyClock::duration::zero();
  // 200 ms doubled k-2 times reaches the bound at k = 7.
  const milliseconds ceiling =
      k - 2 >= 5 ? kMaxBackoff : std::min(kMaxBackoff, kFirstBackoff * (1 << (k - 2)));
  // The top 53 bits as a fraction in [0, 1), exact in a double.
  const double share = static_cast<double>(random >> 11) * 0x1.0p-53;
  // Truncation keeps the wait under its ceiling: at k = 2 a share of 0.5 gives 100 ms, and the
  // largest draw 199,999 us.
  return microseconds(static_cast<std::int64_t>(
      share * static_cast<double>(microseconds(ceiling).count())));
}

std::uint64_t threadRandom() {
  // One per thread, so drawing needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace exporter
