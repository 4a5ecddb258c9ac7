// The process table: one snapshot of the machine's processes, looked up by pid and by parent.
//
// Lookups: by pid (when the snapshot lists a pid twice, its first entry stays) and by parent
// (every entry is listed under the ppid it reports, 0 included, in snapshot order; a pid that the
// snapshot lists twice is listed twice). An entry with pid 0 is not taken.
//
// Memory: the entries sit in one array in snapshot order, and each parent's children form a
// chain through that array (first and last entry per parent, next sibling per entry), so that
// adding an entry allocates no list of its own. Clearing keeps every array for the next
// snapshot; names are short (at most 15 bytes on Linux) and stay inside their strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_snapshot.h"
#include "proclist/scan/pid_map.h"
#include "proclist/scan/process_source.h"

namespace proclist::scan {

// One process of the snapshot.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // the parent id that the snapshot reports
  std::string name;   // UTF-8, without a path; empty when the snapshot gives none
  // The figures, where the snapshot reads them with the entry (see platform/process_snapshot.h).
  std::optional<platform::ProcessUsage> usage;
};

class ProcessTable {
  struct Row;

 public:
  static constexpr uint32_t kNoRow = UINT32_MAX;

  // The pids of one parent's children, in snapshot order.
  class ChildPids {
   public:
    class Iterator {
     public:
      uint32_t operator*() const { return rows_[row_].entry.pid; }
      Iterator& operator++() {
        row_ = rows_[row_].next_sibling;
        return *this;
      }
      bool operator==(const Iterator& other) const { return row_ == other.row_; }

     private:
      friend class ChildPids;
      Iterator(const Row* rows, uint32_t row) : rows_(rows), row_(row) {}
      const Row* rows_;
      uint32_t row_;
    };

    Iterator begin() const { return {rows_, first_}; }
    Iterator end() const { return {rows_, kNoRow}; }

   private:
    friend class ProcessTable;
    ChildPids(const Row* rows, uint32_t first) : rows_(rows), first_(first) {}
    const Row* rows_;
    uint32_t first_;
  };

  // Appends one snapshot entry (ignored when its pid is 0).
  void add(const platform::SnapshotProcess& process);

  // The first entry of `pid`, or nullptr.
  const ProcessEntry* find(uint32_t pid) const;
  // The children listed under `ppid`; valid until the table changes.
  ChildPids children(uint32_t ppid) const;

  // Number of entries taken, repeated pids included.
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Drops every entry and keeps the room.
  void clear();

 private:
  struct Row {
    ProcessEntry entry;
    uint32_t next_sibling = kNoRow;
  };
  struct ChildChain {
    uint32_t first;
    uint32_t last;
  };

  std::vector<Row> rows_;
  PidMap row_by_pid_;     // pid -> its first row
  PidMap chain_by_ppid_;  // ppid -> index into chains_
  std::vector<ChildChain> chains_;
};

// Fills the empty `table` from a fresh snapshot of `source`; false when no snapshot or no first
// entry can be had.
bool build_from_snapshot(ProcessTable& table, ProcessSource& source);

}  // namespace proclist::scan
