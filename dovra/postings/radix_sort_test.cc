#include "dovra/postings/radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace dovra {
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

}  // namespace
}  // namespace dovra
