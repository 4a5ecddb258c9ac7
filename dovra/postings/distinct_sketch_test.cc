#include "dovra/postings/distinct_sketch.h"

#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace dovra::postings {
namespace {

uint64_t mixed(uint64_t key) {
  uint64_t x = key * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return x * 0xBF58476D1CE4E5B9ull;
}

TEST(DistinctSketchTest, EmptyEstimatesNothing) {
  EXPECT_EQ(DistinctSketch().estimate(), 0.0);
}

TEST(DistinctSketchTest, EstimatesWithinAFewPercent) {
  // Consecutive and random keys, few (counted over the empty registers) and many, each key
  // added several times. The standard error is about 3%: the bound is three of them.
  std::mt19937_64 random(11);
  for (const uint64_t distinct : {1u, 10u, 300u, 2000u, 5000u, 100000u, 3000000u}) {
    for (const bool consecutive : {true, false}) {
      SCOPED_TRACE(testing::Message() << distinct << (consecutive ? " consecutive" : " random"));
      DistinctSketch sketch;
      const uint64_t base = random();
      for (uint64_t i = 0; i < distinct; ++i) {
        const uint64_t key = consecutive ? base + i : random();
        for (int repeat = 0; repeat < 3; ++repeat)
          sketch.add(mixed(key));
      }
      const double error = std::abs(sketch.estimate() / static_cast<double>(distinct) - 1);
      EXPECT_LT(error, 0.1);
    }
  }
}

}  // namespace
}  // namespace dovra::postings
