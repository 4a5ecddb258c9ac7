/*
 * Runs whole scans against made-up sources and checks the records, the table's validity and which
 * pids were opened. A snapshot entry with usage must be reported without opening its process, and
 * one without usage must be opened. Tests that scan one table repeatedly show that nothing of an
 * earlier snapshot remains after a failure, an empty snapshot or an exception. The last test scans
 * the real machine through the add-on's shared table and expects its own process first.
 */
#include "proclist/scan/process_scan.h"

#include <unistd.h>

#include <new>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proclist/scan/fake_process_source.h"

namespace proclist::scan {
namespace {

using platform::ProcessUsage;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

std::vector<uint32_t> pids_of(const std::vector<ProcessRecord>& records) {
  std::vector<uint32_t> pids;
  for (const ProcessRecord& r : records)
    pids.push_back(r.pid);
  return pids;
}

// Taking a vector lets the tests write roots as a braced list; it lives until the call returns, so
// the span made from it stays valid.
std::vector<ProcessRecord> scan(SharedProcessTable& table, FakeProcessSource& source,
                                std::vector<uint32_t> roots) {
  return table.scan(roots, source);
}

TEST(ScanProcesses, GivesOneRecordPerProcessWithTheFiguresTheSnapshotRead) {
  FakeProcessSource source;
  source.snapshot = {
      {.pid = 1, .ppid = 0, .name = "init", .usage = ProcessUsage{10, 1}},
      {.pid = 2, .ppid = 1, .name = "shell", .usage = ProcessUsage{20, 2}},
      {.pid = 3, .ppid = 2, .name = "", .usage = ProcessUsage{30, 3}},
      {.pid = 4, .ppid = 2, .name = "worker", .usage = ProcessUsage{40, 4}},
  };
  SharedProcessTable table;
  EXPECT_FALSE(table.valid());
  // The walk only goes down from 2, so its parent 1 is not listed although the table holds it.
  const auto records = scan(table, source, {2});
  EXPECT_TRUE(table.valid());

  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].pid, 2u);
  EXPECT_EQ(records[0].ppid, 1u);
  EXPECT_EQ(records[0].name, "shell");
  EXPECT_EQ(records[0].cpu_time_ms, 20u);
  EXPECT_EQ(records[0].working_set_mib, 2u);
  EXPECT_EQ(records[1].pid, 3u);
  EXPECT_EQ(records[1].ppid, 2u);
  EXPECT_EQ(records[1].name, "<unknown>");  // an empty snapshot name, with the real parent
  EXPECT_EQ(records[2].name, "worker");
  EXPECT_EQ(records[2].cpu_time_ms, 40u);
  for (const ProcessRecord& r : records) {
    EXPECT_THAT(r.extra_list, IsEmpty());
    EXPECT_EQ(r.extra_text_a, "");
    EXPECT_EQ(r.extra_text_b, "");
    EXPECT_EQ(r.extra_text_c, "");
  }
  // Every figure came with the snapshot: no process was opened, and one that has ended since
  // (none of them can be opened here) keeps the figures it had.
  EXPECT_THAT(source.opened, IsEmpty());
}

TEST(ScanProcesses, OpensWhatTheSnapshotHoldsNoFiguresFor) {
  // A snapshot of ids and names only, as Windows takes it.
  FakeProcessSource source;
  // No entry has usage, so read_process_info has to ask the source for each pid, even one whose
  // name and parent are known.
  source.snapshot = {
      {.pid = 1, .ppid = 0, .name = "init"},
      {.pid = 2, .ppid = 1, .name = "ended"},  // ended since the snapshot: cannot be opened
      {.pid = 3, .ppid = 2, .name = "orphan"},
      {.pid = 4, .ppid = 2, .name = "guarded"},
  };
  source.openable = {{1, {1, 1}}, {3, {3, 3}}, {50, {5, 5}}};
  source.throws_on_open = {4};
  SharedProcessTable table;

  const auto records = scan(table, source, {1, 50, 60});
  // 2 is missing while its child 3, found through the snapshot, is listed; 4 threw and is
  // dropped; 50 started after the snapshot; 60 is no process.
  EXPECT_THAT(pids_of(records), ElementsAre(1, 3, 50));
  // Opening follows the walk: 1, its child 2, then 2's children 3 and 4, then the roots 50 and 60.
  // The failures at 2 and 4 do not stop the later pids.
  EXPECT_THAT(source.opened, ElementsAre(1, 2, 3, 4, 50, 60));
  EXPECT_EQ(records[1].cpu_time_ms, 3u);
  // 50 could be opened but is not in the table, so its figures are real while parent and name keep
  // their defaults.
  EXPECT_EQ(records[2].ppid, 0u);
  EXPECT_EQ(records[2].name, "<unknown>");
  EXPECT_EQ(records[2].working_set_mib, 5u);
}

