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

}  // namespace
}  // namespace common
