// Sorting by a 32-bit key: n-gram hashes as they are, and packed (key << 32 | payload) items, the
// shape in which the spill and the merge order n-gram hashes.
#pragma once

#include <algorithm>
#include <array>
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

// LSD radix sort of `items` by the unsigned 32-bit key at bit `kShift` of each item; `scratch` is
// reused. A byte that is equal in every item costs no pass, so items of one shard (whose keys
// share their top bits) take three passes or fewer. Items with equal keys keep their order.
template <typename T, unsigned kShift>
void radix_sort_by_key(std::vector<T>& items, std::vector<T>& scratch) {
  static_assert(kShift + 32 <= 8 * sizeof(T));
  const size_t n = items.size();
  if (n < 256) {
    std::stable_sort(items.begin(), items.end(), [](T a, T b) {
      return static_cast<uint32_t>(a >> kShift) < static_cast<uint32_t>(b >> kShift);
    });
    return;
  }
  std::array<std::array<size_t, 256>, 4> counts{};
  for (const T item : items) {
    for (unsigned b = 0; b < 4; ++b)
      ++counts[b][(item >> (kShift + 8 * b)) & 0xFF];
  }
  scratch.resize(n);
  T* src = items.data();
  T* dst = scratch.data();
  for (unsigned b = 0; b < 4; ++b) {
    auto& count = counts[b];
    const unsigned shift = kShift + 8 * b;
    if (count[(src[0] >> shift) & 0xFF] == n)
      continue;
    size_t offset = 0;
    for (size_t& c : count)
      offset += std::exchange(c, offset);
    for (size_t i = 0; i < n; ++i)
      dst[count[(src[i] >> shift) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items.data())
    std::copy(src, src + n, items.data());
}

// Packed items by their key; items with equal keys keep their order.
inline void sort_by_key(std::vector<uint64_t>& items, std::vector<uint64_t>& scratch) {
  radix_sort_by_key<uint64_t, 32>(items, scratch);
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
