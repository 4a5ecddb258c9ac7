// The in-memory map of one postings generation: n-gram hash -> document ids, as an
// open-addressing table with linear probing. A slot keeps up to four ids inline; longer lists
// live in blocks of a per-table arena (capacities 8, 16, 32, ...), so filling the table makes no
// heap allocation per list and releasing a generation frees a few large chunks. Slots are placed
// by a seeded mix of the hash, so crafted input cannot pile keys into one probe run. Not
// thread-safe: the postings index guards each table with a lock.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dovra {

// Bump allocator of id blocks whose capacity is a power of two (at least 8); blocks given back
// are reused for lists of the same capacity. Everything is freed with the arena.
class IdArena {
 public:
  IdArena() = default;
  IdArena(IdArena&&) noexcept = default;
  IdArena& operator=(IdArena&&) noexcept = default;

  uint32_t* allocate(unsigned capacity_log2);
  void release(uint32_t* block, unsigned capacity_log2);
  uint64_t reserved_bytes() const { return reserved_bytes_; }

 private:
  std::vector<std::unique_ptr<uint32_t[]>> chunks_;
  uint32_t* cursor_ = nullptr;
  size_t left_ = 0;  // ids free at cursor_
  size_t next_chunk_ids_ = kFirstChunkIds;
  std::array<uint32_t*, 33> free_{};  // by capacity_log2; a free block holds the next pointer
  uint64_t reserved_bytes_ = 0;

  static constexpr size_t kFirstChunkIds = 8192;
  static constexpr size_t kMaxChunkIds = 262144;
};

class PostingTable {
 public:
  // Memory-estimate costs of an append, by the list's length before it.
  static constexpr uint32_t kNgramEntryCost = 76;    // a new hash
  static constexpr uint32_t kPostingSpillCost = 32;  // the fifth id: the list leaves its slot
  static constexpr uint32_t kPostingCost = 4;        // every id after the fifth

  struct Slot {
    uint32_t key;
    uint32_t count;  // 0: the slot is free
    union {
      uint32_t inline_ids[4];
      uint32_t* block;  // when count > 4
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

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The slot array, free slots included (count 0).
  std::span<Slot> slots() { return {slots_.get(), capacity_}; }
  std::span<const Slot> slots() const { return {slots_.get(), capacity_}; }
  static std::span<uint32_t> ids(Slot& slot) {
    return {slot.count > 4 ? slot.block : slot.inline_ids, slot.count};
  }
  static std::span<const uint32_t> ids(const Slot& slot) {
    return {slot.count > 4 ? slot.block : slot.inline_ids, slot.count};
  }
  // Keys the table was last sized for: a hint for the next generation.
  size_t expected_keys() const { return expected_keys_; }
  uint64_t seed() const { return seed_; }
  uint64_t reserved_bytes() const { return capacity_ * sizeof(Slot) + arena_.reserved_bytes(); }

 private:
  static constexpr unsigned kFirstBlockLog2 = 3;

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
