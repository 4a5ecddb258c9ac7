#include "dovra/builder/hash_dedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dovra::builder {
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

// keep_new on the hashes of `hashes` from `from` on; `hashes` ends at the kept ones.
size_t keep_new(HashDedup& dedup, std::vector<uint32_t>& hashes, size_t from) {
  const size_t kept = dedup.keep_new(hashes.data(), from, hashes.size());
  hashes.resize(kept);
  return kept;
}

// group, into a vector that held other hashes before.
std::vector<uint32_t> grouped(const HashDedup& dedup, const std::vector<uint32_t>& kept) {
  std::vector<uint32_t> out(kept.size() + 3, 42);
  dedup.group(kept.data(), kept.size(), out);
  return out;
}

// A whole document's hashes at once, the set started for a fifth of them as distinct.
void dedup_whole_document(std::vector<uint32_t>& hashes, unsigned group_bits) {
  HashDedup dedup;
  dedup.start(hashes.size() / 4, group_bits);
  keep_new(dedup, hashes, 0);
  hashes = grouped(dedup, hashes);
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
      {"growing into a large set", random_hashes(400000, 0xFFFFFFFF, 5), 16, 4096},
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
      kept = keep_new(dedup, hashes, kept);
    }
    EXPECT_EQ(hashes, first_occurrences(row.hashes)) << row.name;
  }
}

// Hashes that share their low bits share a home bucket: `count` of them, home bucket `low`
// of the smallest set (and of every larger one when `stride` is a large power of two).
std::vector<uint32_t> colliding(uint32_t low, uint32_t stride, size_t count) {
  std::vector<uint32_t> hashes(count);
  for (size_t i = 0; i < count; ++i)
    hashes[i] = low + static_cast<uint32_t>(i + 1) * stride;
  return hashes;
}

// Each hash again after the first ones, then all of them in reverse.
std::vector<uint32_t> with_repeats(std::vector<uint32_t> hashes) {
  const std::vector<uint32_t> first = hashes;
  for (size_t i = 0; i < first.size(); ++i) {
    hashes.push_back(first[i]);
    hashes.push_back(first[i / 2]);
  }
  hashes.insert(hashes.end(), first.rbegin(), first.rend());
  return hashes;
}

TEST(HashDedupTest, FullBucketsOverflowWrapAndGrow) {
  // The smallest set has 16 buckets of 4; it grows at 32 hashes.
  // Buckets 14 and 15 overflow, past the end into 0, which then overflows into 1; the last
  // two new hashes of bucket 14 search from 14 to 1.
  std::vector<uint32_t> last_and_first;
  for (const uint32_t bucket : {14u, 15u, 0u}) {
    const std::vector<uint32_t> more = colliding(bucket, 16, 6);
    last_and_first.insert(last_and_first.end(), more.begin(), more.end());
  }
  last_and_first.push_back(14 + 16 * 7);
  last_and_first.push_back(14 + 16 * 8);
  std::vector<uint32_t> zero_in_full_bucket = colliding(0, 16, 5);
  zero_in_full_bucket.insert(zero_in_full_bucket.begin() + 2, 0);
  const struct {
    const char* name;
    std::vector<uint32_t> hashes;
  } rows[] = {
      {"last bucket wraps to the first", with_repeats(last_and_first)},
      {"hash 0 among hashes of bucket 0", with_repeats(zero_in_full_bucket)},
      {"one bucket for all, growing", with_repeats(colliding(7, 1u << 20, 200))},
      {"every bucket full, then growing", with_repeats(colliding(0, 1, 120))},
  };
  HashDedup dedup;
  for (const auto& row : rows) {
    for (const size_t run : {size_t{1}, size_t{3}, size_t{31}, row.hashes.size()}) {
      dedup.start(1, 6);
      std::vector<uint32_t> hashes;
      size_t kept = 0;
      for (size_t at = 0; at < row.hashes.size(); at += run) {
        const size_t end = std::min(at + run, row.hashes.size());
        hashes.insert(hashes.end(), row.hashes.begin() + static_cast<ptrdiff_t>(at),
                      row.hashes.begin() + static_cast<ptrdiff_t>(end));
        kept = keep_new(dedup, hashes, kept);
      }
      EXPECT_EQ(hashes, first_occurrences(row.hashes)) << row.name << " " << run;
    }
  }
}

