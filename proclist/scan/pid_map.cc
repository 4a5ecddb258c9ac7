/*
 * Lookup and insertion share one probe: start at the slot the pid hashes to, step forward with
 * wrap-around, and stop at the pid or at a free slot. The half-full limit guarantees a free slot,
 * which is what ends both loops. Growth adds the stored pairs again through find_or_insert.
 */
#include "proclist/scan/pid_map.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace proclist::scan {

size_t PidMap::slot_of(uint32_t pid) const {
  return static_cast<size_t>((uint64_t{pid} * 0x9E3779B97F4A7C15ull) >> shift_);
}

uint32_t PidMap::find(uint32_t pid) const {
  // A map that has never grown has no slots, and its shift_ of 64 would make the shift in slot_of
  // undefined.
  if (slots_.empty())
    return kMissing;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(pid);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.value == kMissing)
      return kMissing;
    if (slot.pid == pid)
      return slot.value;
  }
}

uint32_t& PidMap::find_or_insert(uint32_t pid, uint32_t value) {
  // Checked before the probe, so a pid already present can also trigger growth: with 8 pids in 16
  // slots, 9 * 2 exceeds 16 and the array becomes 32.
  if ((size_ + 1) * 2 > slots_.size())
    grow_for(size_ + 1);
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(pid);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.value == kMissing) {
      slot = {pid, value};
      ++size_;
      return slot.value;
    }
    if (slot.pid == pid)
      return slot.value;
  }
}

bool PidMap::insert(uint32_t pid, uint32_t value) {
  const size_t before = size_;
  find_or_insert(pid, value);
  return size_ != before;
}

void PidMap::reserve(size_t count) {
  if (count * 2 > slots_.size())
    grow_for(count);
}

void PidMap::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{0, kMissing});
  size_ = 0;
}

void PidMap::grow_for(size_t count) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(count * 2, 16));
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity, Slot{0, kMissing}));
  shift_ = 64 - std::countr_zero(capacity);
  // find_or_insert counts each pid again; the new array is large enough that it does not grow in
  // this loop.
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.value != kMissing)
      find_or_insert(slot.pid, slot.value);
  }
}

}  // namespace proclist::scan
