#include "dovra/postings/posting_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fatal.h"

namespace dovra {

void IdArena::add_chunk(size_t ids) {
  // Small fixed chunks: a table's arena never holds much more than its lists. The tail of the
  // old chunk, smaller than the largest block, is abandoned.
  const size_t chunk_ids = std::max<size_t>(ids, kChunkIds);
  chunks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(chunk_ids));
  reserved_bytes_ += chunk_ids * sizeof(uint32_t);
  cursor_ = chunks_.back().get();
  left_ = chunk_ids;
}

uint32_t PostingTable::append(Slot& slot, uint32_t id) {
  const uint32_t count = slot.count;
  if (count < 4) {
    slot.inline_ids[count] = id;
    slot.count = count + 1;
    return 0;
  }
  LastBlock& last = slot.last;
  if (count == 4) {
    uint32_t* block = arena_.allocate(kHeaderWords + kMinBlockIds);
    const uint32_t* none = nullptr;
    std::memcpy(block, &none, sizeof none);
    block[2] = kMinBlockIds;
    std::memcpy(block + kHeaderWords, slot.inline_ids, sizeof slot.inline_ids);
    block[kHeaderWords + 4] = id;
    last = LastBlock{block, 5, kMinBlockIds};
    slot.count = 5;
    return kPostingSpillCost;
  }
  common::check(count != UINT32_MAX, "posting list too long");
  if (last.used == last.capacity) {
    const uint32_t capacity = std::clamp(count / 2, kMinBlockIds, kMaxBlockIds);
    uint32_t* block = arena_.allocate(kHeaderWords + capacity);
    std::memcpy(block, &last.block, sizeof last.block);
    block[2] = capacity;
    last = LastBlock{block, 0, capacity};
  }
  last.block[kHeaderWords + last.used++] = id;
  slot.count = count + 1;
  return kPostingCost;
}

void PostingTable::append_ids(const Slot& slot, std::vector<uint32_t>& out) {
  if (slot.count <= 4) {
    out.insert(out.end(), slot.inline_ids, slot.inline_ids + slot.count);
    return;
  }
  const uint32_t* block = slot.last.block;
  uint32_t used = slot.last.used;
  while (block != nullptr) {
    out.insert(out.end(), block + kHeaderWords, block + kHeaderWords + used);
    std::memcpy(&block, block, sizeof block);
    if (block != nullptr)
      used = block[2];  // every earlier block is full
  }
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
