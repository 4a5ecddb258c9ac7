// Sorting of packed (key << 32 | payload) items by their key, the shape in which the spill and
// the merge order n-gram hashes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dovra {

inline constexpr uint64_t pack_key(uint32_t key, uint32_t payload) {
  return (uint64_t{key} << 32) | payload;
}
inline constexpr uint32_t packed_key(uint64_t item) {
  return static_cast<uint32_t>(item >> 32);
}
inline constexpr uint32_t packed_payload(uint64_t item) {
  return static_cast<uint32_t>(item);
}

// LSD radix sort of packed items by key; `scratch` is reused. Only the key bits that differ
// between items are sorted on, in as few passes of at most 11 bits as they need: items of one
// shard or part share their top bits, so their keys take two passes, where whole bytes would
// take three or four. Items with equal keys keep their order.
inline void sort_by_key(std::vector<uint64_t>& items, std::vector<uint64_t>& scratch) {
  const size_t n = items.size();
  if (n < 256) {
    std::stable_sort(items.begin(), items.end(),
                     [](uint64_t a, uint64_t b) { return packed_key(a) < packed_key(b); });
    return;
  }
  const uint32_t first = packed_key(items[0]);
  uint32_t differ = 0;
  for (const uint64_t item : items)
    differ |= packed_key(item) ^ first;
  if (differ == 0)
    return;
  constexpr unsigned kMaxDigitBits = 11;
  constexpr unsigned kMaxPasses = (32 + kMaxDigitBits - 1) / kMaxDigitBits;
  const auto low = static_cast<unsigned>(std::countr_zero(differ));
  const unsigned width = 32 - static_cast<unsigned>(std::countl_zero(differ)) - low;
  const unsigned passes = (width + kMaxDigitBits - 1) / kMaxDigitBits;
  const unsigned digit_bits = (width + passes - 1) / passes;
  const uint32_t mask = (uint32_t{1} << digit_bits) - 1;
  std::array<std::array<size_t, size_t{1} << kMaxDigitBits>, kMaxPasses> counts;
  for (unsigned p = 0; p < passes; ++p)
    std::fill_n(counts[p].begin(), mask + 1, 0);
  for (const uint64_t item : items) {
    const uint32_t k = packed_key(item) >> low;
    for (unsigned p = 0; p < passes; ++p)
      ++counts[p][(k >> (p * digit_bits)) & mask];
  }
  if (scratch.size() < n)
    scratch.resize(n);
  uint64_t* src = items.data();
  uint64_t* dst = scratch.data();
  for (unsigned p = 0; p < passes; ++p) {
    auto& count = counts[p];
    size_t offset = 0;
    for (size_t d = 0; d <= mask; ++d)
      offset += std::exchange(count[d], offset);
    const unsigned shift = low + p * digit_bits;
    for (size_t i = 0; i < n; ++i)
      dst[count[(packed_key(src[i]) >> shift) & mask]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items.data())
    std::copy(src, src + n, items.data());
}

// Sorts an id list ascending. Lists come out of the map in insertion order, which concurrent
// insertion disturbs only a little, so an insertion sort is linear for them; a list that needs
// more moves than a few per id gives way to a full sort, so none costs quadratic time.
inline void sort_ids(uint32_t* begin, uint32_t* end) {
  size_t budget = 16 + 4 * static_cast<size_t>(end - begin);
  for (uint32_t* i = begin + (begin != end); i < end; ++i) {
    const uint32_t v = *i;
    if (*(i - 1) <= v)
      continue;
    uint32_t* j = i;
    for (; j > begin && *(j - 1) > v; --j)
      *j = *(j - 1);
    *j = v;
    const auto moved = static_cast<size_t>(i - j);
    if (moved > budget) {
      std::sort(begin, end);
      return;
    }
    budget -= moved;
  }
}

}  // namespace dovra
