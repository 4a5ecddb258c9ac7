#include "dovra/postings/merged_postings.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/postings/postings_test_util.h"
#include "platform/fs.h"

namespace dovra::postings {
namespace {

using test_support::drain;
using test_support::Items;
using test_support::Postings;
using test_support::read_words;
using test_support::write_words;

class MergedPostingsTest : public test_support::SpillTest {
 protected:
  // Segment 0 holds A: 4 and H: 1, 4; segment 1 holds B: 3 and H: 3; memory holds H: 9, 2.
  std::unique_ptr<SpillableIndex> three_sources() {
    auto index = make_index(152);
    EXPECT_TRUE(index->insert_postings(1, std::vector<uint32_t>{kH}));
    EXPECT_TRUE(index->insert_postings(4, std::vector<uint32_t>{kA, kH}));
    EXPECT_TRUE(index->insert_postings(3, std::vector<uint32_t>{kB, kH}));
    EXPECT_TRUE(index->insert_postings(9, std::vector<uint32_t>{kH}));
    EXPECT_TRUE(index->insert_postings(2, std::vector<uint32_t>{kH}));
    EXPECT_EQ(index->segments().size(), 2u);
    return index;
  }
  std::string segment(int n) const {
    return platform::join_path(dir_, "segment_" + std::to_string(n) + ".bin");
  }

  static constexpr uint32_t kA = 0x00000010;
  static constexpr uint32_t kB = 0xFFFFFFF0;
  static constexpr uint32_t kH = 0x80000000;
};

TEST_F(MergedPostingsTest, NothingAtAll) {
  auto merged = into_merged_postings(make_index(1 << 30));
  ASSERT_TRUE(merged);
  EXPECT_FALSE((*merged)->next());
  EXPECT_EQ((*merged)->size_hint(), (std::pair<size_t, std::optional<size_t>>{0, 0}));
}

// The writer reserves its tables from the hint: it must bound the items left at every step.
TEST_F(MergedPostingsTest, SizeHintBoundsTheItemsLeft) {
  // Six hashes, one of them in two documents. A map that counted its hashes knows how many come;
  // one that put counting off bounds them by its postings.
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted);
    reset_dir();
    auto memory_only = make_index(1 << 30);
    for (uint32_t doc = 0; doc < 3; ++doc) {
      ASSERT_TRUE(memory_only->insert_postings(doc, std::vector<uint32_t>{doc, 0x80000000 + doc}));
    }
    ASSERT_TRUE(memory_only->insert_postings(3, std::vector<uint32_t>{0x80000000}));
    if (counted) {
      EXPECT_EQ(memory_only->estimated_bytes(), 6u * 76);  // counts what was put off
    }
    auto merged = into_merged_postings(std::move(memory_only));
    ASSERT_TRUE(merged);
    for (size_t left = 6;; --left) {
      const auto hint = (*merged)->size_hint();
      if (counted) {
        EXPECT_EQ(hint, (std::pair<size_t, std::optional<size_t>>{left, left}));
      } else {
        EXPECT_EQ(hint.first, left == 0 ? 0u : 1u);
        ASSERT_TRUE(hint.second);
        EXPECT_GE(*hint.second, left);
        EXPECT_LE(*hint.second, left + 1);  // the shared hash's second posting, until read
      }
      if (!(*merged)->next()) {
        EXPECT_EQ(left, 0u);
        break;
      }
    }
  }

  reset_dir();  // the last merge removed it
  auto merged = into_merged_postings(three_sources());
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)->size_hint(), (std::pair<size_t, std::optional<size_t>>{1, 5}));
  for (size_t left = 3;; --left) {
    const auto [lower, upper] = (*merged)->size_hint();
    EXPECT_LE(lower, left);
    ASSERT_TRUE(upper);
    EXPECT_GE(*upper, left);
    if (!(*merged)->next()) {
      EXPECT_EQ(left, 0u);
      break;
    }
  }
}

