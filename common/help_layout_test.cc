#include "common/help_layout.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(HelpLayout, PadsToTheLongestLeftSideAndWrapsAt100Columns) {
  std::string long_help;
  for (int i = 0; i < 30; ++i)
    long_help += "word ";
  long_help.pop_back();
  const HelpRow rows[] = {{"-a", "short"}, {"--longer <X>", long_help}, {"bare", ""}};
  std::string out;
  append_help_rows(out, rows);
  // Help column: 2 + 12 + 2 = 16; "word" and a space take 5 columns, so 16 + 4 + 5 * 16 = 100
  // fits 17 words on the first line.
  std::string words_17, words_13;
  for (int i = 0; i < 17; ++i)
    words_17 += i == 0 ? "word" : " word";
  for (int i = 0; i < 13; ++i)
    words_13 += i == 0 ? "word" : " word";
  EXPECT_EQ(out,
            "  -a            short\n"
            "  --longer <X>  " +
                words_17 + "\n" + std::string(16, ' ') + words_13 + "\n" + "  bare\n");
}

}  // namespace
}  // namespace common
