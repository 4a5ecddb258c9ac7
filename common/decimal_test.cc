/*
 * Runs a table of texts through the parser and compares each row's value or exact error message.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <optional>

namespace common {
namespace {

// The two rows at 2^64 differ only in the last digit: value is 1844674407370955161 before it,
// which equals the limit for 5 but passes the limit 1844674407370955160 for 6.
TEST(ParseDecimalTest, AcceptsOnlyPlainDecimal) {
  const struct {
    std::string_view text;
    // Empty when the parse must fail; `error` then holds the expected message.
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
    auto parsed = parse_decimal_u64(row.text);
    if (row.value) {
      // ASSERT leaves the test here, because dereferencing a failed result is undefined.
      ASSERT_TRUE(parsed) << row.text;
      EXPECT_EQ(*parsed, *row.value) << row.text;
    } else {
      ASSERT_FALSE(parsed) << row.text;
      EXPECT_EQ(parsed.error().message(), row.error) << row.text;
    }
  }
}

}  // namespace
}  // namespace common
