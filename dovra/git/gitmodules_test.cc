/*
 * Checks the submodule parser against short texts, in one table of accepted inputs with their
 * entries and one list of rejected inputs. The accepted rows cover repeated sections, CRLF
 * endings, the dotted header form, quoting, escapes and continuations.
 */
#include "dovra/git/gitmodules.h"

#include <gtest/gtest.h>

namespace dovra::git {
namespace {

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Flattens the entries into pairs that can be compared. A failed parse is reported here and gives
// an empty list, so the remaining rows still run.
Entries parse(std::string_view text) {
  auto entries = parse_gitmodules(text);
  EXPECT_TRUE(entries.has_value()) << entries.error().message();
  Entries flat;
  if (entries) {
    for (auto& e : *entries)
      flat.emplace_back(e.name, e.path);
  }
  return flat;
}

TEST(GitmodulesTest, ReadsSubmodulePaths) {
  // In the row with a continuation the backslash and newline vanish, but the two blanks that open
  // the next line stay in the value.
  const struct {
    std::string_view text;
    Entries expected;
  } rows[] = {
      {"[submodule \"a\"]\n\tpath = libs/a\n\turl = ../a\n[submodule \"b\"]\n\tpath = b\n",
       {{"a", "libs/a"}, {"b", "b"}}},
      // Repeated sections: listed once at the first place, the last value wins.
      {"[submodule \"a\"]\npath = one\n[submodule \"b\"]\npath = b\n[submodule \"a\"]\npath = "
       "two\n",
       {{"a", "two"}, {"b", "b"}}},
      {"[Submodule \"Mixed\"]\r\n  PATH = x \r\n", {{"Mixed", "x"}}},
      {"[submodule.legacy]\npath = old\n", {{"legacy", "old"}}},
      {"# comment\n; other\n[submodule \"c\"] path = same-line # trailing\n", {{"c", "same-line"}}},
      {"[submodule \"q\\\"uote\"]\npath = \"spaced name \" ; comment\n",
       {{"q\"uote", "spaced name "}}},
      {"[submodule \"e\"]\npath = a\\\\b\\tc\\\n  continued\n", {{"e", "a\\b\tc  continued"}}},
      {"[submodule \"n\"]\npath\n", {{"n", std::nullopt}}},
      {"[submodule \"u\"]\nurl = x\n", {{"u", std::nullopt}}},
      // An include is not followed: its path is not a submodule's.
      {"[include]\npath = /etc/passwd\n[submodule \"i\"]\npath = i\n", {{"i", "i"}}},
      {"[core]\nbare = false\n", {}},
      {"", {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(parse(row.text), row.expected) << row.text;
}

TEST(GitmodulesTest, RejectsMalformedText) {
  // In turn: a header without its bracket, an open subsection quote, an open value quote, the
  // unknown escape \e, a line that starts with "=", and an empty header.
  for (std::string_view text : {
           "[submodule \"a\"\npath = x\n",
           "[submodule \"a]\n",
           "[submodule \"a\"]\npath = \"unterminated\n",
           "[submodule \"a\"]\npath = bad\\escape\n",
           "= value\n",
           "[]\n",
       }) {
    auto entries = parse_gitmodules(text);
    ASSERT_FALSE(entries.has_value()) << text;
    // Only the prefix is compared, since the reason and line number after it differ by row.
    EXPECT_TRUE(entries.error().message().starts_with("invalid .gitmodules: "))
        << entries.error().message();
  }
}

}  // namespace
}  // namespace dovra::git