TEST_F(MergedPostingsTest, MemoryOnlyComesOutSorted) {
  auto index = make_index(1 << 30);
  for (uint32_t doc = 10; doc-- > 0;) {
    ASSERT_TRUE(index->insert_postings(doc, std::vector<uint32_t>{0, 5 + doc % 2, 0xFFFFFFFF}));
  }
  auto merged = into_merged_postings(std::move(index));
  ASSERT_TRUE(merged);
  EXPECT_EQ(drain(**merged), (Items{{0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                    {5, {0, 2, 4, 6, 8}},
                                    {6, {1, 3, 5, 7, 9}},
                                    {0xFFFFFFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}));
}

TEST_F(MergedPostingsTest, GathersOneHashFromEverySource) {
  reset_dir();  // the last merge removed it
  auto merged = into_merged_postings(three_sources());
  ASSERT_TRUE(merged);
  EXPECT_EQ(drain(**merged), (Items{{kA, {4}}, {kH, {1, 2, 3, 4, 9}}, {kB, {3}}}));
  EXPECT_FALSE((*merged)->next());
  merged->reset();
  EXPECT_FALSE(platform::exists(dir_));
}

TEST_F(MergedPostingsTest, RepeatedIdsAcrossSourcesComeOutOnce) {
  auto index = make_index(152);
  ASSERT_TRUE(index->insert_postings(5, std::vector<uint32_t>{kA, kH}));  // spills
  ASSERT_TRUE(index->insert_postings(5, std::vector<uint32_t>{kH}));
  ASSERT_TRUE(index->insert_postings(1, std::vector<uint32_t>{kH}));
  auto merged = into_merged_postings(std::move(index));
  ASSERT_TRUE(merged);
  EXPECT_EQ(drain(**merged), (Items{{kA, {5}}, {kH, {1, 5}}}));
}

TEST_F(MergedPostingsTest, MissingSegmentFailsTheSetup) {
  auto index = three_sources();
  ASSERT_EQ(::unlink(segment(1).c_str()), 0);
  auto merged = into_merged_postings(std::move(index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "failed to open spill file: " + segment(1));
  EXPECT_FALSE(platform::exists(dir_));
}

TEST_F(MergedPostingsTest, UnreadableCountFailsTheSetup) {
  auto index = three_sources();
  write_words(segment(0), {});
  auto merged = into_merged_postings(std::move(index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "failed to fill whole buffer");
  EXPECT_FALSE(platform::exists(dir_));
}

// A damaged segment makes the stream yield an error item after the entries before the damage;
// the stream ends there.
TEST_F(MergedPostingsTest, DamagedSegmentYieldsAnErrorItem) {
  using Words = std::vector<uint32_t>;
  const std::string out_of_order = "n-gram hashes out of order in spill file: ";
  const struct {
    const char* what;
    std::function<void(Words&)> damage;
    size_t good_items;
    bool path_in_message;
  } cases[] = {
      // Segment 0 is {2, A, 1, 4, H, 2, 1, 4}.
      {"cut after its count", [](Words& w) { w.resize(1); }, 0, false},
      {"cut inside the ids", [](Words& w) { w.resize(7); }, 1, false},
      {"a huge id count", [](Words& w) { w[5] = 0xFFFFFFFF; }, 1, false},
      {"a count beyond its entries", [](Words& w) { w[0] = 3; }, 2, false},
      {"hashes out of order", [](Words& w) { w[4] = 1; }, 1, true},
      {"a repeated hash", [](Words& w) { w[4] = kA; }, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_dir();
    auto index = three_sources();
    Words words = read_words(segment(0));
    ASSERT_EQ(words, (Words{2, kA, 1, 4, kH, 2, 1, 4}));
    c.damage(words);
    write_words(segment(0), words);

    auto merged = into_merged_postings(std::move(index));
    ASSERT_TRUE(merged);
    const auto [items, error] = test_support::drain_to_error(**merged);
    ASSERT_TRUE(error);
    EXPECT_EQ(items.size(), c.good_items);
    EXPECT_EQ(error->message(),
              c.path_in_message ? out_of_order + segment(0) : "failed to fill whole buffer");
    EXPECT_FALSE((*merged)->next());
    merged->reset();
    EXPECT_FALSE(platform::exists(dir_));
  }
}

TEST_F(MergedPostingsTest, ReleaseBeforeTheEndRemovesTheDirectory) {
  reset_dir();  // the last merge removed it
  auto merged = into_merged_postings(three_sources());
  ASSERT_TRUE(merged);
  ASSERT_TRUE((*merged)->next());
  EXPECT_TRUE(platform::exists(segment(0)));
  merged->reset();
  EXPECT_FALSE(platform::exists(dir_));
}

TEST_F(MergedPostingsTest, SkippingCountsErrorsAndEntries) {
  reset_dir();  // the last merge removed it
  auto merged = into_merged_postings(three_sources());
  ASSERT_TRUE(merged);
  auto third = (*merged)->nth(2);
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ((*third)->ngram_hash, kB);
  EXPECT_EQ((*merged)->advance_by(3), 3u);
}

// Documents whose n-grams sit on every kind of boundary (hash range ends, the first and last hash
// of parts and memory shards) and in between, with the postings they must merge into.
class ProducerTest : public MergedPostingsTest {
 protected:
  void SetUp() override {
    MergedPostingsTest::SetUp();
    std::vector<uint32_t> pool = {0, 1, 0xFFFFFFFE, 0xFFFFFFFF};
    for (const uint32_t top : {1u, 2u, 511u, 512u, 513u, 1023u}) {
      pool.push_back(top << (32 - kPartBits));
      pool.push_back((top << (32 - kPartBits)) - 1);
    }
    for (const uint32_t shard : {1u, 31u, 32u, 63u}) {
      pool.push_back(shard << 26);
      pool.push_back((shard << 26) - 1);
    }
    std::mt19937 random(42);
    const size_t boundaries = pool.size();
    for (int i = 0; i < 3000; ++i)
      pool.push_back(static_cast<uint32_t>(random()));
    for (uint32_t doc = 0; doc < 200; ++doc) {
      std::vector<uint32_t> hashes;
      for (size_t i = 0; i < pool.size(); ++i) {
        // Boundary hashes in many documents, the others in a few.
        if (random() % (i < boundaries ? 3 : 40) == 0)
          hashes.push_back(pool[i]);
      }
      std::ranges::sort(hashes);
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
      for (const uint32_t hash : hashes)
        expected_[hash].push_back(doc);
      documents_.push_back(std::move(hashes));
    }
  }

  // The index after every document, in a fresh spill directory.
  std::unique_ptr<SpillableIndex> build(uint64_t limit_bytes) {
    platform::remove_all_quietly(dir_);
    EXPECT_TRUE(platform::create_directory(dir_));
    auto index = make_index(limit_bytes);
    for (uint32_t doc = 0; doc < documents_.size(); ++doc)
      EXPECT_TRUE(index->insert_postings(doc, documents_[doc]));
    return index;
  }

  // A few thousand bytes per generation: dozens of segments.
  static constexpr uint64_t kSpilling = 20000;
  static constexpr uint64_t kNoSpill = uint64_t{1} << 40;

  std::vector<std::vector<uint32_t>> documents_;
  Postings expected_;
};

TEST_F(ProducerTest, SameStreamWhateverTheProducerCount) {
  for (const uint64_t limit : {kNoSpill, kSpilling}) {
    for (const unsigned threads : {0u, 1u, 2u, 8u}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", threads " << threads);
      auto index = build(limit);
      EXPECT_EQ(index->segments().size() > 10, limit == kSpilling);
      auto merged = into_merged_postings(std::move(index), threads);
      ASSERT_TRUE(merged);
      EXPECT_EQ(drain(**merged), test_support::to_items(expected_));
      EXPECT_FALSE((*merged)->next());
      EXPECT_EQ((*merged)->size_hint(), (std::pair<size_t, std::optional<size_t>>{0, 0}));
      merged->reset();
      EXPECT_FALSE(platform::exists(dir_));
    }
  }
}

// Damage in a segment's middle ends the stream there, whichever thread met it: the items before
// are exactly the expected ones, then the error, then nothing.
TEST_F(ProducerTest, DamageMidStreamEndsTheStreamWithItsError) {
  const struct {
    const char* what;
    std::function<void(std::vector<uint32_t>&)> damage;
    bool path_in_message;
  } cases[] = {
      {"cut in half", [](std::vector<uint32_t>& w) { w.resize(w.size() / 2); }, false},
      {"a hash from an earlier part",
       [](std::vector<uint32_t>& w) {
         // Walk the entries to the first one past the middle of the hash range.
         size_t at = 1;
         while (w[at] < 0x80000000u)
           at += 2 + w[at + 1];
         w[at] = 0x10;
       },
       true},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
      auto index = build(kSpilling);
      const auto paths = index->segments();
      const std::string damaged = paths[paths.size() / 2];
      auto words = read_words(damaged);
      c.damage(words);
      write_words(damaged, words);

      auto merged = into_merged_postings(std::move(index), threads);
      ASSERT_TRUE(merged);
      const Items all = test_support::to_items(expected_);
      const auto [items, error] = test_support::drain_to_error(**merged);
      ASSERT_TRUE(error);
      ASSERT_LT(items.size(), all.size());
      EXPECT_EQ(items, Items(all.begin(), all.begin() + static_cast<ptrdiff_t>(items.size())));
      EXPECT_EQ(error->message(), c.path_in_message
                                      ? "n-gram hashes out of order in spill file: " + damaged
                                      : "failed to fill whole buffer");
      EXPECT_FALSE((*merged)->next());
      merged->reset();
      EXPECT_FALSE(platform::exists(dir_));
    }
  }
}

// Lists longer than a part reader's buffer are read straight into place, and the entries after
// them still come through the buffer.
TEST_F(MergedPostingsTest, ListsLongerThanTheReadBuffer) {
  constexpr uint32_t kDocs = 150000;
  static_assert(uint64_t{kDocs} / 2 * 4 > kSpillPartBufferBytes);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    reset_dir();
    auto index = make_index(300000);  // about 75000 ids of one hash per segment
    Postings expected;
    for (uint32_t doc = 0; doc < kDocs; ++doc) {
      std::vector<uint32_t> hashes = {kH};
      if (doc % 1000 == 0)
        hashes = {kH - 1, kH, kH + 1};
      for (const uint32_t hash : hashes)
        expected[hash].push_back(doc);
      ASSERT_TRUE(index->insert_postings(doc, hashes));
    }
    ASSERT_EQ(index->segments().size(), 2u);
    auto merged = into_merged_postings(std::move(index), threads);
    ASSERT_TRUE(merged);
    EXPECT_EQ(drain(**merged), test_support::to_items(expected));
  }
}

// The producers may be anywhere in their work: release stops them and removes the directory.
TEST_F(ProducerTest, ReleaseWhileProducersRun) {
  for (const size_t taken : {size_t{0}, size_t{1}, size_t{500}}) {
    for (const uint64_t limit : {kNoSpill, kSpilling}) {
      SCOPED_TRACE(testing::Message() << taken << " taken, limit " << limit);
      auto merged = into_merged_postings(build(limit), 8);
      ASSERT_TRUE(merged);
      for (size_t i = 0; i < taken; ++i)
        ASSERT_TRUE((*merged)->next());
      merged->reset();
      EXPECT_FALSE(platform::exists(dir_));
    }
  }
}

}  // namespace
}  // namespace dovra::postings
