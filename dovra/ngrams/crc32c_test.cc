/*
 * Checks CRC-32C against fixed values, the dispatching and table-driven functions against each
 * other, and the polynomial helpers against identities between powers of x. The random inputs come
 * from fixed seeds, so a failure repeats on the next run.
 */
#include "dovra/ngrams/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace dovra::ngrams {
namespace {

// Bytes in arithmetic progression: bytes_from(31, -1, 32) counts down from 31 to 0.
std::string bytes_from(int first, int step, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s.push_back(static_cast<char>(first + i * step));
  }
  return s;
}

TEST(Crc32c, StandardValues) {
  const struct {
    std::string input;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {"a", 0xC1D04330},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
      {bytes_from(0, 1, 32), 0x46DD794E},
      {bytes_from(31, -1, 32), 0x113FDB5C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.input), c.crc) << c.input.size();
    EXPECT_EQ(crc32c_portable(c.input), c.crc) << c.input.size();
  }
}

TEST(Crc32c, HardwareAndPortableAgreeOnEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string buffer(300, '\0');
  for (char& ch : buffer) {
    ch = static_cast<char>(rng());
  }
  // Eight consecutive offsets start the 8-byte steps at every alignment.
  for (size_t offset = 0; offset < 8; ++offset) {
    // Takes every length up to 16, then widening gaps: 16 is followed by 18, 32 by 35.
    for (size_t length = 0; offset + length <= buffer.size(); length += 1 + length / 16) {
      std::string_view piece = std::string_view(buffer).substr(offset, length);
      ASSERT_EQ(crc32c(piece), crc32c_portable(piece)) << offset << " " << length;
    }
  }
}

TEST(Crc32c, PolynomialArithmetic) {
  constexpr uint32_t kOne = 0x80000000;
  EXPECT_EQ(crc32c_x_power(0), kOne);
  EXPECT_EQ(crc32c_x_power(1), kOne >> 1);
  EXPECT_EQ(crc32c_multiply(crc32c_x_power(-1), crc32c_x_power(1)), kOne);
  // A negative and a positive power must meet: -33 + 40 = 7.
  EXPECT_EQ(crc32c_multiply(crc32c_x_power(-33), crc32c_x_power(40)), crc32c_x_power(7));

  // Moving a register state over L zero bytes multiplies it by x^(8L).
  std::mt19937 rng(11);
  const std::string zeros(100, '\0');
  // Multiples of 7 up to 98 leave varying tails after the 8-byte steps; length 0 must return the
  // state unchanged.
  for (size_t length = 0; length < zeros.size(); length += 7) {
    uint32_t state = static_cast<uint32_t>(rng());
    uint32_t moved =
        crc32c_portable_update(state, reinterpret_cast<const uint8_t*>(zeros.data()), length);
    EXPECT_EQ(moved, crc32c_multiply(state, crc32c_x_power(static_cast<int64_t>(8 * length))));
  }
}

}  // namespace
}  // namespace dovra::ngrams
