/*
 * Compares JSON, message and path quoting with exact expected text, covering control characters,
 * NUL, C1 controls and ill-formed UTF-8.
 */
#include "common/quoted_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(AppendJsonString, Escapes) {
  std::string out;
  // The explicit length of 17 keeps the trailing NUL and counts U+00E9 as two bytes.
  append_json_string(out, std::string_view("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\u00e9\0", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\u00e9\\u0000\"");
}

TEST(QuoteForMessage, EscapesControls) {
  EXPECT_EQ(quote_for_message("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Ten bytes, as U+0085 and U+00E9 take two each.
  EXPECT_EQ(quote_for_message(std::string_view("\t\n\r\0\x1b\x7f\u0085\u00e9", 10)),
            "\"\\t\\n\\r\\0\\u{1b}\\u{7f}\\u{85}\u00e9\"");
  EXPECT_EQ(escape_controls_for_message("a\"\x1b[31m"), "a\"\\u{1b}[31m");
}

TEST(QuotePathTest, EscapesLikeADebugString) {
  // U+0085 and U+00A0 share the lead byte 0xC2, but only the first is a control. The surrogate and
  // the truncated sequence are escaped byte by byte.
  const struct {
    std::string_view path;
    std::string_view quoted;
  } rows[] = {
      {"/tmp/a b", R"("/tmp/a b")"},
      {R"(C:\src\app)", R"("C:\\src\\app")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")"},
      {std::string_view("nul\0bel\x07", 8), R"("nul\u{0}bel\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"nel\xc2\x85", R"("nel\u{85}")"},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
      {"sur\xed\xa0\x80", R"("sur\xed\xa0\x80")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(quote_path(row.path), row.quoted) << row.path;
}

}  // namespace
}  // namespace common
