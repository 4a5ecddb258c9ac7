/*
 * Checks the pid map against std::unordered_map on boundary pids and on random ones from a fixed
 * seed, then clearing and refilling, then the set built on the map.
 */
#include "proclist/scan/pid_map.h"

#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

namespace proclist::scan {
namespace {

TEST(PidMap, AgreesWithAStandardMapAndKeepsTheFirstValue) {
  PidMap map;
  std::unordered_map<uint32_t, uint32_t> expected;
  EXPECT_EQ(map.find(1), PidMap::kMissing);

  std::mt19937 random(7);
  std::vector<uint32_t> pids = {0, 1, 2, 4194304, UINT32_MAX - 1, UINT32_MAX};
  for (int i = 0; i < 20000; ++i)
    pids.push_back(i % 2 ? random() : random() % 40000);  // sparse and dense
  // The index serves as the value, so a repeated pid arrives with a different value and an
  // overwrite would show in the lookups below.
  for (uint32_t i = 0; i < pids.size(); ++i) {
    const bool fresh = expected.emplace(pids[i], i).second;
    EXPECT_EQ(map.insert(pids[i], i), fresh) << pids[i];
  }
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [pid, value] : expected)
    ASSERT_EQ(map.find(pid), value) << pid;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t pid = random();
    if (!expected.contains(pid)) {
      EXPECT_EQ(map.find(pid), PidMap::kMissing);
    }
  }

  uint32_t& value = map.find_or_insert(7777777, 5);
  EXPECT_EQ(value, expected.contains(7777777) ? expected[7777777] : 5u);
  // Writing through the reference must reach the stored slot; no insertion has come between to
  // move it.
  value = 9;
  EXPECT_EQ(map.find(7777777), 9u);
}

TEST(PidMap, ClearForgetsEveryPidAndTheMapFillsAgain) {
  PidMap map;
  map.reserve(100);
  // Outgrows the 256 slots reserved: the 129th pid doubles them, and 1000 pids end in 2048.
  for (uint32_t pid = 1; pid <= 1000; ++pid)
    map.insert(pid, pid * 2);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  for (uint32_t pid = 1; pid <= 1000; ++pid)
    ASSERT_EQ(map.find(pid), PidMap::kMissing);
  EXPECT_TRUE(map.insert(500, 1));
  EXPECT_EQ(map.find(500), 1u);
}

TEST(PidSet, InsertsEachPidOnce) {
  PidSet set;
  EXPECT_FALSE(set.contains(0));
  EXPECT_TRUE(set.insert(0));
  EXPECT_FALSE(set.insert(0));
  // UINT32_MAX equals kMissing but works as a pid, since only a slot's value marks it free.
  EXPECT_TRUE(set.insert(UINT32_MAX));
  EXPECT_TRUE(set.contains(UINT32_MAX));
  EXPECT_FALSE(set.contains(5));
}

}  // namespace
}  // namespace proclist::scan
