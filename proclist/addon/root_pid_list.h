// The rules that turn the elements of the scan's argument into root pids, apart from the
// JavaScript values they come from: an element counts only as a whole number from 1 to
// 4294967295; a pid given again is skipped; at most 64 distinct pids are taken, from at most the
// first 1024 elements. With no pid at all, the host process is scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace proclist::addon {

inline constexpr size_t kMaxRootPids = 64;
inline constexpr uint32_t kMaxArgumentElements = 1024;

// The pid that a JavaScript number stands for, or nullopt (NaN, an infinity, below 1, above
// 4294967295, or not whole).
std::optional<uint32_t> pid_from_number(double value);

class RootPidList {
 public:
  // Takes `value` when it stands for a pid that is not in the list yet.
  void offer(double value);
  // True once kMaxRootPids pids are taken: the remaining elements are not read.
  bool full() const { return pids_.size() >= kMaxRootPids; }
  // The pids taken, in the order given, or only `host_pid` when none was.
  std::vector<uint32_t> take(uint32_t host_pid) &&;

 private:
  std::vector<uint32_t> pids_;
};

}  // namespace proclist::addon
