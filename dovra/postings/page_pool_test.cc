#include "dovra/postings/page_pool.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dovra::postings {
namespace {

struct Range {
  uintptr_t begin;
  uintptr_t end;
};

// Every range is aligned, zero-filled and overlaps no other; fills each so that a later overlap
// would show.
void expect_fresh_and_apart(std::vector<Range> ranges) {
  for (const Range& r : ranges) {
    EXPECT_EQ(r.begin % PagePool::kAlignment, 0u);
    auto* const bytes = reinterpret_cast<unsigned char*>(r.begin);
    EXPECT_TRUE(
        std::all_of(bytes, bytes + (r.end - r.begin), [](unsigned char b) { return b == 0; }));
    std::fill(bytes, bytes + (r.end - r.begin), 0xA5);
  }
  std::sort(ranges.begin(), ranges.end(), [](Range a, Range b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i)
    EXPECT_LE(ranges[i - 1].end, ranges[i].begin);
}

TEST(PagePoolTest, AllocationsAreAlignedZeroAndApart) {
  // Sizes around the alignment, a slot array, requests past a block and past what is left of
  // one (the rest of the block is kept for later requests).
  const size_t sizes[] = {1,       63,       64,         65,        4096, 280 << 10,
                          3 << 20, 64 << 10, 1900 << 10, 200 << 10, 1,    (2 << 20) - 64};
  PagePool pool;
  std::vector<Range> ranges;
  for (const size_t size : sizes) {
    const auto at = reinterpret_cast<uintptr_t>(pool.allocate(size));
    ranges.push_back({at, at + size});
  }
  expect_fresh_and_apart(ranges);
  EXPECT_EQ(pool.reserved_bytes() % platform::kHugePageBytes, 0u);
  size_t asked = 0;
  for (const size_t size : sizes)
    asked += size;
  EXPECT_GE(pool.reserved_bytes(), asked);
  EXPECT_LE(pool.reserved_bytes(), asked + 4 * platform::kHugePageBytes);
}

TEST(PagePoolTest, HandedBackRangesServeReusedAllocations) {
  PagePool pool;
  auto* const array = static_cast<std::byte*>(pool.allocate(300 << 10));
  const uint64_t reserved = pool.reserved_bytes();
  // Handed back from an unaligned start: only the aligned whole part is reused.
  pool.hand_back(array + 8, (300 << 10) - 8);
  const auto inside = [&](const void* p, size_t bytes) {
    return static_cast<const std::byte*>(p) >= array + 8 &&
           static_cast<const std::byte*>(p) + bytes <= array + (300 << 10);
  };
  std::vector<Range> chunks;
  for (int i = 0; i < 4; ++i) {
    void* chunk = pool.allocate_reused(64 << 10);
    EXPECT_TRUE(inside(chunk, 64 << 10)) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % PagePool::kAlignment, 0u);
    chunks.push_back(
        {reinterpret_cast<uintptr_t>(chunk), reinterpret_cast<uintptr_t>(chunk) + (64 << 10)});
  }
  EXPECT_EQ(pool.reserved_bytes(), reserved);
  // What is left of the range is too small: fresh memory, and zero-filled memory never comes
  // from handed-back ranges.
  void* const beyond = pool.allocate_reused(64 << 10);
  EXPECT_FALSE(inside(beyond, 64 << 10));
  pool.hand_back(beyond, 64 << 10);
  void* const fresh = pool.allocate(64 << 10);
  EXPECT_NE(fresh, beyond);
  chunks.push_back(
      {reinterpret_cast<uintptr_t>(fresh), reinterpret_cast<uintptr_t>(fresh) + (64 << 10)});
  std::sort(chunks.begin(), chunks.end(), [](Range a, Range b) { return a.begin < b.begin; });
  for (size_t i = 1; i < chunks.size(); ++i)
    EXPECT_LE(chunks[i - 1].end, chunks[i].begin);
}

TEST(PagePoolTest, ThreadsShareOnePool) {
  constexpr size_t kThreads = 4;
  constexpr size_t kEach = 200;
  PagePool pool;
  std::vector<std::vector<Range>> taken(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &mine = taken[t], t] {
      for (size_t i = 0; i < kEach; ++i) {
        const size_t size = 64 + (i * 4099 + t * 131) % (96 << 10);
        const auto at = reinterpret_cast<uintptr_t>(pool.allocate(size));
        mine.push_back({at, at + size});
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  std::vector<Range> all;
  for (const auto& mine : taken)
    all.insert(all.end(), mine.begin(), mine.end());
  expect_fresh_and_apart(all);
}

}  // namespace
}  // namespace dovra::postings
