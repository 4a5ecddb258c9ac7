#include "dovra/postings/posting_table.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/postings/radix_sort.h"

namespace dovra::postings {
namespace {

// Every list of `table`, its ids in the order they were added.
std::map<uint32_t, std::vector<uint32_t>> lists_of(const PostingTable& table) {
  std::vector<uint64_t> postings;
  std::vector<uint64_t> scratch;
  table.sorted_postings(postings, scratch);
  std::map<uint32_t, std::vector<uint32_t>> lists;
  for (size_t i = 0; i < postings.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(packed_key(postings[i - 1]), packed_key(postings[i])) << "not sorted at " << i;
    }
    lists[packed_key(postings[i])].push_back(packed_payload(postings[i]));
  }
  return lists;
}

std::vector<uint32_t> ids_of(const PostingTable& table, uint32_t key) {
  return lists_of(table)[key];
}

TEST(PostingTableTest, AppendCostsFollowTheListLength) {
  PostingTable table(4, 42);
  std::vector<uint32_t> expected_ids;
  for (uint32_t n = 1; n <= 5000; ++n) {
    const uint32_t expected_cost = n == 1 ? 76 : n <= 4 ? 0 : n == 5 ? 32 : 4;
    EXPECT_EQ(table.add(7, 9000 - n), expected_cost) << "id number " << n;
    expected_ids.push_back(9000 - n);
  }
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.postings(), 5000u);
  EXPECT_EQ(ids_of(table, 7), expected_ids);  // in the order added, not sorted
}

// The keys of one table share their top bits; the tests put them all at this top.
constexpr uint32_t kTop = 0xA8000000;
constexpr uint32_t kLowMask = ~uint32_t{0} >> PostingTable::kSharedBits;

std::set<uint32_t> keys_of(const PostingTable& table) {
  std::set<uint32_t> keys;
  table.for_each_key([&](uint32_t key) { EXPECT_TRUE(keys.insert(key).second) << key; });
  return keys;
}

TEST(PostingTableTest, KeepsEveryListThroughGrowth) {
  PostingTable table(8, 0x1234);  // far too small: grows many times
  std::map<uint32_t, std::vector<uint32_t>> expected;
  std::mt19937 random(5);
  for (uint32_t id = 0; id < 20000; ++id) {
    // The lowest and highest key of the range are ordinary keys.
    const uint32_t key = id % 7 == 0    ? kTop
                         : id % 11 == 0 ? kTop | kLowMask
                                        : kTop | random() % 3000;
    table.add(key, id);
    expected[key].push_back(id);
  }
  ASSERT_EQ(table.size(), expected.size());
  EXPECT_EQ(lists_of(table), expected);
  std::set<uint32_t> expected_keys;
  for (const auto& [key, ids] : expected)
    expected_keys.insert(key);
  EXPECT_EQ(keys_of(table), expected_keys);
}

TEST(PostingTableDeathTest, RefusesKeysThatDifferInTheirTopBits) {
  PostingTable table(8, 1);
  table.add(kTop | 5, 1);
  const uint32_t run[] = {kTop | 6, (kTop | 7) ^ 0x80000000};
  EXPECT_DEATH(table.add_all(run, 2), "top bits");
}

TEST(PostingTableTest, AddAllMatchesAddingOneByOne) {
  // Runs of every length around the pipeline's depth, keys old and new, into a table that starts
  // tiny (crowded probe runs) and grows past the size where its slots come from whole huge pages;
  // runs longer than a log chunk get one of their own.
  PostingTable table(4, 99);
  PostingTable reference(4, 99);
  std::map<uint32_t, std::vector<uint32_t>> expected;
  std::mt19937 random(3);
  uint32_t next_key = 0;
  std::vector<uint32_t> run;
  for (uint32_t id = 0; table.size() < 600000; ++id) {
    const size_t length = id < 200 ? id % 40 : 1 + random() % 2000;
    run.clear();
    if (id == 300) {  // longer than a log chunk
      for (size_t k = 0; k < 20000; ++k)
        run.push_back(kTop | next_key++);
    }
    for (size_t k = 0; k < length && id != 300; ++k) {
      // Half new keys, half keys seen before (distinct within the run).
      const uint32_t low =
          k % 2 == 0 || next_key == 0 ? next_key++ : (next_key - 1 - k / 2) * 7919 & kLowMask;
      if (std::find(run.begin(), run.end(), kTop | low) == run.end())
        run.push_back(kTop | low);
    }
    uint64_t expected_cost = 0;
    for (const uint32_t key : run) {
      expected_cost += reference.add(key, id);
      expected[key].push_back(id);
    }
    ASSERT_EQ(table.add_all(run, id), expected_cost) << id;
  }
  ASSERT_EQ(table.size(), expected.size());
  EXPECT_EQ(lists_of(table), expected);
  EXPECT_EQ(lists_of(reference), expected);
}

