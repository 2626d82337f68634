/*
 * Reads what the running process costs from the operating system: CPU time from getrusage,
 * resident memory and open descriptors from /proc or /dev. Each reader stands alone and returns
 * nullopt on failure, so one missing figure leaves the others intact.
 */
#include "metrics/process_usage.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace metrics {

namespace {

std::optional<std::int64_t> CPUMicros() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  auto micros = [](const struct timeval& tv) {
    // Widened before the multiplication so that a 32-bit tv_sec cannot overflow: 2 s and 500000 µs
    // give 2500000.
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
  };
  return micros(ru.ru_utime) + micros(ru.ru_stime);
}

std::optional<std::int64_t> ResidentBytes() {
#ifdef __linux__
  // The second field of statm: resident pages.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  long long size = 0, resident = 0;
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  long page = ::sysconf(_SC_PAGESIZE);
  if (n != 2 || page <= 0) return std::nullopt;
  return static_cast<std::int64_t>(resident) * page;
#else
  return std::nullopt;
#endif
}

std::optional<std::int64_t> OpenFds() {
#ifdef __linux__
  const char* dir = "/proc/self/fd";
#else
  const char* dir = "/dev/fd";
#endif
  DIR* d = ::opendir(dir);
  if (d == nullptr) return std::nullopt;
  std::int64_t n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // Less the descriptor that reads the directory.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

ProcessUsage ReadProcessUsage() {
  ProcessUsage p;
  p.cpuMicros = CPUMicros();
  p.residentBytes = ResidentBytes();
  p.openFds = OpenFds();
  return p;
}

}  // namespace metrics
