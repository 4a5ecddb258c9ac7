/*
 * Tests append_shortest_double in two ways: a table fixes the exact layout, above all where plain
 * and exponent form meet, and a random run proves that the text loses nothing.
 */
#include "sandbox/policy/json_number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace sandbox::policy {
namespace {

std::string shortest(double value) {
  std::string out;
  append_shortest_double(out, value);
  return out;
}

TEST(AppendShortestDouble, Layout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e100, "1e100"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shortest(c.value), c.text);
}

TEST(AppendShortestDouble, ReadsBackExactly) {
  // The fixed seed makes each run try the same values.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers reach every exponent, including subnormals;
    // infinities and NaNs turn up too and are passed over.
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value))
      continue;
    const std::string text = shortest(value);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    // Compares bits, since == would take 0.0 and -0.0 for equal.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

}  // namespace
}  // namespace sandbox::policy