TEST(ScanProcesses, ReadsOnItsOwnARootThatTheSnapshotLacks) {
  FakeProcessSource source;
  source.snapshot = {{.pid = 1, .ppid = 0, .name = "init", .usage = ProcessUsage{1, 1}}};
  source.openable = {{8, {80, 8}}};
  SharedProcessTable table;
  // Roots missing from the table are still listed alone and opened; 9 and 4294967295 cannot be
  // opened and give no record. The latter equals PidMap::kMissing, yet as a pid it is an ordinary
  // key.
  const auto records = scan(table, source, {8, 9, 4294967295u});
  EXPECT_THAT(pids_of(records), ElementsAre(8));
  EXPECT_EQ(records[0].cpu_time_ms, 80u);
  EXPECT_THAT(source.opened, ElementsAre(8, 9, 4294967295u));
}

TEST(ScanProcesses, NoSnapshotGivesNothingAndMarksTheTableNotValidUntilTheNextOne) {
  FakeProcessSource source;
  source.snapshot = {{.pid = 1, .ppid = 0, .name = "init", .usage = ProcessUsage{1, 1}}};
  SharedProcessTable table;
  EXPECT_THAT(pids_of(scan(table, source, {1})), ElementsAre(1));

  source.snapshot_fails = true;
  EXPECT_THAT(scan(table, source, {1}), IsEmpty());
  EXPECT_FALSE(table.valid());
  // A scan that went on with the empty table would have listed root 1 alone and tried to open it.
  EXPECT_THAT(source.opened, IsEmpty());

  source.snapshot_fails = false;
  // The fake source does not fail here, but it reports false for an empty snapshot, which must
  // count as no snapshot too.
  source.snapshot.clear();  // no first entry
  EXPECT_THAT(scan(table, source, {1}), IsEmpty());
  EXPECT_FALSE(table.valid());

  source.snapshot = {{.pid = 5, .ppid = 0, .name = "new", .usage = ProcessUsage{}}};
  // 1 belonged to the first snapshot only. It is now a root that the table lacks and that cannot
  // be opened, so only 5 gives a record.
  EXPECT_THAT(pids_of(scan(table, source, {1, 5})), ElementsAre(5));
  EXPECT_TRUE(table.valid());
}

// A source whose snapshot fails with an allocation failure part-way through.
class ThrowingSnapshotSource final : public ProcessSource {
 public:
  // One entry is delivered before the throw, so the table is left partly filled and the next scan
  // has to clear it.
  bool visit_snapshot(const platform::ProcessVisitor& visit) override {
    visit({.pid = 1, .ppid = 0, .name = "init", .usage = ProcessUsage{}});
    throw std::bad_alloc();
  }
  std::optional<ProcessUsage> open_process(uint32_t) override { return std::nullopt; }
};

TEST(ScanProcesses, AnExceptionWhileTheTableIsBuiltLeavesTheScan) {
  SharedProcessTable table;
  ThrowingSnapshotSource throwing;
  EXPECT_THROW(table.scan(std::vector<uint32_t>{1}, throwing), std::bad_alloc);
  EXPECT_FALSE(table.valid());

  FakeProcessSource source;
  source.snapshot = {{.pid = 2, .ppid = 0, .name = "b", .usage = ProcessUsage{}}};
  // Had pid 1 survived from the broken snapshot, its usage would have given it a record here. The
  // scan also shows that the exception released the lock.
  EXPECT_THAT(pids_of(scan(table, source, {1, 2})), ElementsAre(2));
}

TEST(ScanProcesses, ScansTheMachineFromTheAddOnsTable) {
  const auto self = static_cast<uint32_t>(::getpid());
  const std::vector<uint32_t> roots = {self};
  const auto records = scan_processes(roots);
  ASSERT_FALSE(records.empty());
  // A root comes before its descendants, so the first record is this process whatever children it
  // has.
  EXPECT_EQ(records[0].pid, self);
  EXPECT_EQ(records[0].ppid, static_cast<uint32_t>(::getppid()));
  EXPECT_GE(records[0].working_set_mib, 1u);
  EXPECT_TRUE(process_table().valid());
}

}  // namespace
}  // namespace proclist::scan
