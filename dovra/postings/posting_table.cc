#include "dovra/postings/posting_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fatal.h"

namespace dovra {

uint32_t* IdArena::allocate(unsigned capacity_log2) {
  if (uint32_t* block = free_[capacity_log2]) {
    std::memcpy(&free_[capacity_log2], block, sizeof(uint32_t*));
    return block;
  }
  const size_t ids = size_t{1} << capacity_log2;
  if (ids > left_) {
    // The tail of the old chunk is abandoned; chunks grow so that it stays small.
    const size_t chunk_ids = std::max(ids, next_chunk_ids_);
    next_chunk_ids_ = std::min(next_chunk_ids_ * 2, kMaxChunkIds);
    chunks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(chunk_ids));
    reserved_bytes_ += chunk_ids * sizeof(uint32_t);
    cursor_ = chunks_.back().get();
    left_ = chunk_ids;
  }
  uint32_t* block = cursor_;
  cursor_ += ids;
  left_ -= ids;
  return block;
}

void IdArena::release(uint32_t* block, unsigned capacity_log2) {
  std::memcpy(block, &free_[capacity_log2], sizeof(uint32_t*));
  free_[capacity_log2] = block;
}

uint32_t PostingTable::append(Slot& slot, uint32_t id) {
  const uint32_t count = slot.count;
  if (count < 4) {
    slot.inline_ids[count] = id;
    slot.count = count + 1;
    return 0;
  }
  if (count == 4) {
    uint32_t* block = arena_.allocate(kFirstBlockLog2);
    std::memcpy(block, slot.inline_ids, sizeof slot.inline_ids);
    block[4] = id;
    slot.block = block;
    slot.count = 5;
    return kPostingSpillCost;
  }
  common::check(count != UINT32_MAX, "posting list too long");
  if (count >= 8 && std::has_single_bit(count)) {
    // Full block: move to one of twice the capacity.
    const auto log2 = static_cast<unsigned>(std::countr_zero(count));
    uint32_t* block = arena_.allocate(log2 + 1);
    std::memcpy(block, slot.block, count * sizeof(uint32_t));
    arena_.release(slot.block, log2);
    slot.block = block;
  }
  slot.block[count] = id;
  slot.count = count + 1;
  return kPostingCost;
}

void PostingTable::grow() {
  // Load factor at most 4/5: short probe runs for the misses that add new keys.
  size_t capacity = std::max<size_t>(16, capacity_ * 2);
  if (capacity_ == 0)
    capacity = std::max(capacity, expected_keys_ + expected_keys_ / 4);
  // Value-initialised: every slot free.
  const std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
  const size_t old_capacity = std::exchange(capacity_, capacity);
  grow_at_ = capacity / 5 * 4;
  for (size_t j = 0; j < old_capacity; ++j) {
    if (old[j].count == 0)
      continue;
    size_t i = home(old[j].key);
    while (slots_[i].count != 0) {
      if (++i == capacity_)
        i = 0;
    }
    slots_[i] = old[j];
  }
}

}  // namespace dovra
