/*
 * Tests the worker pool, and the bounded channel both with the pool's threads and on a single
 * thread. The tasks given to the pool depend on running together: in one, each copy waits for the
 * others, and in another, receivers empty the channel while one worker fills it. Results are
 * gathered per worker or under a lock and checked after the broadcast has returned.
 */
#include "dovra/builder/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/builder/bounded_channel.h"

namespace dovra::builder {
namespace {

TEST(WorkerPoolTest, BroadcastRunsOnEveryWorkerAtOnce) {
  for (size_t threads : {1, 3, 8}) {
    auto pool = WorkerPool::create(threads);
    ASSERT_TRUE(pool.has_value());
    ASSERT_EQ((*pool)->thread_count(), threads);
    // Several rounds on one pool show that its workers return to waiting and take the next task.
    for (int round = 0; round < 3; ++round) {
      // Every copy waits until all copies have arrived: only passes when they run together.
      std::atomic<size_t> arrived = 0;
      std::mutex mutex;
      std::set<size_t> indexes;
      std::set<std::thread::id> ids;
      (*pool)->broadcast([&](size_t index) {
        ++arrived;
        while (arrived.load() < threads)
          std::this_thread::yield();
        std::lock_guard lock(mutex);
        indexes.insert(index);
        ids.insert(std::this_thread::get_id());
      });
      EXPECT_EQ(indexes.size(), threads);
      EXPECT_EQ(ids.size(), threads);
      // With as many distinct indexes as threads, a largest one of threads - 1 means they are
      // exactly 0 to threads - 1.
      EXPECT_EQ(*indexes.rbegin(), threads - 1);
    }
  }
}

TEST(WorkerPoolTest, ZeroThreadsMeansOne) {
  auto pool = WorkerPool::create(0);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->thread_count(), 1u);
}

TEST(BoundedChannelTest, EveryItemReachesExactlyOneReceiver) {
  constexpr int kItems = 10000;
  BoundedChannel<int> channel(256);
  auto pool = WorkerPool::create(4);
  ASSERT_TRUE(pool.has_value());
  std::vector<std::vector<int>> received(4);
  std::atomic<bool> sender_claimed = false;
  (*pool)->broadcast([&](size_t index) {
    // The exchange returns false to one worker only, which becomes the sender; it joins the
    // receivers once its sender object is gone.
    if (!sender_claimed.exchange(true)) {
      ChannelSender<int> sender(channel);
      for (int i = 0; i < kItems; ++i)
        sender.send(i);
    }
    while (auto item = channel.receive())
      received[index].push_back(*item);
  });
  std::vector<int> all;
  for (const auto& part : received)
    all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  // The right count together with the values 0, 1, 2 and so on after sorting rules out both lost
  // and doubled items.
  ASSERT_EQ(all.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i)
    EXPECT_EQ(all[i], i);
}

TEST(BoundedChannelTest, TrySendRefusesWhenFullAndCloseDrains) {
  BoundedChannel<std::string> channel(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(channel.try_send(a));
  EXPECT_TRUE(channel.try_send(b));
  EXPECT_FALSE(channel.try_send(c));
  // A refused item stays with the caller unchanged, so it can be sent again.
  EXPECT_EQ(c, "c");
  channel.close();
  EXPECT_EQ(channel.receive(), "a");
  EXPECT_EQ(channel.receive(), "b");
  EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace dovra::builder
