// The in-memory map of one postings generation: n-gram hash -> document ids, as an
// open-addressing table with linear probing. A slot is 16 bytes (four to a cache line, none
// straddling two) and keeps up to two ids inline, which covers most n-grams; a longer list
// becomes a chain of blocks bump-allocated from a per-table arena, each linked to the block before
// it. Block sizes follow from the list's length alone: 8 ids for the first 16 ids, then half the
// list's power-of-two octave up to 256 ids, each block aligned in the list to its size. So the
// place of the next id follows from the count (no block header read on the append path), a list
// holds little more than its ids (its last block is at most a third empty), appending makes no
// heap allocation, and releasing a generation frees a few large chunks. The price: a long list is
// read by following the links from its newest block; readers place each block by the list's
// count so that the ids come out in append order. The memory estimate counts fixed costs by list
// length and is independent of this layout.
// Slots are placed by a seeded mix of the hash, so crafted input cannot pile keys into one
// probe run. Not thread-safe: the postings index guards each table with a lock.
//
// Almost every insertion misses the cache twice, once for the slot and once for the newest id
// block of a longer list, and a generation's tables are large. So a document's keys are added
// as a pipeline (add_all): the slot of a key is fetched well ahead, its place is found and its id
// block fetched a little later, and the append comes last, when both are in the cache. Slot
// arrays and arena chunks that span huge pages come straight from the system (PageBlock):
// zero-filled without a pass over them, with far fewer page faults and TLB misses. Smaller ones
// come from the generation's PagePool, shared by all of its tables and freed with the last.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dovra/platform/page_memory.h"
#include "dovra/postings/page_pool.h"

namespace dovra {

// Bump allocator of id blocks; everything is freed with the arena.
class IdArena {
 public:
  IdArena() = default;
  // Chunks come from `pool`; past `large_from` bytes, they are whole huge pages of their own.
  IdArena(std::shared_ptr<PagePool> pool, size_t large_from)
      : pool_(std::move(pool)), large_from_(large_from) {}
  IdArena(IdArena&& other) noexcept { *this = std::move(other); }
  IdArena& operator=(IdArena&& other) noexcept {
    pool_ = std::move(other.pool_);
    large_chunks_ = std::move(other.large_chunks_);
    cursor_ = std::exchange(other.cursor_, nullptr);
    left_ = std::exchange(other.left_, 0);
    reserved_bytes_ = std::exchange(other.reserved_bytes_, 0);
    large_from_ = other.large_from_;
    return *this;
  }

  uint32_t* allocate(size_t ids) {
    if (ids > left_)
      add_chunk(ids);
    uint32_t* block = cursor_;
    cursor_ += ids;
    left_ -= ids;
    return block;
  }
  uint64_t reserved_bytes() const { return reserved_bytes_; }

 private:
  void add_chunk(size_t ids);

  std::shared_ptr<PagePool> pool_;
  std::vector<platform::PageBlock> large_chunks_;
  uint32_t* cursor_ = nullptr;
  size_t left_ = 0;  // ids free at cursor_
  static constexpr size_t kChunkIds = 16384;
  uint64_t reserved_bytes_ = 0;
  size_t large_from_ = platform::kHugePageBytes;
};

class PostingTable {
 public:
  // Memory-estimate costs of an append, by the list's length before it.
  static constexpr uint32_t kNgramEntryCost = 76;    // a new hash
  static constexpr uint32_t kPostingSpillCost = 32;  // the fifth id: the list leaves its slot
  static constexpr uint32_t kPostingCost = 4;        // every id after the fifth

  static constexpr uint32_t kInlineIds = 2;
  // A block is the link to the block before it (a pointer, null for the first block), then its
  // ids.
  struct Slot {
    uint32_t key;
    uint32_t count;  // 0: the slot is free
    union {
      uint32_t inline_ids[kInlineIds];
      uint32_t* block;  // the newest block, when count > kInlineIds
    };
  };

