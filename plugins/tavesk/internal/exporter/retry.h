#pragma once

#include <cstdint>

#include "platform/context.h"
#include "sidecar/outcome.h"

namespace exporter {

// The most retries of one request that the setting allows.
inline constexpr int kMaxRetryAttempts = 10;

// Whether a request that failed this way is worth sending again: a
// transport failure, or the answers 408, 429 and 500 to 599. Any other
// answer is the receiver's verdict, and a request that could not be sent
// would fail the same way again.
bool worthRetrying(const sidecar::Outcome& failed);

// The wait before retry `k` (1 for the first) of a request that failed as
// `failed`. A 429 or 503 answer's readable Retry-After is honoured, up to
// 30 s, read against `nowUnix` (whole Unix seconds) when it is a date.
// Otherwise the first retry goes at once, and retry k >= 2 waits a share of
// 200 ms x 2^(k-2), at most 5 s, picked uniformly by `random` (full jitter).
platform::SteadyClock::duration retryWait(int k,
                                          const sidecar::Outcome& failed,
                                          std::int64_t nowUnix,
                                          std::uint64_t random);

// Uniform 64-bit values from a generator of the calling thread, seeded once
// from the system's entropy.
std::uint64_t threadRandom();

}  // namespace exporter
