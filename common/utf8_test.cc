/*
 * Checks UTF-8 validation, first-sequence length, lossy repair and encoding against hand-written
 * byte strings, many of them at the limits of the encoding rules.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    // Owns its bytes; a plain literal would end at its first NUL, so the row with an embedded NUL
    // gives its length.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"abcdefgh\x80", false},  // lone continuation after a fast run
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, SequenceLengthOfTheFirstSequence) {
  const struct {
    std::string_view text;
    size_t length;
  } rows[] = {
      {"", 0},
      {"ab", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xE2\x82", 0},      // truncated
      {"\xED\xA0\x80", 0},  // surrogate
      {"\x80", 0},
  };
  for (const auto& row : rows)
    EXPECT_EQ(utf8_sequence_length(row.text), row.length) << row.text;
}

TEST(Utf8, LossyReplacesEachIllFormedSubpart) {
  EXPECT_EQ(to_utf8_lossy("ok"), "ok");
  // The literal is split because b is a hex digit and would extend the \xFF escape.
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one maximal subpart.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"
                          "x"),
            "\xEF\xBF\xBD"
            "x");
  // 0xC0 can start no sequence and 0xAF is a lone continuation byte, so each is a subpart of its
  // own.
  EXPECT_EQ(to_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, AppendEncodesEachLength) {
  // Both sides of each length limit: 0x7FF still fits two bytes (0xC0 | 0x1F, then 0x80 | 0x3F),
  // while 0x800 needs three.
  const struct {
    char32_t code_point;
    std::string_view bytes;
  } rows[] = {
      {U'\0', std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& row : rows) {
    std::string out = "x";
    append_utf8(out, row.code_point);
    // The cast is needed because C++20 deletes output of char32_t to a narrow stream.
    EXPECT_EQ(out, "x" + std::string(row.bytes)) << static_cast<uint32_t>(row.code_point);
  }
}

}  // namespace
}  // namespace common
