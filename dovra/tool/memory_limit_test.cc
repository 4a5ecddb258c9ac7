/*
 * Checks the quarter calculation on fixed byte counts, then the cached text against this machine's
 * real memory.
 */
#include "dovra/tool/memory_limit.h"

#include <gtest/gtest.h>

namespace dovra::tool {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(DefaultMemoryLimitTest, IsAQuarterOfPhysicalMemoryNeverBelow64) {
  // One more megabyte of limit needs 4 MiB more memory, so a total one byte short of that still
  // gives 4096. At 256 MiB the quarter is exactly 64, and smaller totals stay there.
  const struct {
    uint64_t total;
    uint64_t expected_mb;
  } rows[] = {
      {16 * kGiB, 4096},
      {32 * kGiB, 8192},
      {16 * kGiB + 4 * kMiB - 1, 4096},
      {16 * kGiB + 4 * kMiB, 4097},
      {260 * kMiB, 65},
      {256 * kMiB, 64},
      {1, 64},
      {0, 64},
      {UINT64_MAX, UINT64_MAX / (4 * kMiB)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(default_memory_limit_mb_for(row.total), row.expected_mb) << row.total;
  }
  EXPECT_EQ(std::to_string(default_memory_limit_mb_for(UINT64_MAX)).size(), 13u);
}

TEST(DefaultMemoryLimitTest, TextIsComputedOnce) {
  const std::string& first = default_memory_limit_text();
  // Equal addresses show that both calls return the same string object.
  EXPECT_EQ(&first, &default_memory_limit_text());
  EXPECT_EQ(first, std::to_string(default_memory_limit_mb()));
  EXPECT_GE(default_memory_limit_mb(), 64u);
}

}  // namespace
}  // namespace dovra::tool
