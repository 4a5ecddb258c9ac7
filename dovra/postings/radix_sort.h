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

// The last pass of a sort puts each item into one of these: one array of packed items, or the
// keys and the payloads in two arrays apart.
struct PackedSink {
  uint64_t* items;
  void put(size_t i, uint64_t item) const { items[i] = item; }
};
struct ApartSink {
  uint32_t* keys;
  uint32_t* payloads;
  void put(size_t i, uint64_t item) const {
    keys[i] = packed_key(item);
    payloads[i] = packed_payload(item);
  }
};

// How the keys of a sort are cut into digits. Only the key bits that differ between items are
// sorted on, in as few passes of at most 11 bits as they need: items of one shard or part share
// their top bits, so their keys take two passes, where whole bytes would take three or four.
struct Digits {
  static constexpr unsigned kMaxBits = 11;
  static constexpr unsigned kMaxPasses = (32 + kMaxBits - 1) / kMaxBits;
  unsigned low = 0;     // the lowest bit sorted on
  unsigned bits = 0;    // per pass
  unsigned passes = 0;  // 0: a comparison sort is quicker, or every key is equal
  bool equal = false;   // every key is equal

  static Digits of(const uint64_t* items, size_t n) {
    uint32_t differ = 0;
    for (size_t i = 0; i < n; ++i)
      differ |= packed_key(items[i]) ^ packed_key(items[0]);
    Digits digits;
    digits.equal = differ == 0;
    if (n < 256 || differ == 0)
      return digits;
    digits.low = static_cast<unsigned>(std::countr_zero(differ));
    const unsigned width = 32 - static_cast<unsigned>(std::countl_zero(differ)) - digits.low;
    digits.passes = (width + kMaxBits - 1) / kMaxBits;
    digits.bits = (width + digits.passes - 1) / digits.passes;
    return digits;
  }
};

// Stable LSD radix sort of the `n` packed items at `from` by key into `sink`, by `digits`
// (passes > 0). The passes between alternate from `first` to `second` (room for `n` items each):
// `first` may not be `from`, and the sink may not be where the last pass reads.
template <typename Sink>
void radix_passes(const uint64_t* from, size_t n, const Digits& digits, Sink sink, uint64_t* first,
                  uint64_t* second) {
  const uint32_t mask = (uint32_t{1} << digits.bits) - 1;
  std::array<std::array<size_t, size_t{1} << Digits::kMaxBits>, Digits::kMaxPasses> counts;
  for (unsigned p = 0; p < digits.passes; ++p)
    std::fill_n(counts[p].begin(), mask + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = packed_key(from[i]) >> digits.low;
    for (unsigned p = 0; p < digits.passes; ++p)
      ++counts[p][(k >> (p * digits.bits)) & mask];
  }
  const uint64_t* src = from;
  uint64_t* dst = first;
  for (unsigned p = 0; p < digits.passes; ++p) {
    auto& count = counts[p];
    size_t offset = 0;
    for (size_t d = 0; d <= mask; ++d)
      offset += std::exchange(count[d], offset);
    const unsigned shift = digits.low + p * digits.bits;
    if (p + 1 == digits.passes) {
      for (size_t i = 0; i < n; ++i)
        sink.put(count[(packed_key(src[i]) >> shift) & mask]++, src[i]);
      return;
    }
    for (size_t i = 0; i < n; ++i)
      dst[count[(packed_key(src[i]) >> shift) & mask]++] = src[i];
    src = dst;
    dst = dst == first ? second : first;
  }
}

// Sorts the `n` packed items at `items` by key in place, with `scratch` (room for `n` items) as
// the other buffer. Items with equal keys keep their order.
inline void sort_in_place(uint64_t* items, size_t n, uint64_t* scratch) {
  const Digits digits = Digits::of(items, n);
  if (digits.passes == 0) {
    if (!digits.equal)
      std::stable_sort(items, items + n,
                       [](uint64_t a, uint64_t b) { return packed_key(a) < packed_key(b); });
    return;
  }
  // The last pass must read `scratch`: with an odd count the first one writes to `items`, so
  // they move to `scratch` first.
  if (digits.passes % 2 == 1) {
    std::copy(items, items + n, scratch);
    radix_passes(scratch, n, digits, PackedSink{items}, items, scratch);
  } else {
    radix_passes(items, n, digits, PackedSink{items}, scratch, items);
  }
}

}  // namespace radix_detail

// Sorts packed items by key (radix_detail::sort_in_place); `scratch` is reused.
inline void sort_by_key(std::vector<uint64_t>& items, std::vector<uint64_t>& scratch) {
  if (scratch.size() < items.size())
    scratch.resize(items.size());
  radix_detail::sort_in_place(items.data(), items.size(), scratch.data());
}

// Sorts the packed items of `from` by key, stably, into their keys and payloads apart: the
// payloads of one key then lie together, ready to be used in place. `first` and `second` are
// reused.
inline void sort_apart_by_key(std::span<const uint64_t> from, std::vector<uint32_t>& keys,
                              std::vector<uint32_t>& payloads, std::vector<uint64_t>& first,
                              std::vector<uint64_t>& second) {
  using namespace radix_detail;
  const size_t n = from.size();
  keys.resize(n);
  payloads.resize(n);
  if (first.size() < n)
    first.resize(n);
  const ApartSink sink{keys.data(), payloads.data()};
  const Digits digits = Digits::of(from.data(), n);
  if (digits.passes == 0) {
    const auto by_key = [](uint64_t a, uint64_t b) { return packed_key(a) < packed_key(b); };
    std::copy(from.begin(), from.end(), first.begin());
    if (!digits.equal)
      std::stable_sort(first.begin(), first.begin() + static_cast<ptrdiff_t>(n), by_key);
    for (size_t i = 0; i < n; ++i)
      sink.put(i, first[i]);
    return;
  }
  if (second.size() < n)
    second.resize(n);
  radix_passes(from.data(), n, digits, sink, first.data(), second.data());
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
