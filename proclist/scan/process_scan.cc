/*
 * Turns root pids into process records in three steps under one lock: rebuild the table, collect
 * the pids to list, then read each pid's record. Parent and name come from the table, while the
 * usage figures may need the source to open the process. The walk must follow a successful
 * rebuild, because it and the record reads use the same table.
 */
#include "proclist/scan/process_scan.h"

#include <exception>
#include <utility>

#include "proclist/scan/descendants.h"

namespace proclist::scan {

bool refresh_process_table(ProcessTable& table, ProcessSource& source) {
  table.clear();
  if (build_from_snapshot(table, source))
    return true;
  // A snapshot that fails may have added entries before it gave up.
  table.clear();
  return false;
}

bool read_process_info(const ProcessTable& table, ProcessSource& source, uint32_t pid,
                       ProcessRecord& record) {
  // Every field is reset first, so a reused record keeps nothing of its former pid. On a false
  // return the pid, parent and name are already filled in.
  record.pid = pid;
  record.ppid = 0;
  record.name = "<unknown>";
  record.cpu_time_ms = 0;
  record.working_set_mib = 0;
  record.extra_text_a.clear();
  record.extra_text_b.clear();
  record.extra_text_c.clear();
  record.extra_list.clear();

  const ProcessEntry* entry = table.find(pid);
  if (entry) {
    record.ppid = entry->ppid;
    if (!entry->name.empty())
      record.name = entry->name;
  }
  std::optional<platform::ProcessUsage> usage;
  if (entry && entry->usage)
    usage = entry->usage;
  else
    usage = source.open_process(pid);
  if (!usage)
    return false;
  record.cpu_time_ms = usage->cpu_time_ms;
  record.working_set_mib = usage->memory_mib;
  return true;
}

std::vector<ProcessRecord> SharedProcessTable::scan(std::span<const uint32_t> roots,
                                                    ProcessSource& source) {
  const std::lock_guard lock(mutex_);
  valid_ = false;  // stays so when the rebuild throws
  valid_ = refresh_process_table(table_, source);
  // Without this return the roots would be listed alone from the empty table and still be opened.
  if (!valid_)
    return {};
  const std::vector<uint32_t> pids = collect_descendants(table_, roots);

  std::vector<ProcessRecord> records;
  records.reserve(pids.size());
  for (const uint32_t pid : pids) {
    try {
      ProcessRecord record;
      if (read_process_info(table_, source, pid, record))
        records.push_back(std::move(record));
    } catch (const std::exception&) {
      // This pid's record is dropped; the others are still read.
    }
  }
  return records;
}

bool SharedProcessTable::valid() const {
  const std::lock_guard lock(mutex_);
  return valid_;
}

SharedProcessTable& process_table() {
  // Built on the first call; the language runs that initialization once even when threads race to
  // it.
  static SharedProcessTable table;
  return table;
}

std::vector<ProcessRecord> scan_processes(std::span<const uint32_t> roots) {
  SystemProcessSource source;
  return process_table().scan(roots, source);
}

}  // namespace proclist::scan
