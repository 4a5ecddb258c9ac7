/*
 * Checks parse_json_value and write_compact_json, mostly as a round trip from text to compact
 * text. The remaining tests pin the nesting limit and write values built in code, which can hold
 * what parsing does not produce.
 */
#include "sandbox/policy/json_value.h"

#include <gtest/gtest.h>

#include <limits>

namespace sandbox::policy {
namespace {

TEST(ParseJsonValue, ReadsAndWritesCompactly) {
  struct Case {
    std::string_view text;
    const char* compact;
  };
  // The integers sit at the edges of their types: 18446744073709551615 still fits uint64_t, while
  // one more becomes a double and prints as 1.8446744073709552e19. Likewise 1.0 stays a double and
  // keeps its ".0".
  const Case cases[] = {
      {" { \"b\" : [1, -2, 3.5, true, false, null], \"a\": \"x\" } ",
       "{\"a\":\"x\",\"b\":[1,-2,3.5,true,false,null]}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},  // the last value counts
      {"{\"\\u00e9\":0,\"z\":0,\"Z\":0,\"\":0}", "{\"\":0,\"Z\":0,\"z\":0,\"\u00e9\":0}"},
      {"[1.0, 1e2, 1E20, 0.1, -0.0, 1e-7]", "[1.0,100.0,1e20,0.1,-0.0,1e-7]"},
      {"[18446744073709551615, -9223372036854775808, 18446744073709551616]",
       "[18446744073709551615,-9223372036854775808,1.8446744073709552e19]"},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f\\ud83d\\ude00\"",
       "\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\U0001F600\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"7", "7"},
      // Anything that cannot be read is null.
      {"", "null"},
      {"{\"a\":1,}", "null"},
      {"[1] 2", "null"},
      {"{\"a\":1e999}", "null"},
      {"\"\xff\"", "null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(write_compact_json(parse_json_value(c.text)), c.compact) << c.text;
}

TEST(ParseJsonValue, NestingLimit) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 127 levels are the deepest accepted; one more makes the whole text unreadable, not just its
  // inner part.
  EXPECT_EQ(write_compact_json(parse_json_value(nested(127))), nested(127));
  EXPECT_TRUE(parse_json_value(nested(128)).is_null());
  EXPECT_TRUE(parse_json_value(nested(100000)).is_null());
}

TEST(WriteCompactJson, BuiltValues) {
  JsonObject object;
  // The exact integer type selects the variant alternative, hence uint64_t and int64_t here.
  object["b"] = JsonValue{uint64_t{1}};
  object["a"] = JsonValue{JsonArray{JsonValue{int64_t{-1}}, JsonValue{2.5}, JsonValue{}}};
  object["c"] = JsonValue{std::numeric_limits<double>::infinity()};
  EXPECT_EQ(write_compact_json(JsonValue{std::move(object)}),
            "{\"a\":[-1,2.5,null],\"b\":1,\"c\":null}");
}

}  // namespace
}  // namespace sandbox::policy