  PostingTable() = default;
  // Storage for about `expected_keys` keys is allocated at the first add. Slot arrays and id
  // chunks from `large_from` bytes on take whole huge pages (the last one partly unused); below
  // it they come from `pool` (the tables of a generation share one), a pool of the table's own
  // when none is given. A budget that can afford it lowers the default.
  PostingTable(size_t expected_keys, uint64_t seed, size_t large_from = platform::kHugePageBytes,
               std::shared_ptr<PagePool> pool = nullptr)
      : expected_keys_(expected_keys),
        seed_(seed),
        large_from_(large_from),
        pool_(std::move(pool)),
        arena_(pool_, large_from) {}
  PostingTable(PostingTable&& other) noexcept { *this = std::move(other); }
  PostingTable& operator=(PostingTable&& other) noexcept {
    slots_ = std::exchange(other.slots_, nullptr);
    pool_ = std::move(other.pool_);
    large_slots_ = std::move(other.large_slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    grow_at_ = std::exchange(other.grow_at_, 0);
    expected_keys_ = other.expected_keys_;
    seed_ = other.seed_;
    large_from_ = other.large_from_;
    arena_ = std::move(other.arena_);
    return *this;
  }

  // Appends `id` to the list of `key`; returns the estimate cost of the append.
  uint32_t add(uint32_t key, uint32_t id) {
    if (size_ >= grow_at_)
      grow();
    return add_from(home(key), key, id);
  }
  // Appends `id` to the lists of all `keys`, which are distinct; returns the summed cost.
  uint64_t add_all(std::span<const uint32_t> keys, uint32_t id);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The slot array, free slots included (count 0).
  std::span<const Slot> slots() const { return {slots_, capacity_}; }
  // Starts loading the newest id block of `slot` into the cache.
  static void prefetch_ids(const Slot& slot) {
    if (slot.count > kInlineIds)
      __builtin_prefetch(slot.block);
  }
  // Appends the ids of `slot` to `out` in the order they were added.
  static void append_ids(const Slot& slot, std::vector<uint32_t>& out);
  uint64_t reserved_bytes() const { return capacity_ * sizeof(Slot) + arena_.reserved_bytes(); }

 private:
  static constexpr uint32_t kMinBlockIds = 8;
  static constexpr uint32_t kMaxBlockIds = 256;
  static constexpr uint32_t kHeaderWords = 2;  // the link

  // The size of the block that holds list position `position` (at least kInlineIds); blocks
  // start at multiples of their size.
  static uint32_t block_ids(uint32_t position) {
    if (position < 2 * kMinBlockIds)
      return kMinBlockIds;
    return std::min(std::bit_floor(position) / 2, kMaxBlockIds);
  }

  size_t home(uint32_t key) const {
    uint64_t x = (key ^ seed_) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(((x >> 32) * capacity_) >> 32);
  }
  // The slot that holds `key`, or the free slot where it goes, probing from `i`.
  size_t find(size_t i, uint32_t key) const {
    while (slots_[i].count != 0 && slots_[i].key != key) {
      if (++i == capacity_)
        i = 0;
    }
    return i;
  }
  // Adds `id` to the list of `key`, probing from slot `i` on.
  uint32_t add_from(size_t i, uint32_t key, uint32_t id) {
    i = find(i, key);
    Slot& slot = slots_[i];
    if (slot.count != 0)
      return append(slot, id);
    slot.key = key;
    slot.count = 1;
    slot.inline_ids[0] = id;
    ++size_;
    return kNgramEntryCost;
  }
  uint32_t append(Slot& slot, uint32_t id);
  void grow();

  Slot* slots_ = nullptr;  // in pool_ or large_slots_
  platform::PageBlock large_slots_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t grow_at_ = 0;  // size at which the next add grows the table
  size_t expected_keys_ = 0;
  uint64_t seed_ = 0;
  size_t large_from_ = platform::kHugePageBytes;
  std::shared_ptr<PagePool> pool_;  // null until needed when none was given; null when moved from
  IdArena arena_;
};

}  // namespace dovra
