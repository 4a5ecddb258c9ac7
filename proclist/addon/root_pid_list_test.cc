/*
 * Pins down the rules for root pids without any JavaScript engine: first the conversion of single
 * numbers, then the list's order, fallback and cap. The value 99 stands in for the host pid, so
 * its presence or absence shows whether the fallback was used.
 */
#include "proclist/addon/root_pid_list.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace proclist::addon {
namespace {

using testing::ElementsAre;

TEST(PidFromNumber, AcceptsOnlyWholeNumbersFrom1To4294967295) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    // The cases sit on both sides of each bound. -0.0 compares equal to 0 and so falls below 1;
    // 4294967294.5 is in range but not whole.
    double value;
    std::optional<uint32_t> pid;
  } cases[] = {
      {1, 1u},
      {4242, 4242u},
      {4294967295.0, 4294967295u},
      {0, std::nullopt},
      {-0.0, std::nullopt},
      {-1, std::nullopt},
      {0.5, std::nullopt},
      {1.5, std::nullopt},
      {4294967294.5, std::nullopt},
      {4294967296.0, std::nullopt},
      {1e300, std::nullopt},
      {std::nan(""), std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pid_from_number(c.value), c.pid) << c.value;
}

TEST(RootPidList, KeepsTheFirstOccurrenceOfEachPidInOrder) {
  RootPidList list;
  // The first 5 and the 7 are kept; 0 and 1.5 are no pids, and the later 5s are repeats.
  for (const double value : {5.0, 5.0, 0.0, 7.0, 1.5, 5.0})
    list.offer(value);
  EXPECT_THAT(std::move(list).take(99), ElementsAre(5, 7));
}

TEST(RootPidList, GivesTheHostProcessWhenNothingIsAcceptable) {
  RootPidList list;
  for (const double value : {0.0, -1.0, 1.5, std::nan(""), 4294967296.0})
    list.offer(value);
  EXPECT_THAT(std::move(list).take(99), ElementsAre(99));
}

TEST(RootPidList, TakesAtMost64DistinctPids) {
  RootPidList list;
  std::vector<uint32_t> expected;
  // The loop could run 100 times but stops once 64 pids, 1000 to 1063, are taken.
  for (uint32_t i = 0; i < 100 && !list.full(); ++i) {
    list.offer(1000 + i);
    list.offer(1000 + i);  // a repeat does not count against the 64
    expected.push_back(1000 + i);
  }
  EXPECT_TRUE(list.full());
  // 5 is valid and new, so the full list is the one reason to refuse it.
  list.offer(5);
  const std::vector<uint32_t> pids = std::move(list).take(99);
  EXPECT_EQ(pids.size(), kMaxRootPids);
  EXPECT_EQ(pids, expected);
}

}  // namespace
}  // namespace proclist::addon
