#include "dovra/builder/hash_dedup.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>
#include <vector>

namespace dovra {
namespace {

// The first occurrence of each value, in order.
std::vector<uint32_t> first_occurrences(const std::vector<uint32_t>& hashes) {
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> out;
  for (uint32_t h : hashes) {
    if (seen.insert(h).second)
      out.push_back(h);
  }
  return out;
}

std::vector<uint32_t> random_hashes(size_t n, uint32_t range, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> hashes(n);
  for (auto& h : hashes)
    h = static_cast<uint32_t>(random() % range);
  return hashes;
}

TEST(HashDedupTest, KeepsFirstOccurrencesAcrossRunsAndGrowth) {
  std::vector<uint32_t> all_distinct(20000);
  for (size_t i = 0; i < all_distinct.size(); ++i)
    all_distinct[i] = static_cast<uint32_t>(i * 2654435761u);  // includes 0
  const struct {
    const char* name;
    std::vector<uint32_t> hashes;
    size_t expected;  // the distinct count the set is started for
    size_t run;       // hashes filtered at a time
  } rows[] = {
      {"empty", {}, 0, 1},
      {"zero only, repeated", {0, 0, 0}, 0, 2},
      {"zero among others", {5, 0, 5, 0, 7}, 4, 5},
      {"mostly repeats", random_hashes(50000, 300, 1), 300, 4096},
      {"all distinct, set far too small", all_distinct, 1, 4096},
      {"all distinct in runs of one", all_distinct, 10, 1},
      {"repeats across runs, growing", random_hashes(60000, 20000, 2), 16, 777},
      {"full 32-bit range", random_hashes(30000, 0xFFFFFFFF, 3), 100, 1000},
  };
  HashDedup dedup;
  for (const auto& row : rows) {
    dedup.start(row.expected, 6);
    std::vector<uint32_t> hashes;
    size_t kept = 0;
    for (size_t at = 0; at < row.hashes.size(); at += row.run) {
      const size_t end = std::min(at + row.run, row.hashes.size());
      hashes.insert(hashes.end(), row.hashes.begin() + static_cast<ptrdiff_t>(at),
                    row.hashes.begin() + static_cast<ptrdiff_t>(end));
      kept = dedup.keep_new(hashes, kept);
      ASSERT_EQ(kept, hashes.size()) << row.name;
    }
    EXPECT_EQ(hashes, first_occurrences(row.hashes)) << row.name;
  }
}

TEST(HashDedupTest, StartForgetsThePreviousDocument) {
  HashDedup dedup;
  for (const size_t expected : {size_t{1}, size_t{100000}, size_t{1}}) {
    dedup.start(expected, 0);
    std::vector<uint32_t> hashes = {9, 0, 9, 4, 0};
    dedup.keep_new(hashes, 0);
    EXPECT_EQ(hashes, (std::vector<uint32_t>{9, 0, 4})) << expected;
    dedup.trim();
  }
}

TEST(HashDedupTest, GroupsByTopBitsKeepingOrderWithinAGroup) {
  const std::vector<uint32_t> input = random_hashes(40000, 0xFFFFFFFF, 4);
  std::vector<uint32_t> with_zero = {0xFFFFFFFF, 0, 0x80000000, 0, 1, 0x7FFFFFFF};
  HashDedup dedup;
  std::vector<uint32_t> scratch;
  for (const unsigned bits : {0u, 1u, 6u, 8u}) {
    for (const auto& raw : {input, with_zero}) {
      dedup.start(16, bits);  // grows on the way
      std::vector<uint32_t> hashes = raw;
      dedup.keep_new(hashes, 0);
      dedup.group(hashes, scratch);
      // The expected order: a stable sort of the first occurrences by group.
      std::vector<uint32_t> expected = first_occurrences(raw);
      const auto group = [bits](uint32_t h) { return bits == 0 ? 0 : h >> (32 - bits); };
      std::stable_sort(expected.begin(), expected.end(),
                       [&](uint32_t a, uint32_t b) { return group(a) < group(b); });
      EXPECT_EQ(hashes, expected) << bits << " " << raw.size();
    }
  }
}

}  // namespace
}  // namespace dovra
