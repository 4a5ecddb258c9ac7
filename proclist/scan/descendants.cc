#include "proclist/scan/descendants.h"

#include "proclist/scan/pid_map.h"

namespace proclist::scan {

std::vector<uint32_t> collect_descendants(const ProcessTable& table,
                                          std::span<const uint32_t> roots) {
  std::vector<uint32_t> pids;
  pids.reserve(128);
  PidSet listed;
  listed.reserve(table.size() + roots.size());

  for (const uint32_t root : roots) {
    if (root == 0 || !listed.insert(root))
      continue;
    // The root's part of `pids` is its breadth-first queue: every pid found is appended to it,
    // and `next` walks it.
    const size_t first = pids.size();
    pids.push_back(root);
    for (size_t next = first; next < pids.size() && pids.size() - first < kMaxPidsPerRoot; ++next) {
      for (const uint32_t child : table.children(pids[next])) {
        if (!listed.insert(child))
          continue;
        pids.push_back(child);
        if (pids.size() - first == kMaxPidsPerRoot)
          break;
      }
    }
  }
  return pids;
}

}  // namespace proclist::scan
