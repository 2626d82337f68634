#pragma once

#include <cstdint>
#include <optional>

namespace metrics {

// What the process costs, under the names and in the units that the
// Prometheus client libraries use for every program. A figure the system
// cannot tell (resident memory outside Linux) is absent.
struct ProcessUsage {
  std::optional<std::int64_t> cpuMicros;  // user and system time
  std::optional<std::int64_t> residentBytes;
  std::optional<std::int64_t> openFds;
};

// The figures of this process now.
ProcessUsage ReadProcessUsage();

}  // namespace metrics
