// Hash map from a pid to a 32-bit value, and a set of pids built on it: the lookups of one scan.
//
// Open addressing with linear probing over a power-of-two array kept at most half full; a pid is
// spread by Fibonacci hashing, so that the runs of neighbouring pids a machine hands out do not
// pile up. Clearing keeps the array, so a table rebuilt by every scan allocates only when the
// machine has gained processes. Nothing is ever erased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace proclist::scan {

class PidMap {
 public:
  // What find() gives for a missing pid; never stored as a value.
  static constexpr uint32_t kMissing = UINT32_MAX;

  // The value of `pid`, or kMissing.
  uint32_t find(uint32_t pid) const;
  // Stores pid -> value unless `pid` is present already; true when it was stored. `value` must
  // not be kMissing.
  bool insert(uint32_t pid, uint32_t value);
  // The value of `pid`, stored as `value` first when it is missing. The reference holds until
  // the next insertion.
  uint32_t& find_or_insert(uint32_t pid, uint32_t value);

  size_t size() const { return size_; }
  // Makes room for `count` pids without growing again.
  void reserve(size_t count);
  // Forgets every pid and keeps the room.
  void clear();

 private:
  struct Slot {
    uint32_t pid;
    uint32_t value;  // kMissing: the slot is free
  };

  size_t slot_of(uint32_t pid) const;
  void grow_for(size_t count);

  std::vector<Slot> slots_;
  size_t size_ = 0;
  int shift_ = 64;  // 64 minus log2 of the slot count
};

class PidSet {
 public:
  // True when `pid` was not in the set before.
  bool insert(uint32_t pid) { return map_.insert(pid, 0); }
  bool contains(uint32_t pid) const { return map_.find(pid) != PidMap::kMissing; }
  void reserve(size_t count) { map_.reserve(count); }

 private:
  PidMap map_;
};

}  // namespace proclist::scan
