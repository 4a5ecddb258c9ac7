#include "dovra/builder/hash_dedup.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/fatal.h"

namespace dovra {

namespace {

constexpr size_t kMinSlots = 64;
// A set that grew past this (a rare large document) is not kept for the next documents.
constexpr size_t kKeptSlots = size_t{1} << 18;

}  // namespace

void HashDedup::start(size_t expected, unsigned group_bits) {
  common::check(group_bits <= 8, "too many hash groups");
  shift_ = 32 - group_bits;
  groups_ = 1u << group_bits;
  // At most half full: short probe runs, also for the misses that add a hash.
  const size_t size = std::bit_ceil(std::max(2 * expected, kMinSlots));
  slots_.assign(size, 0);  // reuses the capacity
  mask_ = size - 1;
  size_ = 0;
  grow_at_ = size / 2;
  has_zero_ = false;
  std::fill(counts_, counts_ + groups_, 0);
}

void HashDedup::place(uint32_t hash) {
  // The hashes are CRC-32C values: their low bits are already well mixed.
  size_t slot = hash & mask_;
  while (slots_[slot] != 0)
    slot = (slot + 1) & mask_;
  slots_[slot] = hash;
}

void HashDedup::grow(const uint32_t* kept, size_t count) {
  const size_t size = 2 * slots_.size();
  slots_.assign(size, 0);
  mask_ = size - 1;
  grow_at_ = size / 2;
  for (size_t i = 0; i < count; ++i) {
    if (kept[i] != 0)
      place(kept[i]);
  }
}

size_t HashDedup::keep_new(std::vector<uint32_t>& hashes, size_t from) {
  uint32_t* const data = hashes.data();
  const size_t n = hashes.size();
  // Members in locals: the stores into the hashes could alias them otherwise.
  uint32_t* slots = slots_.data();
  size_t mask = mask_;
  size_t size = size_;
  const unsigned shift = shift_;
  size_t kept = from;
  for (size_t i = from; i < n; ++i) {
    const uint32_t h = data[i];
    if (h == 0) [[unlikely]] {
      if (!has_zero_) {
        has_zero_ = true;
        data[kept++] = 0;
        ++counts_[0];
      }
      continue;
    }
    size_t slot = h & mask;
    uint32_t s;
    while ((s = slots[slot]) != 0 && s != h)
      slot = (slot + 1) & mask;
    // Whether the hash is new is a coin toss for the branch predictor: no branch on it. The
    // probe ended on the hash or on the free slot it takes, so the stores are harmless for a
    // repeat, which the next hash overwrites.
    const size_t fresh = s == 0 ? 1 : 0;
    slots[slot] = h;
    data[kept] = h;
    kept += fresh;
    counts_[uint64_t{h} >> shift] += static_cast<uint32_t>(fresh);
    size += fresh;
    if (size >= grow_at_) [[unlikely]] {
      size_ = size;
      grow(data, kept);
      slots = slots_.data();
      mask = mask_;
    }
  }
  size_ = size;
  hashes.resize(kept);
  return kept;
}

void HashDedup::group(std::vector<uint32_t>& hashes, std::vector<uint32_t>& scratch) const {
  const size_t n = hashes.size();
  if (groups_ == 1 || n < 2)
    return;
  uint32_t offsets[256];
  uint32_t offset = 0;
  for (size_t g = 0; g < groups_; ++g) {
    offsets[g] = offset;
    offset += counts_[g];
  }
  common::check(offset == n, "hash group counts out of step");
  if (scratch.size() < n)
    scratch.resize(std::max(n, 2 * scratch.size()));
  uint32_t* const dst = scratch.data();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t h = hashes[i];
    dst[offsets[uint64_t{h} >> shift_]++] = h;
  }
  std::memcpy(hashes.data(), dst, n * sizeof(uint32_t));
}

void HashDedup::trim() {
  if (slots_.size() > kKeptSlots)
    std::vector<uint32_t>().swap(slots_);
}

}  // namespace dovra
