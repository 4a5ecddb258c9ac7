#include "dovra/postings/spillable_index.h"

#include <cerrno>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/postings/merged_postings.h"
#include "dovra/postings/postings_test_util.h"
#include "platform/fs.h"

namespace dovra::postings {
namespace {

using test_support::drain;
using test_support::Items;
using test_support::Postings;
using test_support::read_words;
using test_support::SpillTest;
using test_support::StubScheme;

TEST(MemoryLimitTest, BytesFromMegabytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t megabytes;
    uint64_t bytes;
  } cases[] = {
      {0, 67108864},
      {10, 67108864},
      {64, 67108864},
      {100, 104857600},
      {17592186044415, 17592186044415ull * 1048576},
      {17592186044416, kMax},  // the first product beyond 64 bits saturates
      {kMax, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory_limit_bytes(c.megabytes), c.bytes) << c.megabytes;
}

using SpillableIndexTest = SpillTest;

TEST_F(SpillableIndexTest, ConstructionAppliesTheMinimum) {
  for (const auto& [megabytes, bytes] :
       {std::pair<uint64_t, uint64_t>{10, 67108864}, {100, 104857600}}) {
    SpillableIndex index(std::make_unique<StubScheme>(), megabytes, SpillDir(dir_));
    EXPECT_EQ(index.limit_bytes(), bytes);
    EXPECT_EQ(index.estimated_bytes(), 0u);
    EXPECT_EQ(index.scheme().scheme_name(), "stub");
  }
}

TEST_F(SpillableIndexTest, EstimateCountsNewNgramsAndLongLists) {
  auto index = make_index(1 << 30);
  const std::vector<uint32_t> fresh = {1, 2, 0x80000000, 0xFFFFFFFF};
  ASSERT_TRUE(index->insert_postings(0, fresh));
  EXPECT_EQ(index->estimated_bytes(), 4u * 76);
  // The second to fourth id of a list are free, the fifth moves it out (32), then 4 each.
  const uint64_t expected[] = {0, 0, 0, 32, 4, 4};
  uint64_t total = 4 * 76;
  for (uint32_t doc = 1; doc <= 6; ++doc) {
    ASSERT_TRUE(index->insert_postings(doc, std::vector<uint32_t>{2}));
    total += expected[doc - 1];
    EXPECT_EQ(index->estimated_bytes(), total) << "doc " << doc;
  }
  EXPECT_TRUE(index->segments().empty());
}

TEST_F(SpillableIndexTest, SpillsExactlyAtTheLimit) {
  // Three new n-grams cost 228: a limit of 228 spills after them, 232 does not.
  for (const auto& [limit, spills] : {std::pair<uint64_t, bool>{228, true}, {232, false}}) {
    SCOPED_TRACE(limit);
    reset_dir();
    auto index = make_index(limit);
    ASSERT_TRUE(index->insert_postings(0, std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(index->segments().empty());
    ASSERT_TRUE(index->insert_postings(1, std::vector<uint32_t>{3}));
    EXPECT_EQ(index->segments().size(), spills ? 1u : 0u);
    EXPECT_EQ(index->estimated_bytes(), spills ? 0u : 228u);
    EXPECT_EQ(platform::exists(platform::join_path(dir_, "segment_0.bin")), spills);
  }
}

TEST_F(SpillableIndexTest, SpillsWhereTheExactEstimateReachesTheLimit) {
  // The index puts counting off while a bound of its estimate allows; wherever it starts, every
  // spill must come at the document that takes the exact estimate to the limit. Documents draw
  // their n-grams from pools of a few sizes: lists stay short or grow long.
  for (const uint32_t pool : {150u, 3000u, 1000000u}) {
    SCOPED_TRACE(pool);
    reset_dir();
    constexpr uint64_t kLimit = 200000;
    auto index = make_index(kLimit);
    std::mt19937 random(pool);
    std::map<uint32_t, uint32_t> lengths;  // the reference: each n-gram's list length
    uint64_t estimate = 0;
    size_t spills = 0;
    for (uint32_t doc = 0; doc < 3000; ++doc) {
      std::vector<uint32_t> hashes;
      for (int i = 0; i < 40; ++i)
        hashes.push_back(random() % pool * 2654435761u);
      std::sort(hashes.begin(), hashes.end());
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
      for (const uint32_t hash : hashes) {
        const uint32_t length = lengths[hash]++;
        estimate += length == 0 ? 76 : length < 4 ? 0 : length == 4 ? 32 : 4;
      }
      if (estimate >= kLimit) {
        ++spills;
        lengths.clear();
        estimate = 0;
      }
      ASSERT_TRUE(index->insert_postings(doc, hashes));
      ASSERT_EQ(index->segments().size(), spills) << "doc " << doc;
    }
    EXPECT_GE(spills, 2u);
    EXPECT_EQ(index->estimated_bytes(), estimate);
  }
}

TEST_F(SpillableIndexTest, SegmentBytes) {
  // One n-gram with the ids 7, 3, 5 and one with 5, in two shards far apart.
  auto index = make_index(152);
  ASSERT_TRUE(index->insert_postings(7, std::vector<uint32_t>{0xF0000001}));
  ASSERT_TRUE(index->insert_postings(3, std::vector<uint32_t>{0xF0000001}));
  ASSERT_TRUE(index->insert_postings(5, std::vector<uint32_t>{2, 0xF0000001}));
  const std::string path = platform::join_path(dir_, "segment_0.bin");
  EXPECT_EQ(index->segments(), std::vector<std::string>{path});
  EXPECT_EQ(read_words(path), (std::vector<uint32_t>{2, 2, 1, 5, 0xF0000001, 3, 3, 5, 7}));
}

TEST_F(SpillableIndexTest, FailedSpillIsKeptAndFailsTheMerge) {
  auto index = make_index(76);
  platform::remove_all_quietly(dir_);  // nowhere to write the segment
  auto inserted = index->insert_postings(0, std::vector<uint32_t>{9});
  ASSERT_FALSE(inserted);
  const std::string path0 = platform::join_path(dir_, "segment_0.bin");
  EXPECT_EQ(inserted.error().message(), "failed to create spill file: " + path0);
  ASSERT_NE(inserted.error().cause(), nullptr);
  EXPECT_EQ(inserted.error().cause()->os_error(), ENOENT);
  EXPECT_EQ(index->estimated_bytes(), 0u);

  // The number is used up, and the first failure stays the one reported.
  ASSERT_TRUE(platform::create_directory(dir_));
  ASSERT_TRUE(index->insert_postings(1, std::vector<uint32_t>{9}));
  EXPECT_EQ(index->segments(),
            std::vector<std::string>{platform::join_path(dir_, "segment_1.bin")});
  ASSERT_TRUE(index->spill_error());
  EXPECT_EQ(index->spill_error()->message(), "failed to create spill file: " + path0);

  auto merged = into_merged_postings(std::move(index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "failed to create spill file: " + path0);
  EXPECT_FALSE(platform::exists(dir_));
}

TEST_F(SpillableIndexTest, ReleasingTheIndexRemovesTheSpillDirectory) {
  auto index = make_index(76);
  ASSERT_TRUE(index->insert_postings(0, std::vector<uint32_t>{1}));
  ASSERT_EQ(index->segments().size(), 1u);
  index.reset();
  EXPECT_FALSE(platform::exists(dir_));
}

TEST_F(SpillableIndexTest, SpillDirOwnership) {
  {
    SpillDir owner(dir_);
    SpillDir moved = std::move(owner);
    { SpillDir kept(dir_, /*keep=*/true); }
    EXPECT_TRUE(platform::exists(dir_));
    EXPECT_EQ(moved.path(), dir_);
  }
  EXPECT_FALSE(platform::exists(dir_));
}

// Random documents, each a sorted, duplicate-free set of hashes drawn so that some n-grams are
// common and most are rare.
std::vector<std::vector<uint32_t>> random_documents(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<uint32_t>> documents(count);
  for (auto& hashes : documents) {
    const size_t n = random() % 60;
    for (size_t i = 0; i < n; ++i) {
      hashes.push_back(i % 3 == 0 ? random() % 64 * 0x04000001u : random());
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  }
  return documents;
}

Items merged_items(std::unique_ptr<SpillableIndex> index) {
  auto merged = into_merged_postings(std::move(index));
  EXPECT_TRUE(merged) << merged.error().chain();
  if (!merged)
    return {};
  return drain(**merged);
}

// The same documents give the same merged stream whether everything stays in memory or the
// index spills every few documents, from one thread or from many at once.
TEST_F(SpillableIndexTest, SameStreamUnderTinyAndHugeBudgets) {
  const auto documents = random_documents(3000, 17);
  Postings expected;
  for (uint32_t doc = 0; doc < documents.size(); ++doc) {
    for (const uint32_t hash : documents[doc])
      expected[hash].push_back(doc);
  }
  const Items expected_items = test_support::to_items(expected);

  for (const uint64_t limit : {uint64_t{1} << 40, uint64_t{200000}}) {
    for (const unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", threads " << threads);
      reset_dir();
      auto index = make_index(limit);
      std::atomic<uint32_t> next{0};
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          for (uint32_t doc; (doc = next++) < documents.size();) {
            EXPECT_TRUE(index->insert_postings(doc, documents[doc]));
          }
        });
      }
      for (auto& worker : workers)
        worker.join();
      if (limit < (uint64_t{1} << 40)) {
        EXPECT_GT(index->segments().size(), 10u);
      } else {
        EXPECT_TRUE(index->segments().empty());
      }
      EXPECT_EQ(merged_items(std::move(index)), expected_items);
      EXPECT_FALSE(platform::exists(dir_));
    }
  }
}

TEST_F(SpillableIndexTest, SpillsWhenTheTablesHoldTheLimit) {
  // Documents of one n-gram per shard, the same in each: past the fifth id a posting costs 4 in
  // the estimate, but takes its own run in its table, three times as much. The tables' memory
  // reaches the limit long before the estimate does.
  constexpr uint64_t kLimit = uint64_t{64} << 20;
  auto index = make_index(kLimit);
  std::vector<uint32_t> hashes;
  for (uint32_t s = 0; s < SpillableIndex::kShardCount; ++s)
    hashes.push_back(s << (32 - SpillableIndex::kShardBits) | 0x5A5A);
  constexpr uint32_t kDocuments = 100000;
  uint64_t highest_held = 0;
  for (uint32_t doc = 0; doc < kDocuments; ++doc) {
    ASSERT_TRUE(index->insert_postings(doc, hashes));
    ASSERT_LT(index->estimated_bytes(), kLimit);
    highest_held = std::max(highest_held, index->held_bytes());
  }
  EXPECT_GE(index->segments().size(), 1u);
  EXPECT_LT(highest_held, kLimit);

  Postings expected;
  for (const uint32_t hash : hashes) {
    for (uint32_t doc = 0; doc < kDocuments; ++doc)
      expected[hash].push_back(doc);
  }
  EXPECT_EQ(merged_items(std::move(index)), test_support::to_items(expected));
}

}  // namespace
}  // namespace dovra::postings
