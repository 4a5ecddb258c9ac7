#include "sandbox/runner/environment_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sandbox::runner {
namespace {

TEST(EnvironmentBlockTest, EncodeWide) {
  EXPECT_EQ(encode_wide(""), u"");
  EXPECT_EQ(encode_wide("a=b"), u"a=b");
  // U+20AC in one unit; U+1F600 as a surrogate pair.
  EXPECT_EQ(encode_wide("\xe2\x82\xac\xf0\x9f\x98\x80"), std::u16string({0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(encode_wide("a\xff"), std::u16string({u'a', 0xFFFD}));
}

TEST(EnvironmentBlockTest, KeyOrder) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool less;
  };
  const Case cases[] = {
      {"PATH", "Path", true},  // equal upper-cased: raw bytes decide
      {"Path", "PATH", false},  {"a", "B", true},
      {"_X", "a", false},        // '_' (0x5F) after 'A' (0x41)
      {"Z", "\xc3\xa4", true},   // "ä" upper-cases to "Ä", U+00C4, after 'Z'
      {"SS", "\xc3\x9f", true},  // "ß" upper-cases to "SS": equal, raw bytes decide
      {"\xc3\x9f", "ST", true},  // "SS" before "ST"
      {"A", "AB", true},        {"=C:", "A", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env_key_less({std::string(c.a), ""}, {std::string(c.b), ""}), c.less)
        << c.a << " < " << c.b;
  }
}

TEST(EnvironmentBlockTest, SortAndBlock) {
  std::vector<EnvEntry> entries = {
      {"windir", "C:\\Windows"}, {"Path", "b"},    {"PATH", "a"}, {"=C:", "C:\\"},
      {"ALLUSERSPROFILE", "x"},  {"\xc3\x9f", "s"}};
  sort_env_entries(entries);
  std::vector<std::string> names;
  for (const auto& entry : entries)
    names.push_back(entry.first);
  EXPECT_THAT(names, ::testing::ElementsAre("=C:", "ALLUSERSPROFILE", "PATH", "Path", "\xc3\x9f",
                                            "windir"));

  const std::vector<EnvEntry> two = {{"A", "1"}, {"B", ""}};
  const std::u16string block = environment_block(two);
  EXPECT_EQ(block, std::u16string(u"A=1\0B=\0\0", 8));
  EXPECT_EQ(block.size(), 8u);
}

}  // namespace
}  // namespace sandbox::runner
