/*
 * Checks the byte-to-text direction and the digit-to-value direction separately.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace common {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  const std::array<uint8_t, 5> bytes = {0x00, 0x0f, 0xa0, 0x7e, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa07eff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, DigitValuesInEitherCase) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // Mostly direct neighbours of the accepted ranges, such as '/' before '0' and ':' after '9', to
  // catch off-by-one bounds.
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'})
    EXPECT_EQ(hex_digit_value(c), -1) << c;
}

}  // namespace
}  // namespace common