TEST(HashDedupTest, StartForgetsThePreviousDocument) {
  HashDedup dedup;
  // Small sets, and one large enough for pages of its own, given back by trim.
  for (const size_t expected : {size_t{1}, size_t{100000}, size_t{1000000}, size_t{1}}) {
    dedup.start(expected, 0);
    std::vector<uint32_t> hashes = {9, 0, 9, 4, 0};
    keep_new(dedup, hashes, 0);
    EXPECT_EQ(hashes, (std::vector<uint32_t>{9, 0, 4})) << expected;
    dedup.trim();
  }
}

TEST(HashDedupTest, GroupsByTopBitsKeepingOrderWithinAGroup) {
  const std::vector<uint32_t> input = random_hashes(40000, 0xFFFFFFFF, 4);
  std::vector<uint32_t> with_zero = {0xFFFFFFFF, 0, 0x80000000, 0, 1, 0x7FFFFFFF};
  HashDedup dedup;
  for (const unsigned bits : {0u, 1u, 6u, 8u}) {
    for (const auto& raw : {input, with_zero}) {
      dedup.start(16, bits);  // grows on the way
      std::vector<uint32_t> hashes = raw;
      keep_new(dedup, hashes, 0);
      hashes = grouped(dedup, hashes);
      // The expected order: a stable sort of the first occurrences by group.
      std::vector<uint32_t> expected = first_occurrences(raw);
      const auto group = [bits](uint32_t h) { return bits == 0 ? 0 : h >> (32 - bits); };
      std::stable_sort(expected.begin(), expected.end(),
                       [&](uint32_t a, uint32_t b) { return group(a) < group(b); });
      EXPECT_EQ(hashes, expected) << bits << " " << raw.size();
    }
  }
}

TEST(HashDedupTest, WholeDocumentMatchesSortAndUnique) {
  std::mt19937 random(7);
  std::vector<std::vector<uint32_t>> inputs = {{}, {5}, {3, 0, 3, 1, 0, 2}};
  for (size_t n : {511, 512, 5000, 3000000}) {
    std::vector<uint32_t> input(n);
    // Few distinct values (mostly repeats), then more distinct values than the set holds.
    const uint32_t range = n > 1000000 ? 0xFFFFFFFF : static_cast<uint32_t>(n / 4);
    for (auto& h : input)
      h = static_cast<uint32_t>(random()) % range;
    input[n / 2] = 0;
    inputs.push_back(std::move(input));
  }
  for (auto& input : inputs) {
    std::vector<uint32_t> expected = input;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    dedup_whole_document(input, 0);
    std::sort(input.begin(), input.end());
    EXPECT_EQ(input, expected);
  }
}

TEST(HashDedupTest, WholeDocumentKeepsEachHashOnceGroupedByTopBits) {
  std::mt19937 random(11);
  std::vector<std::vector<uint32_t>> inputs = {{}, {5}, {0, 0xFFFFFFFF, 0, 7, 0xFFFFFFFF}};
  // Mostly repeats; all distinct; far more distinct ones than the set is started for.
  for (const auto& [n, range] : {std::pair<size_t, uint32_t>{10, 1000000},
                                 {5000, 1200},
                                 {2000, 0xFFFFFFFF},
                                 {5000, 0xFFFFFFFF},
                                 {700000, 0xFFFFFFFF}}) {
    std::vector<uint32_t> input(n);
    for (auto& h : input)
      h = static_cast<uint32_t>(random()) % range;
    inputs.push_back(std::move(input));
  }
  for (const unsigned bits : {0u, 1u, 6u, 8u}) {
    for (const auto& input : inputs) {
      std::vector<uint32_t> hashes = input;
      dedup_whole_document(hashes, bits);
      for (size_t i = 1; i < hashes.size(); ++i) {
        const auto group = [bits](uint32_t h) { return bits == 0 ? 0 : h >> (32 - bits); };
        ASSERT_LE(group(hashes[i - 1]), group(hashes[i])) << bits << " " << i;
      }
      std::vector<uint32_t> expected = input;
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      std::sort(hashes.begin(), hashes.end());
      EXPECT_EQ(hashes, expected) << bits << " " << input.size();
    }
  }
}

}  // namespace
}  // namespace dovra::builder
