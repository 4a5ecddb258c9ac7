// Where a scan takes its processes from: the machine (SystemProcessSource), or in tests a list of
// made-up processes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/process_snapshot.h"

namespace proclist::scan {

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // Calls `visit` for each process of a fresh snapshot, in the snapshot's order; false when no
  // snapshot or no first entry can be had.
  virtual bool visit_snapshot(const platform::ProcessVisitor& visit) = 0;
  // Opens one process and reads its figures; nullopt when it cannot be opened.
  virtual std::optional<platform::ProcessUsage> open_process(uint32_t pid) = 0;
};

// The machine's processes through the platform layer. Keeps no state: any thread may use it.
class SystemProcessSource final : public ProcessSource {
 public:
  bool visit_snapshot(const platform::ProcessVisitor& visit) override {
    return platform::visit_process_snapshot(visit);
  }
  std::optional<platform::ProcessUsage> open_process(uint32_t pid) override {
    return platform::read_process_usage(pid);
  }
};

}  // namespace proclist::scan
