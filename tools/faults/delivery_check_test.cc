/*
 * Runs CheckDeliveries() over a table of recorder and receiver ID lists and compares all four
 * counts with each row's expectation.
 */
#include "faults/delivery_check.h"

#include <gtest/gtest.h>

namespace tools::faults {
namespace {

struct Row {
  const char* name;
  std::vector<std::string> want;
  std::vector<std::string> got;
  // Counts a row doesn't name keep their default 0, so every row also checks that the other counts
  // stay at zero.
  DeliveryCheck expect;
};

TEST(CheckDeliveries, CountsUnknownReorderedLostAndPendingEvents) {
  const std::vector<std::string> abcd = {"a", "b", "c", "d"};
  // In the row that starts with d the newest index is 3 at once, so a, b and c each arrive behind
  // it and count 3.
  const Row rows[] = {
      {"all in order", abcd, {"a", "b", "c", "d"}, {}},
      {"nothing yet", abcd, {}, {.pending = 4}},
      {"a backlog is not lost", abcd, {"a", "b"}, {.pending = 2}},
      {"a gap before the newest is lost", abcd, {"a", "c"},
       {.lost = 1, .pending = 1}},
      {"one late arrival", abcd, {"a", "c", "b", "d"}, {.out_of_order = 1}},
      {"late arrivals count each", abcd, {"d", "a", "b", "c"},
       {.out_of_order = 3}},
      {"an ID never offered", abcd, {"a", "x", "b", "c", "d"},
       {.unknown = 1}},
      {"no events at all", {}, {"x"}, {.unknown = 1}},
  };
  for (const Row& r : rows) {
    const DeliveryCheck d = CheckDeliveries(r.want, r.got);
    EXPECT_EQ(d.unknown, r.expect.unknown) << r.name;
    EXPECT_EQ(d.out_of_order, r.expect.out_of_order) << r.name;
    EXPECT_EQ(d.lost, r.expect.lost) << r.name;
    EXPECT_EQ(d.pending, r.expect.pending) << r.name;
  }
}

}  // namespace
}  // namespace tools::faults
