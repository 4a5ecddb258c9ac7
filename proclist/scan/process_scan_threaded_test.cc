// Scans in flight at once on one shared table.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proclist/scan/process_scan.h"

namespace proclist::scan {
namespace {

// Two machines taken in turns: a scan sees the one or the other whole, never a mix.
class AlternatingSource final : public ProcessSource {
 public:
  bool visit_snapshot(const platform::ProcessVisitor& visit) override {
    // fetch_add gives the count before the increment, so turn 0 is machine A, turn 1 is machine B,
    // and so on.
    const bool second = turn_.fetch_add(1) % 2 == 1;
    // Machine A: 1 -> 2 -> 3 ... -> 200; machine B: 1 -> {1000..1199}.
    visit({.pid = 1, .ppid = 0, .name = "init", .usage = platform::ProcessUsage{1, 1}});
    // With pid 1 this makes 200 processes on either machine, so the size alone cannot tell them
    // apart: A has 2 to 200, B has 1000 to 1198.
    for (uint32_t i = 0; i < 199; ++i) {
      const uint32_t pid = second ? 1000 + i : 2 + i;
      // The pid doubles as the CPU time, so figures taken from the wrong entry would show.
      visit({.pid = pid,
             .ppid = second ? 1 : pid - 1,
             .name = second ? "b" : "a",
             .usage = platform::ProcessUsage{pid, 0}});
    }
    return true;
  }
  std::optional<platform::ProcessUsage> open_process(uint32_t) override { return std::nullopt; }

 private:
  std::atomic<uint64_t> turn_{0};
};

// Both machines have pid 1, the root, so a rebuild that overlapped another scan's walk or record
// reads could mix their processes.
TEST(ConcurrentScans, EachSeesOneWholeSnapshotOfTheSharedTable) {
  SharedProcessTable table;
  AlternatingSource source;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const std::vector<uint32_t> roots = {1};
      for (int i = 0; i < 100; ++i) {
        const auto records = table.scan(roots, source);
        // The size check short-circuits the rest, so records[0] and records[1] are read only when
        // they exist.
        bool whole = records.size() == 200 && records[0].pid == 1;
        const bool second = whole && records[1].pid == 1000;
        for (size_t k = 1; whole && k < records.size(); ++k) {
          // Breadth-first order gives ascending pids on both machines: at k = 1 the pid is 2 or
          // 1000, at k = 199 it is 200 or 1198.
          const uint32_t pid =
              second ? 999 + static_cast<uint32_t>(k) : 1 + static_cast<uint32_t>(k);
          whole = records[k].pid == pid && records[k].ppid == (second ? 1 : pid - 1) &&
                  records[k].name == (second ? "b" : "a") && records[k].cpu_time_ms == pid;
        }
        if (!whole)
          failures.fetch_add(1);
      }
    });
  }
  // The threads hold references to the table, the source and the counter, so they must end before
  // those go out of scope.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ConcurrentScans, OfTheMachineInTheAddOnsTable) {
  const auto self = static_cast<uint32_t>(::getpid());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The own pid comes first so that its record is records[0]; the walk from 1 then skips
      // whatever the first walk listed.
      const std::vector<uint32_t> roots = {self, 1};
      for (int i = 0; i < 5; ++i) {
        const auto records = scan_processes(roots);
        // Processes may start and end between scans, so only the first record can be predicted.
        if (records.empty() || records[0].pid != self)
          failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace proclist::scan
