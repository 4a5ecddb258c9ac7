#include "dovra/postings/posting_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/fatal.h"

namespace dovra {

void IdArena::add_chunk(size_t ids) {
  // Small chunks while the arena is small: a table's arena never holds much more than its lists.
  // Past large_from_ bytes, chunks are whole huge pages. The tail of the old chunk, smaller than
  // the largest block, is abandoned.
  if (reserved_bytes_ >= large_from_) {
    auto block = platform::PageBlock::allocate(ids * sizeof(uint32_t));
    common::check(block.has_value(), "out of memory for posting lists");
    cursor_ = static_cast<uint32_t*>(block->data());
    left_ = block->size() / sizeof(uint32_t);
    reserved_bytes_ += block->size();
    large_chunks_.push_back(std::move(*block));
    return;
  }
  if (pool_ == nullptr)
    pool_ = std::make_shared<PagePool>();  // a default-made arena
  const size_t chunk_ids = std::max<size_t>(ids, kChunkIds);
  cursor_ = static_cast<uint32_t*>(pool_->allocate_reused(chunk_ids * sizeof(uint32_t)));
  reserved_bytes_ += chunk_ids * sizeof(uint32_t);
  left_ = chunk_ids;
}

uint32_t PostingTable::append(Slot& slot, uint32_t id) {
  const uint32_t count = slot.count;
  common::check(count != UINT32_MAX, "posting list too long");
  if (count < kInlineIds) {
    slot.inline_ids[count] = id;
  } else if (count == kInlineIds) {
    uint32_t* block = arena_.allocate(kHeaderWords + kMinBlockIds);
    const uint32_t* none = nullptr;
    std::memcpy(block, &none, sizeof none);
    std::memcpy(block + kHeaderWords, slot.inline_ids, sizeof slot.inline_ids);
    block[kHeaderWords + kInlineIds] = id;
    slot.block = block;
  } else {
    const uint32_t size = block_ids(count);
    const uint32_t offset = count & (size - 1);
    if (offset == 0) {
      uint32_t* block = arena_.allocate(kHeaderWords + size);
      std::memcpy(block, &slot.block, sizeof slot.block);
      slot.block = block;
    }
    slot.block[kHeaderWords + offset] = id;
  }
  slot.count = count + 1;
  return count < 4 ? 0 : count == 4 ? kPostingSpillCost : kPostingCost;
}

void PostingTable::append_ids(const Slot& slot, std::vector<uint32_t>& out) {
  if (slot.count <= kInlineIds) {
    out.insert(out.end(), slot.inline_ids, slot.inline_ids + slot.count);
    return;
  }
  // The blocks are linked newest first; each goes to its place in the list, so the ids come out
  // in the order they were added, which is nearly ascending and cheap to sort.
  const size_t base = out.size();
  out.resize(base + slot.count);
  const uint32_t* block = slot.block;
  uint32_t end = slot.count;  // the newest block holds the list positions [start, end)
  while (end > 0) {
    common::check(block != nullptr, "posting list damaged");
    const uint32_t start = (end - 1) & ~(block_ids(end - 1) - 1);
    std::memcpy(out.data() + base + start, block + kHeaderWords, (end - start) * sizeof(uint32_t));
    std::memcpy(&block, block, sizeof block);
    end = start;
  }
  common::check(block == nullptr, "posting list damaged");
}

uint64_t PostingTable::add_all(std::span<const uint32_t> keys, uint32_t id) {
  // Three stages a few keys apart: fetch the home slot; find the key's slot (now cached) and
  // fetch the place in its newest id block where the id goes; add. The table grows before the
  // run, never inside it, so that slots found ahead stay valid. A slot found free may have been
  // taken by an earlier key of the run meanwhile: add_from probes on from it.
  constexpr size_t kFetchAhead = 32;
  constexpr size_t kFindAhead = 16;
  const size_t n = keys.size();
  while (size_ + n > grow_at_)
    grow();
  std::array<size_t, kFetchAhead> homes;
  std::array<size_t, kFindAhead> found;
  const auto fetch = [&](size_t j) {
    const size_t h = home(keys[j]);
    homes[j % kFetchAhead] = h;
    __builtin_prefetch(&slots_[h], 1);
  };
  const auto find_ahead = [&](size_t j) {
    const size_t i = find(homes[j % kFetchAhead], keys[j]);
    found[j % kFindAhead] = i;
    const Slot& slot = slots_[i];
    if (slot.count > kInlineIds) {
      const uint32_t offset = slot.count & (block_ids(slot.count) - 1);
      if (offset != 0)
        __builtin_prefetch(slot.block + kHeaderWords + offset, 1);
    }
  };
  for (size_t j = 0; j < std::min(n, kFetchAhead); ++j)
    fetch(j);
  for (size_t j = 0; j < std::min(n, kFindAhead); ++j)
    find_ahead(j);
  uint64_t cost = 0;
  for (size_t j = 0; j < n; ++j) {
    cost += add_from(found[j % kFindAhead], keys[j], id);
    if (j + kFetchAhead < n)
      fetch(j + kFetchAhead);
    if (j + kFindAhead < n)
      find_ahead(j + kFindAhead);
  }
  return cost;
}

void PostingTable::grow() {
  // Load factor at most 4/5: short probe runs for the misses that add new keys.
  size_t capacity = std::max<size_t>(16, capacity_ * 2);
  if (capacity_ == 0)
    capacity = std::max(capacity, expected_keys_ + expected_keys_ / 4);
  else if (capacity * sizeof(Slot) >= platform::kHugePageBytes)
    capacity = capacity_ + capacity_ / 2;  // rounded up to whole huge pages below
  Slot* const old = slots_;
  platform::PageBlock old_large = std::move(large_slots_);
  if (capacity * sizeof(Slot) >= large_from_) {
    // Fresh pages are zero: every slot free without a pass over them. Large tables grow by half
    // and fill their last huge page: doubling would leave up to half of a big table unused.
    auto block = platform::PageBlock::allocate(capacity * sizeof(Slot));
    common::check(block.has_value(), "out of memory for the posting table");
    large_slots_ = std::move(*block);
    slots_ = static_cast<Slot*>(large_slots_.data());
    capacity = large_slots_.size() / sizeof(Slot);
  } else {
    if (pool_ == nullptr) {  // no shared pool: one of the table's own
      pool_ = std::make_shared<PagePool>();
      arena_ = IdArena(pool_, large_from_);
    }
    slots_ = static_cast<Slot*>(pool_->allocate(capacity * sizeof(Slot)));  // zero: all free
  }
  const size_t old_capacity = std::exchange(capacity_, capacity);
  grow_at_ = capacity / 5 * 4;
  // Homes keep their order when the capacity grows, so the new table fills front to back.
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
  // An outgrown array of the pool becomes room for id chunks.
  if (old != nullptr && old_large.data() == nullptr)
    pool_->hand_back(old, old_capacity * sizeof(Slot));
}

}  // namespace dovra
