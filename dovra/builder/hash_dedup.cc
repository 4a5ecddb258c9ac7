#include "dovra/builder/hash_dedup.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/fatal.h"

namespace dovra::builder {

namespace {

using Bucket = HashDedup::Bucket;
constexpr unsigned kLanes = HashDedup::kLanes;

constexpr size_t kMinBuckets = 16;
// A set that grew past this (a rare large document) is not kept for the next documents.
constexpr size_t kKeptBuckets = (size_t{1} << 18) / kLanes;

// One bucket's lanes compared with a hash: bit i of `found` is set if lane i holds it, of
// `free` if lane i is free. Lanes fill in order and never empty, so a lane that holds the hash
// comes before the free ones: the lowest bit of both is where the hash is or goes.
struct Probe {
#if defined(__SSE2__)
  __m128i lanes;
#endif
  unsigned found;
  unsigned free;
};

inline Probe probe(const Bucket& bucket, uint32_t hash) {
#if defined(__SSE2__)
  const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket.lanes));
  const auto mask = [](__m128i lanes_equal) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(lanes_equal)));
  };
  return {lanes, mask(_mm_cmpeq_epi32(lanes, _mm_set1_epi32(static_cast<int>(hash)))),
          mask(_mm_cmpeq_epi32(lanes, _mm_setzero_si128()))};
#else
  Probe result{0, 0};
  for (unsigned i = 0; i < kLanes; ++i) {
    result.found |= static_cast<unsigned>(bucket.lanes[i] == hash) << i;
    result.free |= static_cast<unsigned>(bucket.lanes[i] == 0) << i;
  }
  return result;
#endif
}

// Writes `hash` into `lane` (free, or holding it already). The whole bucket is stored: its
// address does not wait for the load, unlike a store to the lane alone.
inline void put(Bucket& bucket, const Probe& probed, unsigned lane, uint32_t hash) {
#if defined(__SSE2__)
  const __m128i at =
      _mm_cmpeq_epi32(_mm_set1_epi32(static_cast<int>(lane)), _mm_setr_epi32(0, 1, 2, 3));
  const __m128i lanes =
      _mm_or_si128(probed.lanes, _mm_and_si128(at, _mm_set1_epi32(static_cast<int>(hash))));
  _mm_store_si128(reinterpret_cast<__m128i*>(bucket.lanes), lanes);
#else
  (void)probed;
  bucket.lanes[lane] = hash;
#endif
}

// Searches the buckets from `first` on, wrapping around, for the hash or a free lane. Returns 1
// if the hash was new (and is now in the set).
[[gnu::noinline]] size_t insert_from(Bucket* buckets, size_t mask, size_t first, uint32_t hash) {
  for (size_t b = first;; b = (b + 1) & mask) {
    const Probe probed = probe(buckets[b], hash);
    if ((probed.found | probed.free) != 0) {
      put(buckets[b], probed, static_cast<unsigned>(std::countr_zero(probed.found | probed.free)),
          hash);
      return probed.found == 0 ? 1 : 0;
    }
  }
}

// keep_new for hashes [i, end), which the set takes without growing.
size_t filter(Bucket* buckets, size_t mask, uint32_t* data, size_t i, size_t end, size_t kept,
              bool& has_zero) {
  for (; i < end; ++i) {
    const uint32_t h = data[i];
    if (h == 0) [[unlikely]] {
      if (!has_zero) {
        has_zero = true;
        data[kept++] = 0;
      }
      continue;
    }
    const size_t home = h & mask;  // CRC-32C values: the low bits are well mixed
    const Probe probed = probe(buckets[home], h);
    const unsigned stop = probed.found | probed.free;
    size_t fresh;
    if (stop == 0) [[unlikely]] {
      fresh = insert_from(buckets, mask, (home + 1) & mask, h);
    } else {
      // Whether the hash is new is a coin toss for the branch predictor: no branch on it. A
      // repeat is written over itself, and into the kept hashes where the next one goes.
      fresh = probed.found == 0 ? 1 : 0;
      put(buckets[home], probed, static_cast<unsigned>(__builtin_ctz(stop)), h);
    }
    data[kept] = h;
    kept += fresh;
  }
  return kept;
}

}  // namespace

void HashDedup::start(size_t expected, unsigned group_bits) {
  common::check(group_bits <= 8, "too many hash groups");
  shift_ = 32 - group_bits;
  groups_ = 1u << group_bits;
  // At most half full: few full buckets, also for the misses that add a hash.
  const size_t buckets = std::bit_ceil(std::max(2 * expected / kLanes, kMinBuckets));
  clear_buckets(buckets);
  mask_ = buckets - 1;
  size_ = 0;
  grow_at_ = buckets * kLanes / 2;
  has_zero_ = false;
}

void HashDedup::clear_buckets(size_t count) {
  if (count <= kKeptBuckets) {
    large_ = platform::PageBlock();
    small_.assign(count, Bucket{});  // reuses the capacity
    buckets_ = small_.data();
    return;
  }
  large_ = platform::PageBlock();  // first: the old set goes before the new one is mapped
  auto block = platform::PageBlock::allocate(count * sizeof(Bucket));
  common::check(block.has_value(), "out of memory for a document's hash set");
  large_ = std::move(*block);  // zero-filled: every lane free
  buckets_ = static_cast<Bucket*>(large_.data());
}

void HashDedup::grow(const uint32_t* kept, size_t count) {
  // The set is rebuilt from the kept hashes: the old buckets are not needed.
  const size_t buckets = 2 * (mask_ + 1);
  clear_buckets(buckets);
  mask_ = buckets - 1;
  grow_at_ = buckets * kLanes / 2;
  for (size_t i = 0; i < count; ++i) {
    if (kept[i] != 0)
      insert_from(buckets_, mask_, kept[i] & mask_, kept[i]);
  }
}

size_t HashDedup::keep_new(uint32_t* hashes, size_t from, size_t end) {
  size_t kept = from;
  for (size_t i = from; i < end;) {
    // Each hash adds at most one: no check for growth in between.
    const size_t stop = std::min(end, i + (grow_at_ - size_));
    const size_t before = kept;
    kept = filter(buckets_, mask_, hashes, i, stop, kept, has_zero_);
    size_ += kept - before;
    i = stop;
    if (size_ >= grow_at_)
      grow(hashes, kept);
  }
  return kept;
}

void HashDedup::group(const uint32_t* kept, size_t count, std::vector<uint32_t>& out) const {
  if (groups_ == 1 || count < 2) {
    out.assign(kept, kept + count);
    return;
  }
  uint32_t offsets[256] = {};
  for (size_t i = 0; i < count; ++i)
    ++offsets[uint64_t{kept[i]} >> shift_];
  uint32_t offset = 0;
  for (size_t g = 0; g < groups_; ++g) {
    const uint32_t in_group = offsets[g];
    offsets[g] = offset;
    offset += in_group;
  }
  out.resize(count);
  uint32_t* const dst = out.data();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t h = kept[i];
    dst[offsets[uint64_t{h} >> shift_]++] = h;
  }
}

void HashDedup::trim() {
  if (large_.data() != nullptr) {
    large_ = platform::PageBlock();
    buckets_ = nullptr;
    mask_ = 0;
    size_ = 0;
    grow_at_ = 0;
  }
}

}  // namespace dovra::builder
