// The in-memory map of one postings generation: n-gram hash -> document ids, as an
// open-addressing table with linear probing. A slot keeps up to four ids inline; a longer list
// becomes a chain of blocks bump-allocated from a per-table arena, each block half as large as
// the list before it (8 to 256 ids) and linked to the block before it. Blocks are never moved or
// freed while the table lives, so a list holds little more than its ids (its last block is at
// most a third empty), appending makes no heap allocation, and releasing a generation frees a
// few large chunks. The price: a long list is read block by block, newest block first, so its
// ids come out in append order only within each block; readers sort them anyway.
// Slots are placed by a seeded mix of the hash, so crafted input cannot pile keys into one
// probe run. Not thread-safe: the postings index guards each table with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dovra {

// Bump allocator of id blocks; everything is freed with the arena.
class IdArena {
 public:
  IdArena() = default;
  IdArena(IdArena&&) noexcept = default;
  IdArena& operator=(IdArena&&) noexcept = default;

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

  std::vector<std::unique_ptr<uint32_t[]>> chunks_;
  uint32_t* cursor_ = nullptr;
  size_t left_ = 0;  // ids free at cursor_
  static constexpr size_t kChunkIds = 16384;
  uint64_t reserved_bytes_ = 0;
};

class PostingTable {
 public:
  // Memory-estimate costs of an append, by the list's length before it.
  static constexpr uint32_t kNgramEntryCost = 76;    // a new hash
  static constexpr uint32_t kPostingSpillCost = 32;  // the fifth id: the list leaves its slot
  static constexpr uint32_t kPostingCost = 4;        // every id after the fifth

  // A block is the link to the block before it (a pointer, null for the first block), its
  // capacity, then its ids.
  struct LastBlock {
    uint32_t* block;
    uint32_t used;
    uint32_t capacity;
  };
  struct Slot {
    uint32_t key;
    uint32_t count;  // 0: the slot is free
    union {
      uint32_t inline_ids[4];
      LastBlock last;  // when count > 4
    };
  };

  PostingTable() = default;
  // Storage for about `expected_keys` keys is allocated at the first add.
  PostingTable(size_t expected_keys, uint64_t seed) : expected_keys_(expected_keys), seed_(seed) {}
  PostingTable(PostingTable&&) noexcept = default;
  PostingTable& operator=(PostingTable&&) noexcept = default;

  // Appends `id` to the list of `key`; returns the estimate cost of the append.
  uint32_t add(uint32_t key, uint32_t id) {
    if (size_ >= grow_at_)
      grow();
    size_t i = home(key);
    for (;;) {
      Slot& slot = slots_[i];
      if (slot.count == 0) {
        slot.key = key;
        slot.count = 1;
        slot.inline_ids[0] = id;
        ++size_;
        return kNgramEntryCost;
      }
      if (slot.key == key)
        return append(slot, id);
      if (++i == capacity_)
        i = 0;
    }
  }

  // Starts loading the home slot of `key` into the cache.
  void prefetch(uint32_t key) const {
    if (capacity_ != 0)
      __builtin_prefetch(&slots_[home(key)]);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The slot array, free slots included (count 0).
  std::span<const Slot> slots() const { return {slots_.get(), capacity_}; }
  // Starts loading the newest id block of `slot` into the cache.
  static void prefetch_ids(const Slot& slot) {
    if (slot.count > 4)
      __builtin_prefetch(slot.last.block);
  }
  // Appends the ids of `slot` to `out`, block by block from the newest.
  static void append_ids(const Slot& slot, std::vector<uint32_t>& out);
  uint64_t reserved_bytes() const { return capacity_ * sizeof(Slot) + arena_.reserved_bytes(); }

 private:
  static constexpr uint32_t kMinBlockIds = 8;
  static constexpr uint32_t kMaxBlockIds = 256;
  static constexpr uint32_t kHeaderWords = 3;  // the link (two words) and the capacity

  size_t home(uint32_t key) const {
    uint64_t x = (key ^ seed_) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(((x >> 32) * capacity_) >> 32);
  }
  uint32_t append(Slot& slot, uint32_t id);
  void grow();

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t grow_at_ = 0;  // size at which the next add grows the table
  size_t expected_keys_ = 0;
  uint64_t seed_ = 0;
  IdArena arena_;
};

}  // namespace dovra
