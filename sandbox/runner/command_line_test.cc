/*
 * Compares quoted arguments and a joined line with literal expected text.
 */
#include "sandbox/runner/command_line.h"

#include <vector>

#include <gtest/gtest.h>

namespace sandbox::runner {
namespace {

TEST(CommandLineTest, QuotesByTheWindowsRules) {
  struct Case {
    std::string_view argument;
    std::string_view quoted;
  };
  // Arguments without blanks or quotes keep their backslashes, even at the end, while "C:\Program
  // Files\" needs its last one doubled before the closing quote. A backslash in the middle of a
  // quoted argument, as in "a\b c", stays single.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
      {"a\\\\b", "a\\\\b"},
      {"two words", "\"two words\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\Program Files\\\\", "\"C:\\Program Files\\\\\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"x \\\\\"y", "\"x \\\\\\\\\\\"y\""},  // two backslashes and a quote: five and the quote
      {"a\\b c", "\"a\\b c\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"no\xc2\xa0"
       "break",
       "\"no\xc2\xa0"
       "break\""},  // U+00A0
      {"ideo\xe3\x80\x80"
       "space",
       "\"ideo\xe3\x80\x80"
       "space\""},                                         // U+3000
      {"next\xc2\x85line", "\"next\xc2\x85line\""},        // U+0085
      {"zero\xe2\x80\x8bwidth", "zero\xe2\x80\x8bwidth"},  // U+200B is no white space
      {"{\"allow\":[\"a b\"]}", "\"{\\\"allow\\\":[\\\"a b\\\"]}\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

TEST(CommandLineTest, JoinsQuotedArgumentsWithBlanks) {
  const std::vector<std::string> arguments = {"cmd", "", "a b", "c"};
  // The empty argument must appear as a pair of quotes, or the parser would see three arguments
  // instead of four.
  EXPECT_EQ(windows_command_line(arguments), "cmd \"\" \"a b\" c");
  const std::vector<std::string> empty_only = {""};
  // A list with one empty argument differs from an empty list, which would give an empty line.
  EXPECT_EQ(windows_command_line(empty_only), "\"\"");
}

}  // namespace
}  // namespace sandbox::runner
