/*
 * Sizes and resets the direct-mapped table for a document, then compacts hash arrays in place
 * against it.
 */
#include "dovra/ngrams/recent_hashes.h"

#include <algorithm>
#include <bit>

namespace dovra::ngrams {

namespace {

constexpr size_t kMinSlots = 256;

}  // namespace

void RecentHashes::start(size_t expected) {
  // A power of two, so that mask_ selects a slot: 300 expected hashes give 512.
  const size_t slots = std::min(std::bit_ceil(std::max(expected, kMinSlots)), kMaxSlots);
  mask_ = static_cast<uint32_t>(slots - 1);
  // 1 maps to slot 1 only, 0 to slot 0 only.
  std::fill_n(slots_.begin(), slots, 1u);
  slots_[1] = 0;
}

size_t RecentHashes::drop_recent(uint32_t* hashes, size_t from, size_t end) {
  uint32_t* const slots = slots_.data();
  size_t kept = from;
  for (size_t i = from; i < end; ++i) {
    const uint32_t h = hashes[i];
    // kept never exceeds i, so no unread hash is overwritten.
    hashes[kept] = h;
    kept += replace(slots, mask_, h) ? 1 : 0;
  }
  return kept;
}

}  // namespace dovra::ngrams
