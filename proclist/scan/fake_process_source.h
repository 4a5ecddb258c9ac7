// A made-up machine for scan tests: a fixed snapshot, and the processes that can be opened.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "proclist/scan/process_source.h"

namespace proclist::scan {

struct FakeProcess {
  uint32_t pid;
  uint32_t ppid;
  std::string name = "";
  std::optional<platform::ProcessUsage> usage = std::nullopt;  // as a Linux snapshot gives it
};

class FakeProcessSource final : public ProcessSource {
 public:
  std::vector<FakeProcess> snapshot;
  bool snapshot_fails = false;
  std::map<uint32_t, platform::ProcessUsage> openable;
  std::set<uint32_t> throws_on_open;  // opening these throws std::runtime_error
  std::vector<uint32_t> opened;       // every pid asked for, in order

  bool visit_snapshot(const platform::ProcessVisitor& visit) override {
    if (snapshot_fails)
      return false;
    for (const FakeProcess& p : snapshot)
      visit({.pid = p.pid, .ppid = p.ppid, .name = p.name, .usage = p.usage});
    return !snapshot.empty();
  }

  std::optional<platform::ProcessUsage> open_process(uint32_t pid) override {
    opened.push_back(pid);
    if (throws_on_open.contains(pid))
      throw std::runtime_error("cannot read");
    const auto it = openable.find(pid);
    if (it == openable.end())
      return std::nullopt;
    return it->second;
  }
};

// A table of entries given as {pid, ppid}, in that order.
inline ProcessTable table_of(const std::vector<FakeProcess>& processes) {
  ProcessTable table;
  for (const FakeProcess& p : processes)
    table.add({.pid = p.pid, .ppid = p.ppid, .name = p.name, .usage = p.usage});
  return table;
}

}  // namespace proclist::scan
