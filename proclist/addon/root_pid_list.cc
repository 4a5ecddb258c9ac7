/*
 * Filters JavaScript numbers into a short list of distinct pids, kept in the order offered.
 */
#include "proclist/addon/root_pid_list.h"

#include <algorithm>
#include <cmath>

namespace proclist::addon {

std::optional<uint32_t> pid_from_number(double value) {
  // The range test must precede the cast, because converting an out-of-range double to uint32_t is
  // undefined.
  if (!std::isfinite(value) || value < 1 || value > 4294967295.0)
    return std::nullopt;
  const auto pid = static_cast<uint32_t>(value);
  // The cast truncates: 1.5 becomes 1, which differs from 1.5 and is refused.
  if (static_cast<double>(pid) != value)
    return std::nullopt;
  return pid;
}

void RootPidList::offer(double value) {
  const std::optional<uint32_t> pid = pid_from_number(value);
  if (!pid || full() || std::ranges::find(pids_, *pid) != pids_.end())
    return;
  if (pids_.empty())
    pids_.reserve(kMaxRootPids);
  pids_.push_back(*pid);
}

std::vector<uint32_t> RootPidList::take(uint32_t host_pid) && {
  if (pids_.empty())
    pids_.push_back(host_pid);
  // The vector is moved out, so the list is spent afterwards.
  return std::move(pids_);
}

}  // namespace proclist::addon
