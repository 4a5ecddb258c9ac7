/*
 * Stores the snapshot's entries in arrival order and links each into its parent's chain of
 * children by row index rather than pointer, so that growth of the array breaks no link. Adding an
 * entry updates the pid lookup and the parent lookup together, and the finders only read them.
 * Filling from a source passes its entries to add one by one.
 */
#include "proclist/scan/process_table.h"

#include <algorithm>

namespace proclist::scan {

void ProcessTable::add(const platform::SnapshotProcess& process) {
  if (process.pid == 0)
    return;
  // Room first, so that an allocation failure leaves no lookup pointing past an array.
  if (chains_.size() == chains_.capacity())
    chains_.reserve(std::max<size_t>(64, chains_.capacity() * 2));
  const auto row = static_cast<uint32_t>(rows_.size());
  rows_.push_back(Row{.entry = {.pid = process.pid,
                                .ppid = process.ppid,
                                .name = std::string(process.name),
                                .usage = process.usage}});
  // Does nothing for a repeated pid, yet the new row still joins its parent's chain below.
  row_by_pid_.insert(process.pid, row);

  const auto new_chain = static_cast<uint32_t>(chains_.size());
  const uint32_t chain = chain_by_ppid_.find_or_insert(process.ppid, new_chain);
  // Getting back the index just offered means the parent is new. Entries (2, 1), (3, 2), (4, 1) as
  // (pid, ppid) take rows 0 to 2: parent 1 gets chain 0, which ends as {0, 2}, with row 0's
  // next_sibling set to 2.
  if (chain == new_chain) {
    chains_.push_back({row, row});
  } else {
    rows_[chains_[chain].last].next_sibling = row;
    chains_[chain].last = row;
  }
}

const ProcessEntry* ProcessTable::find(uint32_t pid) const {
  const uint32_t row = row_by_pid_.find(pid);
  return row == PidMap::kMissing ? nullptr : &rows_[row].entry;
}

ProcessTable::ChildPids ProcessTable::children(uint32_t ppid) const {
  const uint32_t chain = chain_by_ppid_.find(ppid);
  // An unknown parent starts at kNoRow, which equals end(), so the range is empty.
  return {rows_.data(), chain == PidMap::kMissing ? kNoRow : chains_[chain].first};
}

void ProcessTable::clear() {
  rows_.clear();
  row_by_pid_.clear();
  chain_by_ppid_.clear();
  chains_.clear();
}

bool build_from_snapshot(ProcessTable& table, ProcessSource& source) {
  return source.visit_snapshot(
      [&table](const platform::SnapshotProcess& process) { table.add(process); });
}

}  // namespace proclist::scan
