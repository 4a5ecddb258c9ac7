#include "dovra/tool/memory_limit.h"

#include <gtest/gtest.h>

namespace dovra::tool {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(DefaultMemoryLimitTest, IsAQuarterOfPhysicalMemoryNeverBelow64) {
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
  EXPECT_EQ(&first, &default_memory_limit_text());
  EXPECT_EQ(first, std::to_string(default_memory_limit_mb()));
  EXPECT_GE(default_memory_limit_mb(), 64u);
}

TEST(ParseMemoryLimitTest, AcceptsOnlyPlainDecimal) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> value;
    std::string_view error;
  } rows[] = {
      {"512", 512, ""},
      {"+512", 512, ""},
      {"0", 0, ""},
      {"010", 10, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", {}, "number too large to fit in target type"},
      {"99999999999999999999999", {}, "number too large to fit in target type"},
      {"", {}, "cannot parse integer from empty string"},
      {"+", {}, "invalid digit found in string"},
      {"-", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {"1.5", {}, "invalid digit found in string"},
      {"0x40", {}, "invalid digit found in string"},
      {" 64", {}, "invalid digit found in string"},
      {"64 ", {}, "invalid digit found in string"},
      {"++1", {}, "invalid digit found in string"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_memory_limit(row.text);
    if (row.value) {
      ASSERT_TRUE(parsed) << row.text;
      EXPECT_EQ(*parsed, *row.value) << row.text;
    } else {
      ASSERT_FALSE(parsed) << row.text;
      EXPECT_EQ(parsed.error().message(), row.error) << row.text;
    }
  }
}

}  // namespace
}  // namespace dovra::tool
