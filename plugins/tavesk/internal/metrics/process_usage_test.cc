/*
 * Checks the process figures against the live test process, using a pipe to move the descriptor
 * count by a known amount.
 */
#include "metrics/process_usage.h"

#include <unistd.h>

#include "gtest/gtest.h"

namespace metrics {
namespace {

TEST(ReadProcessUsage, SeesThisProcess) {
  ProcessUsage p = ReadProcessUsage();
  ASSERT_TRUE(p.cpuMicros);
  EXPECT_GE(*p.cpuMicros, 0);
  ASSERT_TRUE(p.openFds);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::optional<std::int64_t> more = ReadProcessUsage().openFds;
  close(fds[0]);
  close(fds[1]);
  // Counted while both pipe ends were open; an absent count fails too.
  EXPECT_EQ(more, *p.openFds + 2);
#ifdef __linux__
  ASSERT_TRUE(p.residentBytes);
  EXPECT_GT(*p.residentBytes, 0);
#endif
}

}  // namespace
}  // namespace metrics
