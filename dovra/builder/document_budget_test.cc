#include "dovra/builder/document_budget.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovra::builder {
namespace {

using namespace std::chrono_literals;

// Takes `bytes` on a thread of its own; `done` is set once the take returned.
struct Taker {
  Taker(DocumentBudget& budget, uint64_t bytes)
      : thread([&budget, bytes, this] {
          budget.take(bytes);
          done = true;
        }) {}
  std::atomic<bool> done = false;
  std::jthread thread;
};

TEST(DocumentBudgetTest, TakesWhatFitsAtOnce) {
  struct Case {
    uint64_t bound;
    std::vector<uint64_t> taken;  // all fit together, or each first one is alone
  };
  const Case cases[] = {
      {100, {40, 60}},  // exactly the bound
      {100, {250}},     // larger than the bound, but alone
      {100, {0, 0, 100}},
  };
  for (const Case& c : cases) {
    DocumentBudget budget;
    budget.set_bytes(c.bound);
    for (const uint64_t bytes : c.taken)
      budget.take(bytes);  // would hang if it waited
    for (const uint64_t bytes : c.taken)
      budget.give_back(bytes);
  }
  DocumentBudget unbounded;
  for (int i = 0; i < 100; ++i)
    unbounded.take(uint64_t{1} << 40);
}

TEST(DocumentBudgetTest, WaitsUntilEnoughIsGivenBack) {
  DocumentBudget budget;
  budget.set_bytes(100);
  budget.take(70);
  budget.take(20);
  Taker waiting(budget, 50);  // fits only once the 70 are back
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.done);
  budget.give_back(20);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.done);  // 70 + 50 still do not fit
  budget.give_back(70);
  waiting.thread.join();
  EXPECT_TRUE(waiting.done);
}

TEST(DocumentBudgetTest, LargerThanTheBoundWaitsToBeAlone) {
  DocumentBudget budget;
  budget.set_bytes(100);
  budget.take(10);
  Taker large(budget, 500);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(large.done);
  budget.give_back(10);
  large.thread.join();
  EXPECT_TRUE(large.done);
  budget.give_back(500);
  budget.take(100);  // everything back: the whole bound is free again
}

}  // namespace
}  // namespace dovra::builder
