// Sorting of packed (key << 32 | payload) items by their key, the shape in which the spill and
// the merge order n-gram hashes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace dovra::postings {

inline constexpr uint64_t pack_key(uint32_t key, uint32_t payload) {
  return (uint64_t{key} << 32) | payload;
}
inline constexpr uint32_t packed_key(uint64_t item) {
  return static_cast<uint32_t>(item >> 32);
}
inline constexpr uint32_t packed_payload(uint64_t item) {
  return static_cast<uint32_t>(item);
}

namespace radix_detail {

// LSD radix sort of the `n` packed items at `from` by key into `out`, with `scratch` (room for
// `n` items) as the other buffer; `from` may be `out` but not `scratch`. Only the key bits that
// differ between items are sorted on, in as few passes of at most 11 bits as they need: items of
// one shard or part share their top bits, so their keys take two passes, where whole bytes would
// take three or four. Items with equal keys keep their order.
inline void sort_into(const uint64_t* from, size_t n, uint64_t* out, uint64_t* scratch) {
  const auto by_key = [](uint64_t a, uint64_t b) { return packed_key(a) < packed_key(b); };
  uint32_t differ = 0;
  for (size_t i = 0; i < n; ++i)
    differ |= packed_key(from[i]) ^ packed_key(from[0]);
  if (n < 256 || differ == 0) {
    if (from != out)
      std::copy(from, from + n, out);
    if (differ != 0)
      std::stable_sort(out, out + n, by_key);
    return;
  }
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
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = packed_key(from[i]) >> low;
    for (unsigned p = 0; p < passes; ++p)
      ++counts[p][(k >> (p * digit_bits)) & mask];
  }
  // The passes alternate between the buffers and end in `out`: with an odd count the first one
  // writes to `out`, so items already there move to `scratch` first.
  const uint64_t* src = from;
  if (passes % 2 == 1 && from == out) {
    std::copy(from, from + n, scratch);
    src = scratch;
  }
  uint64_t* dst = passes % 2 == 1 ? out : scratch;
  for (unsigned p = 0; p < passes; ++p) {
    auto& count = counts[p];
    size_t offset = 0;
    for (size_t d = 0; d <= mask; ++d)
      offset += std::exchange(count[d], offset);
    const unsigned shift = low + p * digit_bits;
    for (size_t i = 0; i < n; ++i)
      dst[count[(packed_key(src[i]) >> shift) & mask]++] = src[i];
    src = dst;
    dst = dst == out ? scratch : out;
  }
}

}  // namespace radix_detail

// Sorts packed items by key (radix_detail::sort_into); `scratch` is reused.
inline void sort_by_key(std::vector<uint64_t>& items, std::vector<uint64_t>& scratch) {
  if (scratch.size() < items.size())
    scratch.resize(items.size());
  radix_detail::sort_into(items.data(), items.size(), items.data(), scratch.data());
}

// Sorts the packed items of `from` by key into `out`, without copying them there first.
inline void sort_by_key_from(std::span<const uint64_t> from, std::vector<uint64_t>& out,
                             std::vector<uint64_t>& scratch) {
  out.resize(from.size());
  if (scratch.size() < from.size())
    scratch.resize(from.size());
  radix_detail::sort_into(from.data(), from.size(), out.data(), scratch.data());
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

}  // namespace dovra::postings