TEST(PostingTableTest, TablesOfOnePoolKeepTheirListsAndFreeItWithTheLast) {
  // Two tables fill one pool in turns, growing from tiny (slot arrays outgrown inside the pool,
  // then cut into log chunks); moves leave empty tables behind and keep the pool alive.
  auto pool = std::make_shared<PagePool>();
  const std::weak_ptr<PagePool> watch = pool;
  std::vector<PostingTable> tables;
  tables.emplace_back(4, 1, pool);
  tables.emplace_back(4, 2, pool);
  pool.reset();
  std::vector<std::map<uint32_t, std::vector<uint32_t>>> expected(tables.size());
  std::mt19937 random(11);
  for (uint32_t id = 0; id < 30000; ++id) {
    const size_t t = id % 2;
    const uint32_t key = id % 3 == 0 ? 5 : random() % 4000;
    tables[t].add(key, id);
    expected[t][key].push_back(id);
  }
  PostingTable moved = std::move(tables[0]);
  EXPECT_TRUE(tables[0].empty());
  EXPECT_TRUE(keys_of(tables[0]).empty());
  EXPECT_EQ(tables[0].reserved_bytes(), 0u);
  tables[0] = std::move(moved);
  EXPECT_TRUE(moved.empty());
  for (size_t t = 0; t < tables.size(); ++t) {
    ASSERT_EQ(tables[t].size(), expected[t].size());
    EXPECT_EQ(lists_of(tables[t]), expected[t]) << t;
  }

  // A moved-from table takes new lists on a pool of its own.
  EXPECT_EQ(moved.add(9, 1), PostingTable::kNgramEntryCost);
  for (uint32_t id = 2; id <= 40; ++id)
    moved.add(9, id);
  EXPECT_EQ(ids_of(moved, 9).size(), 40u);

  tables[0] = PostingTable();
  EXPECT_FALSE(watch.expired());
  tables[1] = PostingTable();
  EXPECT_TRUE(watch.expired());
}

TEST(TakeKeyIdsTest, TakesOneKeysIdsAndTellsWhetherTheyAscend) {
  const struct {
    std::vector<uint32_t> held;  // in `ids` before
    std::vector<uint32_t> key_ids;
    bool ascending;
  } rows[] = {
      {{}, {0}, true},     {{}, {0, 1, 7, UINT32_MAX}, true},
      {{}, {3, 2}, false}, {{}, {4, 4}, false},   // a repeat is not ascending
      {{5}, {6, 9}, true}, {{5}, {5, 9}, false},  // compared with what `ids` held
      {{5}, {0}, false},
  };
  for (const auto& row : rows) {
    std::vector<uint64_t> postings = {pack_key(1, 100)};
    for (const uint32_t id : row.key_ids)
      postings.push_back(pack_key(2, id));
    postings.push_back(pack_key(3, 0));
    std::vector<uint32_t> ids = row.held;
    bool ascending = !row.ascending;
    EXPECT_EQ(take_key_ids(postings, 1, ids, ascending), 1 + row.key_ids.size());
    EXPECT_EQ(ascending, row.ascending) << ::testing::PrintToString(row.key_ids);
    std::vector<uint32_t> expected = row.held;
    expected.insert(expected.end(), row.key_ids.begin(), row.key_ids.end());
    EXPECT_EQ(ids, expected);
  }
}

TEST(RadixSortTest, SortsByKeyAcrossSizesKeepingTheOrderOfEqualKeys) {
  std::mt19937 random(9);
  // Keys over all 32 bits; sharing their top byte, as within one shard; from a narrow range, so
  // that many are equal; all equal.
  const std::function<uint32_t()> keys[] = {
      [&] { return static_cast<uint32_t>(random()); },
      [&] { return 0xAB000000u | (random() & 0xFFFFFF); },
      [&] { return 0xAB000000u | (random() % 100 << 7); },
      [] { return 7u; },
  };
  for (const size_t n : {0u, 1u, 255u, 256u, 5000u}) {
    for (size_t kind = 0; kind < std::size(keys); ++kind) {
      std::vector<uint64_t> items;
      for (size_t i = 0; i < n; ++i)  // payloads in no particular order
        items.push_back(pack_key(keys[kind](), static_cast<uint32_t>(random())));
      std::vector<uint64_t> expected = items;
      std::stable_sort(expected.begin(), expected.end(),
                       [](uint64_t a, uint64_t b) { return packed_key(a) < packed_key(b); });
      std::vector<uint64_t> scratch;
      sort_by_key(items, scratch);
      EXPECT_EQ(items, expected) << n << " " << kind;
    }
  }
}

}  // namespace
}  // namespace dovra::postings
