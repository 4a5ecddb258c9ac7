/*
 * Checks how a ProcessTable is filled, searched, moved and cleared. Tables are built either from
 * literal rows through table_of or by build_from_snapshot, which takes its rows from a fake source
 * whose snapshot and failure flag the test sets. children_of copies a parent's child range into a
 * vector, so the matchers compare the order of the pids as well as their presence.
 */
#include "proclist/scan/process_table.h"

#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proclist/scan/fake_process_source.h"

namespace proclist::scan {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

std::vector<uint32_t> children_of(const ProcessTable& table, uint32_t ppid) {
  std::vector<uint32_t> pids;
  for (const uint32_t pid : table.children(ppid))
    pids.push_back(pid);
  return pids;
}

TEST(ProcessTable, LooksUpEntriesByPidAndChildrenByParentInSnapshotOrder) {
  const ProcessTable table = table_of({
      {.pid = 1, .ppid = 0, .name = "init"},
      {.pid = 30, .ppid = 1, .name = "b", .usage = platform::ProcessUsage{5, 6}},
      {.pid = 0, .ppid = 1, .name = "idle"},  // not taken
      {.pid = 20, .ppid = 1, .name = "a"},
      {.pid = 30, .ppid = 20, .name = "again"},  // listed twice: the first entry stays
      {.pid = 40, .ppid = 30, .name = ""},
      {.pid = 2, .ppid = 0, .name = "kthreadd"},
  });
  // Seven rows go in and pid 0 alone is left out. The second row for pid 30 still counts towards
  // the size, though find(30) keeps answering with the first.
  EXPECT_EQ(table.size(), 6u);
  EXPECT_FALSE(table.empty());

  const ProcessEntry* b = table.find(30);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ppid, 1u);
  EXPECT_EQ(b->name, "b");
  ASSERT_TRUE(b->usage);
  EXPECT_EQ(b->usage->cpu_time_ms, 5u);
  EXPECT_EQ(b->usage->memory_mib, 6u);
  EXPECT_EQ(table.find(40)->name, "");
  EXPECT_FALSE(table.find(40)->usage);
  EXPECT_EQ(table.find(0), nullptr);
  EXPECT_EQ(table.find(99), nullptr);

  // Pid 0 has no entry of its own but still works as a parent key, because pids 1 and 2 name it.
  EXPECT_THAT(children_of(table, 0), ElementsAre(1, 2));
  EXPECT_THAT(children_of(table, 1), ElementsAre(30, 20));
  // The repeated row stays linked to its own parent, so pid 30 is listed under both 1 and 20.
  EXPECT_THAT(children_of(table, 20), ElementsAre(30));
  EXPECT_THAT(children_of(table, 30), ElementsAre(40));
  EXPECT_THAT(children_of(table, 40), IsEmpty());
}

TEST(ProcessTable, ClearsAndMovesWithItsEntries) {
  ProcessTable table = table_of({{.pid = 1, .ppid = 0}, {.pid = 2, .ppid = 1}});
  ProcessTable moved = std::move(table);
  EXPECT_THAT(children_of(moved, 1), ElementsAre(2));

  ProcessTable target = table_of({{.pid = 7, .ppid = 0}});
  target = std::move(moved);
  EXPECT_EQ(target.find(7), nullptr);  // the target's own entries are dropped
  EXPECT_NE(target.find(2), nullptr);

  target.clear();
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.find(1), nullptr);
  EXPECT_THAT(children_of(target, 1), IsEmpty());

  // Parent 1 had pid 2 as a child before the clear, so a stale link would show up here beside pid
  // 5.
  target.add({.pid = 5, .ppid = 1, .name = "x", .usage = std::nullopt});
  EXPECT_THAT(children_of(target, 1), ElementsAre(5));
}

TEST(BuildFromSnapshot, TakesEveryEntryOfTheSourceOrFailsWithIt) {
  FakeProcessSource source;
  source.snapshot = {{.pid = 1, .ppid = 0, .name = "init"}, {.pid = 2, .ppid = 1}};
  ProcessTable table;
  EXPECT_TRUE(build_from_snapshot(table, source));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(1)->name, "init");

  ProcessTable empty;
  // A snapshot without entries counts as a failure, just like a source that reports one.
  source.snapshot.clear();
  EXPECT_FALSE(build_from_snapshot(empty, source));
  source.snapshot_fails = true;
  EXPECT_FALSE(build_from_snapshot(empty, source));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace proclist::scan
