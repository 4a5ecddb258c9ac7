// The tree walk: root processes and their descendants in a process table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proclist/scan/process_table.h"

namespace proclist::scan {

// At most this many pids are listed per root, the root included.
inline constexpr size_t kMaxPidsPerRoot = 4096;

// Each root in the given order, followed by its descendants in breadth-first order (children in
// table order). A root that is 0 or already listed is skipped; a root missing from the table is
// listed alone. A pid reached from an earlier root is neither listed nor walked again, which
// also ends the cycles that reused parent ids can form. A root's walk stops at kMaxPidsPerRoot
// pids: the root and 4095 descendants.
std::vector<uint32_t> collect_descendants(const ProcessTable& table,
                                          std::span<const uint32_t> roots);

}  // namespace proclist::scan
