// The scan: a fresh snapshot into the shared process table, the tree walk from the roots, and
// one record per process found. Runs on a worker thread and touches no JavaScript value.
//
// Concurrency: a scan holds the table's mutex from the rebuild of the table until its last
// record is read, so no scan rebuilds or reads the table while another one does; the scans of
// one table run one after another. (A table per scan would let them overlap, at the price of
// building every lookup afresh instead of reusing the arrays of the last snapshot.) The pid
// list, the records and the walk's set of listed pids are each scan's own.
//
// Errors: a process that cannot be opened is left out without a word; a standard exception while
// one pid is read drops that pid. An exception while the table is rebuilt or the pids are
// collected (an allocation failure) leaves the scan, and the table stays not valid until the
// next rebuild succeeds.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "proclist/scan/process_record.h"
#include "proclist/scan/process_source.h"
#include "proclist/scan/process_table.h"

namespace proclist::scan {

// Rebuilds `table` from a fresh snapshot of `source`; gives whether the snapshot could be had
// (when not, the table is left empty).
bool refresh_process_table(ProcessTable& table, ProcessSource& source);

// Fills `record` for `pid`: parent and name from the table ("<unknown>" and 0 when it lacks
// them), figures from the table where the snapshot read them with the entry, and from opening
// the process otherwise (a pid that the snapshot lacks, or a system whose snapshot holds no
// figures). False when the process has to be opened and cannot be.
bool read_process_info(const ProcessTable& table, ProcessSource& source, uint32_t pid,
                       ProcessRecord& record);

// The process table that scans share, with its lock.
class SharedProcessTable {
 public:
  // The records of the roots and their descendants (see collect_descendants), less the
  // processes that cannot be opened. Empty when no snapshot can be had.
  std::vector<ProcessRecord> scan(std::span<const uint32_t> roots, ProcessSource& source);

  // Whether the last rebuild succeeded.
  bool valid() const;

 private:
  mutable std::mutex mutex_;
  ProcessTable table_;  // guarded by mutex_
  bool valid_ = false;  // guarded by mutex_
};

// The add-on's one table: empty and not valid when the add-on is loaded, destroyed when it is
// unloaded.
SharedProcessTable& process_table();

// A scan of the machine's processes in the add-on's table.
std::vector<ProcessRecord> scan_processes(std::span<const uint32_t> roots);

}  // namespace proclist::scan
