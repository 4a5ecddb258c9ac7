// A cheap first filter of a document's n-gram hashes, in front of the exact set that drops its
// repeats: remembers the last hash seen in each of a few thousand slots (a direct-mapped table
// that stays in the first cache level) and drops a hash that its slot holds already. Such a hash
// came earlier in the same document, so the exact set would drop it too: what passes still holds
// the first occurrence of every hash, in order. Text repeats its most common n-grams
// (indentation, keywords, operators) all the time, and most of those repeats stop here instead
// of costing a lookup in the larger set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dovra::ngrams {

class RecentHashes {
 public:
  static constexpr size_t kMaxSlots = 4096;

  // Forgets the previous document (and must come before the first); `expected` distinct hashes
  // size the table (up to kMaxSlots), so that a small document does not pay for clearing a large
  // one.
  void start(size_t expected);
  // Drops from hashes[from, end) those that the table holds, keeping the others in order from
  // `from` on; returns where they end. Every hash passed goes into its slot.
  size_t drop_recent(uint32_t* hashes, size_t from, size_t end);

  // The table, for kernels that filter as they hash: slot h & mask() holds the last hash h put
  // there. A free slot holds a value that does not map to it, so no hash matches it (0 is a hash
  // like any other).
  uint32_t* slots() { return slots_.data(); }
  uint32_t mask() const { return mask_; }
  // Puts `hash` into its slot of such a table; true when the slot did not hold it already. No
  // branch on the answer: callers write the hash where the next one goes either way.
  static bool replace(uint32_t* slots, uint32_t mask, uint32_t hash) {
    uint32_t& slot = slots[hash & mask];
    const bool fresh = slot != hash;
    slot = hash;
    return fresh;
  }

 private:
  alignas(64) std::array<uint32_t, kMaxSlots> slots_{};
  uint32_t mask_ = 0;
};

}  // namespace dovra::ngrams
