#include "dovra/postings/radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace dovra::postings {
namespace {

std::vector<uint32_t> ascending(uint32_t n) {
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  return ids;
}

// Ids as the map gives them back (nearly in order), and the lists that defeat an insertion sort.
TEST(SortIdsTest, SortsEveryShape) {
  std::mt19937 random(7);
  std::vector<std::pair<const char*, std::vector<uint32_t>>> rows;
  rows.emplace_back("empty", std::vector<uint32_t>{});
  rows.emplace_back("one", std::vector<uint32_t>{5});
  rows.emplace_back("short", std::vector<uint32_t>{9, 2, 7, 2, 0xFFFFFFFF, 0});
  rows.emplace_back("sorted", ascending(1000));
  auto swapped = ascending(5000);
  for (size_t i = 0; i + 1 < swapped.size(); i += 7)
    std::swap(swapped[i], swapped[i + 1]);
  rows.emplace_back("neighbours swapped", swapped);
  auto descending = ascending(5000);
  std::ranges::reverse(descending);
  rows.emplace_back("descending", descending);
  auto shuffled = ascending(5000);
  std::ranges::shuffle(shuffled, random);
  rows.emplace_back("shuffled", shuffled);
  for (auto& [what, ids] : rows) {
    SCOPED_TRACE(what);
    auto expected = ids;
    std::ranges::sort(expected);
    sort_ids(ids.data(), ids.data() + ids.size());
    EXPECT_EQ(ids, expected);
  }
}

// Keys spread over 1, 2 and 3 radix passes, few and many items, all keys equal; each payload is
// the item's first position, so equal keys must keep their order. The sort in place whatever the
// number of passes, and the sort into keys and payloads apart.
TEST(SortByKeyTest, MatchesAStableSortByKey) {
  struct Case {
    size_t n;
    uint32_t key_mask;
    uint32_t key_high;  // bits every key has
  };
  std::mt19937 random(11);
  for (const Case c : {Case{0, 0xFF, 0}, Case{100, 0xFFFFFFFF, 0}, Case{5000, 0x7FF, 0xAB000000},
                       Case{5000, 0x3FFFFF, 0xFC000000}, Case{20000, 0xFFFFFFFF, 0},
                       Case{3000, 0, 0x12345678}, Case{3000, 0x70, 0}}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.key_mask);
    std::vector<uint64_t> items(c.n);
    for (size_t i = 0; i < c.n; ++i)
      items[i] = pack_key((static_cast<uint32_t>(random()) & c.key_mask) | c.key_high,
                          static_cast<uint32_t>(i));
    auto expected = items;
    std::ranges::stable_sort(expected, {}, [](uint64_t item) { return packed_key(item); });

    std::vector<uint64_t> scratch;
    auto in_place = items;
    sort_by_key(in_place, scratch);
    EXPECT_EQ(in_place, expected);

    std::vector<uint32_t> keys = {7};  // overwritten
    std::vector<uint32_t> payloads;
    std::vector<uint64_t> second;
    sort_apart_by_key(items, keys, payloads, scratch, second);
    ASSERT_EQ(keys.size(), c.n);
    ASSERT_EQ(payloads.size(), c.n);
    for (size_t i = 0; i < c.n; ++i)
      EXPECT_EQ(pack_key(keys[i], payloads[i]), expected[i]) << i;
  }
}

}  // namespace
}  // namespace dovra::postings
