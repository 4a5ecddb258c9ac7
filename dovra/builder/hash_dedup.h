// Drops the repeated n-gram hashes of one document while they are collected. A document gives
// about five hashes for every distinct one (every n-gram of every line, repeats kept), so the
// per-file step filters each run of lines as soon as it is hashed: the document's hash list
// never holds more than its distinct hashes and one run, and stays in cache.
//
// The set. An open-addressing set of 16-byte buckets of four hashes, sized from an estimate of
// the document's distinct count and doubled (rehashed from the kept hashes) when half full, so it
// stays small enough for the cache and cheap to clear for the next document. Hash 0 marks a free
// lane and is tracked apart.
//
// Lookups. A hash's home bucket is read and compared whole (SSE2), and written back whole with
// the hash put in its first free lane when it is new: no branch on whether the hash is new, and
// the store's address is known before the load returns, so lookups overlap. A full bucket sends
// the search on to the next one (rare at half load).
//
// Memory. The set of a rare large document takes whole huge pages of its own (PageBlock), given
// back after it: they come zero-filled, with one page fault where the general heap would take
// one per 4 KiB, for every large document again.
//
// Grouping. The kept hashes are grouped by their top bits (the shards of the postings index) in
// two passes: one counts them per group, one scatters them into place in the caller's vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/page_memory.h"

namespace dovra::builder {

class HashDedup {
 public:
  static constexpr unsigned kLanes = 4;
  struct alignas(16) Bucket {
    uint32_t lanes[kLanes];  // filled in order, 0: free
  };

  // Forgets the previous document; the next one is expected to hold about `expected` distinct
  // hashes, which are grouped by their top `group_bits` bits (at most 8; 0: one group).
  void start(size_t expected, unsigned group_bits);
  // Keeps, in `hashes`, the hashes of [from, end) that this document has not had before (the
  // first of each, in their order) behind the first `from`, which are the ones kept so far.
  // Returns how many are kept now; what follows them is left over.
  size_t keep_new(uint32_t* hashes, size_t from, size_t end);
  // Puts the kept hashes `kept[0, count)` into `out` (resized to `count`) by group, groups
  // ascending, in their order within a group.
  void group(const uint32_t* kept, size_t count, std::vector<uint32_t>& out) const;
  // Gives back the memory of a set that a large document made grow.
  void trim();

 private:
  // Makes buckets_ point at `count` free buckets.
  void clear_buckets(size_t count);
  void grow(const uint32_t* kept, size_t count);

  Bucket* buckets_ = nullptr;  // in small_ or large_
  std::vector<Bucket> small_;  // kept from document to document
  platform::PageBlock large_;  // a large document's
  size_t mask_ = 0;            // buckets - 1
  size_t size_ = 0;            // hashes kept, 0 included
  size_t grow_at_ = 0;         // size at which the set doubles
  bool has_zero_ = false;
  unsigned shift_ = 32;  // 32 - group_bits, applied to a 64-bit value: 0 bits give group 0
  unsigned groups_ = 1;
};

}  // namespace dovra::builder
