#include "dovra/ngrams/recent_hashes.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>
#include <vector>

namespace dovra::ngrams {
namespace {

std::vector<uint32_t> first_occurrences(const std::vector<uint32_t>& hashes) {
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> out;
  for (const uint32_t h : hashes) {
    if (seen.insert(h).second)
      out.push_back(h);
  }
  return out;
}

// What passes keeps the first occurrence of every hash, in order, and drops only repeats; a hash
// is dropped when its slot still holds it.
TEST(RecentHashes, DropsOnlyRepeatsAndKeepsEveryFirstOccurrence) {
  std::mt19937 random(7);
  std::vector<uint32_t> wide(20000);
  for (auto& h : wide)
    h = static_cast<uint32_t>(random());
  std::vector<uint32_t> narrow(20000);
  for (auto& h : narrow)
    h = static_cast<uint32_t>(random() % 300);
  const struct {
    const char* name;
    std::vector<uint32_t> hashes;
    size_t expected;
    size_t dropped;  // by a table that started empty; SIZE_MAX: not checked
  } cases[] = {
      // 0 and 1 are hashes like the others, also where the table starts.
      {"zero and one", {0, 1, 0, 1, 2, 0}, 10, 3},
      {"same slot, different hashes", {5, 5 + 256, 5, 5 + 256}, 10, 0},
      {"runs of one hash", {9, 9, 9, 4, 4, 9}, 10, 4},
      {"high hashes", {0xFFFFFFFF, 0xFFFFFF00, 0xFFFFFFFF}, 10, 1},
      {"many distinct", wide, 1 << 20, 0},
      {"few distinct", narrow, 100, SIZE_MAX},
  };
  for (const auto& c : cases) {
    RecentHashes recent;
    // A document before, whose hashes must not count as seen.
    recent.start(c.expected);
    std::vector<uint32_t> before(c.hashes);
    recent.drop_recent(before.data(), 0, before.size());
    recent.start(c.expected);
    // Filtered in two runs behind three kept values, as the builder passes its line runs.
    std::vector<uint32_t> hashes = {42, 43, 44};
    hashes.insert(hashes.end(), c.hashes.begin(), c.hashes.end());
    const size_t middle = 3 + c.hashes.size() / 2;
    const size_t kept_first = recent.drop_recent(hashes.data(), 3, middle);
    std::copy(hashes.begin() + static_cast<ptrdiff_t>(middle), hashes.end(),
              hashes.begin() + static_cast<ptrdiff_t>(kept_first));
    const size_t end = kept_first + (hashes.size() - middle);
    hashes.resize(recent.drop_recent(hashes.data(), kept_first, end));
    ASSERT_EQ(std::vector<uint32_t>(hashes.begin(), hashes.begin() + 3),
              (std::vector<uint32_t>{42, 43, 44}))
        << c.name;
    const std::vector<uint32_t> kept(hashes.begin() + 3, hashes.end());
    EXPECT_EQ(first_occurrences(kept), first_occurrences(c.hashes)) << c.name;
    // Only repeats go: every kept hash is the next input hash that is not a repeat.
    std::unordered_set<uint32_t> seen;
    size_t k = 0;
    for (const uint32_t h : c.hashes) {
      const bool repeat = !seen.insert(h).second;
      if (k < kept.size() && kept[k] == h) {
        ++k;
      } else {
        EXPECT_TRUE(repeat) << c.name << ": dropped the first " << h;
      }
    }
    EXPECT_EQ(k, kept.size()) << c.name;
    if (c.dropped != SIZE_MAX)
      EXPECT_EQ(c.hashes.size() - kept.size(), c.dropped) << c.name;
    else
      EXPECT_LT(kept.size(), c.hashes.size()) << c.name;
  }
}

}  // namespace
}  // namespace dovra::ngrams
