/*
 * Runs JsonReader over small tables of texts and checks three things: how an offset becomes a line
 * and column, which kind and value a number text yields, and where skip_value stops. Numbers are
 * compared through describe_number, so one string checks both the kind and the value. The tests
 * play the caller's part in read_number: they read past a leading '-' themselves and pass the sign
 * as a flag.
 */
#include "sandbox/policy/json_reader.h"

#include <gtest/gtest.h>

namespace sandbox::policy {
namespace {

TEST(JsonErrorText, LinesAndColumns) {
  struct Case {
    std::string_view text;
    size_t offset;
    const char* position;
  };
  const Case cases[] = {
      {"", 0, "m at line 1 column 0"},           {"abc", 2, "m at line 1 column 2"},
      {"a\nbc", 2, "m at line 2 column 0"},      {"a\nbc", 3, "m at line 2 column 1"},
      {"a\n\nbc\nd", 7, "m at line 4 column 1"}, {"ab", 9, "m at line 1 column 2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_error_text(JsonError{"m", c.offset}, c.text), c.position);
}

TEST(JsonReader, Numbers) {
  struct Case {
    std::string_view text;
    const char* found;  // as messages describe the number
  };
  // The integer limits stand beside their neighbours: 18446744073709551615 is the largest 64-bit
  // unsigned value, and one more becomes a double. Too small a magnitude is no error: 1e-400 gives
  // zero, and -1e-400 keeps its sign.
  const Case cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"-0", "floating point `-0.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1E2", "floating point `100.0`"},
      {"1e+2", "floating point `100.0`"},
      {"12.5e-1", "floating point `1.25`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
      {"4.9e-324", "floating point `5e-324`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-400", "floating point `-0.0`"},
      {"0.000000000000000000000000000001e30", "floating point `1.0`"},
      {"100000000000000000000000000000e-29", "floating point `1.0`"},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.text);
    const bool negative = c.text.front() == '-';
    if (negative)
      reader.advance();
    const auto number = reader.read_number(!negative);
    ASSERT_TRUE(number) << c.text << ": " << number.error().message;
    EXPECT_EQ(describe_number(*number), c.found) << c.text;
  }
}

TEST(JsonReader, NumberErrors) {
  struct Case {
    std::string text;
    const char* result;  // the error, or the number as messages describe it
  };
  // Overflow is an error, positioned after the whole number. In the first long text the 1 is the
  // 400th decimal, so e400 brings it back to exactly 1.0.
  const Case cases[] = {
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // Long texts are rounded as a whole, not digit by digit.
      {"0." + std::string(399, '0') + "1e400", "floating point `1.0`"},
      {"1" + std::string(400, '0') + "e-400", "floating point `1.0`"},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.text);
    const bool negative = c.text.front() == '-';
    if (negative)
      reader.advance();
    const auto number = reader.read_number(!negative);
    EXPECT_EQ(number ? describe_number(*number) : json_error_text(number.error(), c.text),
              c.result);
  }
}

TEST(JsonReader, SkipValueLeavesTheReaderAfterIt) {
  // The commas, brackets and escaped quote inside the array must not end the skip; the next byte
  // found has to be the comma after the outer ']'.
  const std::string_view text = R"( [1, {"a": [true, null]}, "x\"y"] , 5)";
  JsonReader reader(text);
  ASSERT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.skip_space(), ',');
}

}  // namespace
}  // namespace sandbox::policy
