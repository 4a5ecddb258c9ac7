/*
 * Checks the parts of a build run that can be tested with literal values alone: how a pool size
 * comes out of two texts and a processor count, which commit texts are accepted, and what the
 * memory-limit lines say.
 */
#include "dovra/tool/build_run.h"

#include <gtest/gtest.h>

namespace dovra::tool {
namespace {

TEST(PoolThreadCountTest, VariablesThenProcessors) {
  using Text = std::optional<std::string_view>;
  // An empty string is a variable that is set but holds no number, so the secondary one is read,
  // just as for "x". The cap has to come before the narrowing to 32 bits: 18446744073709551615
  // must give 65535.
  const struct {
    Text primary;
    Text secondary;
    uint32_t processors;
    uint32_t expected;
  } rows[] = {
      {{}, {}, 8, 8},
      {{}, {}, 0, 1},
      {"3", {}, 8, 3},
      {"+3", "5", 8, 3},
      {"0", "5", 8, 8},  // 0 means every processor; the older variable is not read
      {"0", {}, 0, 1},
      {"x", "5", 8, 5},
      {"-1", "5", 8, 5},
      {"", "5", 8, 5},
      {" 3", {}, 8, 8},
      {"99999999999999999999", "2", 8, 2},  // beyond 64 bits: not a number
      {{}, "0", 8, 8},
      {{}, "junk", 8, 8},
      {"\xff", "4", 8, 4},
      {"70000", {}, 8, 65535},
      {"18446744073709551615", {}, 8, 65535},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pool_thread_count(row.primary, row.secondary, row.processors), row.expected)
        << row.primary.value_or("(unset)") << " / " << row.secondary.value_or("(unset)");
  }
}

TEST(ResolveCommitTest, FortyHexDigitsOnly) {
  // The worktree does not exist, so this passes only while a given commit is parsed without
  // opening a repository.
  auto id = resolve_commit("0123456789ABCDEFabcdef0123456789abcdef01", "/nonexistent");
  ASSERT_TRUE(id);
  EXPECT_EQ(to_hex(*id), "0123456789abcdefabcdef0123456789abcdef01");
  // Length is checked before characters, and in bytes: "caf", a two-byte letter and 35 zeros make
  // 40, so that row fails on the character.
  const struct {
    std::string commit;
    std::string message;
  } rows[] = {
      {"HEAD", "A hash sized 4 hexadecimal characters is invalid"},
      {"abc1234", "A hash sized 7 hexadecimal characters is invalid"},
      {"", "A hash sized 0 hexadecimal characters is invalid"},
      {std::string(39, 'a') + "g", "Invalid character encountered"},
      {"caf\xc3\xa9" + std::string(35, '0'), "Invalid character encountered"},
  };
  for (const auto& row : rows) {
    auto result = resolve_commit(row.commit, "/nonexistent");
    ASSERT_FALSE(result) << row.commit;
    EXPECT_EQ(result.error().message(), row.message);
  }
}

TEST(MemoryLimitLinesTest, WarnsBelowTheMinimum) {
  EXPECT_EQ(memory_limit_lines(0, "/c/dovra-spill-abcdef"),
            "Warning: memory limit 0MB is below minimum (64MB), using 64MB instead\n"
            "Using memory-bounded indexing with 64MB limit (spill dir: /c/dovra-spill-abcdef)\n");
  EXPECT_EQ(memory_limit_lines(64, "/c/s"),
            "Using memory-bounded indexing with 64MB limit (spill dir: /c/s)\n");
  // The lone byte 0xff is shown as U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(memory_limit_lines(65, "/c/\xff"),
            "Using memory-bounded indexing with 65MB limit (spill dir: /c/\xef\xbf\xbd)\n");
}

}  // namespace
}  // namespace dovra::tool
