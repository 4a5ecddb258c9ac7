#include "proclist/scan/descendants.h"

#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proclist/scan/fake_process_source.h"

namespace proclist::scan {
namespace {

using testing::ElementsAreArray;

// 1 -> {2, 3}, 2 -> {4}, 3 -> {5}; 10 and 11 are each other's parent; 7 is its own parent; 4 is
// listed a second time under 5 (a pid the snapshot lists twice).
const std::vector<FakeProcess> kMachine = {
    {.pid = 1, .ppid = 0}, {.pid = 2, .ppid = 1},   {.pid = 3, .ppid = 1},   {.pid = 4, .ppid = 2},
    {.pid = 5, .ppid = 3}, {.pid = 10, .ppid = 11}, {.pid = 11, .ppid = 10}, {.pid = 7, .ppid = 7},
    {.pid = 4, .ppid = 5}, {.pid = 6, .ppid = 4},
};

TEST(CollectDescendants, WalksEachRootBreadthFirstAndListsEveryPidOnce) {
  const ProcessTable table = table_of(kMachine);
  const struct {
    std::vector<uint32_t> roots;
    std::vector<uint32_t> pids;
  } cases[] = {
      {{1}, {1, 2, 3, 4, 5, 6}},
      {{2}, {2, 4, 6}},
      {{1, 1}, {1, 2, 3, 4, 5, 6}},  // a root given twice
      {{0}, {}},                     // 0 is no root (nor its ppid-0 children)
      {{0, 2, 0}, {2, 4, 6}},
      {{2, 1}, {2, 4, 6, 1, 3, 5}},  // a descendant before its ancestor
      {{1, 2}, {1, 2, 3, 4, 5, 6}},  // a descendant after its ancestor adds nothing
      {{3, 2}, {3, 5, 4, 6, 2}},     // 4 is shared by 2 and 5: listed under the first
      {{10}, {10, 11}},              // a cycle
      {{11, 10}, {11, 10}},
      {{7}, {7}},    // its own parent
      {{99}, {99}},  // not in the table: listed alone
      {{4294967295u, 5}, {4294967295u, 5, 4, 6}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(collect_descendants(table, c.roots), ElementsAreArray(c.pids))
        << testing::PrintToString(c.roots);
  }
}

TEST(CollectDescendants, ListsAtMost4096PidsPerRootInBreadthFirstOrder) {
  // Root 1 has 3000 children (100..3099), each with one child (10000 + its parent).
  std::vector<FakeProcess> machine = {{.pid = 1, .ppid = 0}, {.pid = 2, .ppid = 0}};
  for (uint32_t child = 100; child < 3100; ++child)
    machine.push_back({.pid = child, .ppid = 1});
  for (uint32_t child = 100; child < 3100; ++child)
    machine.push_back({.pid = 10000 + child, .ppid = child});
  // Root 2 has a chain of 5000 descendants (20000..24999).
  for (uint32_t pid = 20000; pid < 25000; ++pid)
    machine.push_back({.pid = pid, .ppid = pid == 20000 ? 2 : pid - 1});
  const ProcessTable table = table_of(machine);

  std::vector<uint32_t> expected = {1};
  for (uint32_t child = 100; child < 3100; ++child)
    expected.push_back(child);
  for (uint32_t child = 100; expected.size() < 4096; ++child)
    expected.push_back(10000 + child);
  const std::vector<uint32_t> one = collect_descendants(table, std::vector<uint32_t>{1});
  EXPECT_THAT(one, ElementsAreArray(expected));

  // The second root has a limit of its own.
  expected.push_back(2);
  for (uint32_t pid = 20000; expected.size() < 2 * 4096; ++pid)
    expected.push_back(pid);
  EXPECT_THAT(collect_descendants(table, std::vector<uint32_t>{1, 2}), ElementsAreArray(expected));
}

TEST(CollectDescendants, AStarOfExactlyTheLimitIsListedWhole) {
  for (const uint32_t children : {4095u, 4096u, 6000u}) {
    std::vector<FakeProcess> machine = {{.pid = 1, .ppid = 0}};
    for (uint32_t i = 0; i < children; ++i)
      machine.push_back({.pid = 100 + i, .ppid = 1});
    const ProcessTable table = table_of(machine);
    std::vector<uint32_t> expected(4096);
    std::iota(expected.begin() + 1, expected.end(), 100);
    expected[0] = 1;
    EXPECT_THAT(collect_descendants(table, std::vector<uint32_t>{1}), ElementsAreArray(expected))
        << children;
  }
}

}  // namespace
}  // namespace proclist::scan
