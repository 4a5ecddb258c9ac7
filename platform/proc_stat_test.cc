/*
 * Feeds the stat-line parser well-formed, extreme, malformed and randomly damaged lines, and
 * compares the paths built for chosen process ids. The well-formed names share one tail of fields,
 * so the expected numbers stay the same while the name varies. The random damage comes from a
 * generator with a fixed seed, so a failure can be repeated.
 */
#include "platform/proc_stat.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Fields 3 to 24 after the name, then the rest of a real line.
constexpr std::string_view kTail =
    " S 1 4242 4242 0 -1 4194304 90 0 0 0 7 3 0 0 20 0 1 0 512 2629632 178 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

// The names hold what could mislead a search for the closing parenthesis: "() S)" must give ") S",
// because only the last ')' counts. An empty name, a newline and bytes that are not UTF-8 are
// accepted as well.
TEST(ParseProcStat, ReadsNameParentTimesAndResidentPages) {
  const struct {
    std::string line;
    std::string name;
  } cases[] = {
      {"4242 (sleep)" + std::string(kTail), "sleep"},
      {"4242 (my (odd) name)" + std::string(kTail), "my (odd) name"},
      {"4242 () S)" + std::string(kTail), ") S"},
      {"4242 (a)(b)" + std::string(kTail), "a)(b"},
      {"4242 (two\nlines)" + std::string(kTail), "two\nlines"},
      {"4242 ()" + std::string(kTail), ""},
      {"4242 (\xff\xfe bad)" + std::string(kTail), "\xff\xfe bad"},
  };
  for (const auto& c : cases) {
    const auto stat = parse_proc_stat(c.line);
    ASSERT_TRUE(stat) << c.line;
    EXPECT_EQ(stat->name, c.name);
    EXPECT_EQ(stat->ppid, 1u);
    EXPECT_EQ(stat->user_ticks, 7u);
    EXPECT_EQ(stat->system_ticks, 3u);
    EXPECT_EQ(stat->rss_pages, 178u);
  }
}

TEST(ParseProcStat, LineEndingAtTheResidentSetAndLargeValues) {
  // The line stops right after field 24, with neither blank nor newline, so the last token runs to
  // the end of the view. The parent id and both 64-bit values are the largest their types hold,
  // and must not be taken for overflow.
  const auto stat = parse_proc_stat(
      "1 (x) R 4294967295 0 0 0 0 0 0 0 0 0 18446744073709551615 5 0 0 0 0 0 0 0 0 "
      "18446744073709551615");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, 4294967295u);
  EXPECT_EQ(stat->user_ticks, UINT64_MAX);
  EXPECT_EQ(stat->system_ticks, 5u);
  EXPECT_EQ(stat->rss_pages, UINT64_MAX);
}

TEST(ParseProcStat, RefusesLinesOfAnotherForm) {
  const std::string tail(kTail);
  // Each line breaks one rule. The 60-character tail ends inside field 23, so field 24 is missing;
  // 4294967296 is one more than the 32-bit parent id holds, and 18446744073709551616 one more than
  // the 64-bit ticks hold. The -1 in field 8 is no reason for refusal, since that field is not
  // converted; in field 4 it is.
  const std::string refused[] = {
      "",
      "4242 sleep S 1",
      "4242 (sleep" + tail,
      "4242 )sleep(" + tail,
      "4242 (sleep)",
      "4242 (sleep) S 1 4242",  // ends before field 24
      "4242 (sleep)" + tail.substr(0, 60),
      "4242 (sleep)  S 1 4242 4242 0 -1 4194304 90 0 0 0 7 3 0 0 20 0 1 0 512 2629632 178",
      "4242 (sleep) S -1 4242 4242 0 -1 4194304 90 0 0 0 7 3 0 0 20 0 1 0 512 2629632 178",
      "4242 (sleep) S 4294967296 4242 4242 0 -1 4194304 90 0 0 0 7 3 0 0 20 0 1 0 512 2 178",
      "4242 (sleep) S 1 4242 4242 0 -1 4194304 90 0 0 0 7x 3 0 0 20 0 1 0 512 2629632 178",
      "4242 (sleep) S 1 4242 4242 0 -1 4194304 90 0 0 0 7 3 0 0 20 0 1 0 512 2629632 -178",
      "4242 (sleep) S 1 4242 4242 0 -1 4194304 90 0 0 0 7 18446744073709551616 0 0 20 0 1 0 "
      "512 2629632 178",
  };
  for (const auto& line : refused)
    EXPECT_FALSE(parse_proc_stat(line)) << line;
}

// Mutated lines never read outside their bytes (checked by the sanitizer builds), and a name
// that comes back is a part of the line.
TEST(ParseProcStat, MutatedLinesStayInsideTheirBytes) {
  const std::string seed = "4242 (my (odd) name)" + std::string(kTail);
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string line = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    // A cut at position 0 empties the line. The loop must stop then, as the remainder by a size of
    // 0 is undefined.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = random() % line.size();
      switch (random() % 4) {
        case 0:
          line[at] = static_cast<char>(random());
          break;
        case 1:
          line.erase(at, 1 + random() % 8);
          break;
        case 2:
          // The index stays below 5, so the literal's own NUL is not picked. Parentheses, blank
          // and newline are the characters the parser splits on.
          line.insert(at, 1, "() 0\n"[random() % 5]);
          break;
        default:
          line.resize(at);
          break;
      }
    }
    // A heap copy of exactly the line's size, so that a read past its end is caught.
    const auto bytes = std::make_unique<char[]>(line.size());
    std::memcpy(bytes.get(), line.data(), line.size());
    const std::string_view view(bytes.get(), line.size());
    // Some damaged lines still parse, so neither outcome is a failure; only the bounds of a
    // returned name are checked.
    if (const auto stat = parse_proc_stat(view)) {
      ASSERT_GE(stat->name.data(), view.data());
      ASSERT_LE(stat->name.data() + stat->name.size(), view.data() + view.size());
    }
  }
}

// 2147483648 is the first id that a signed 32-bit type would show as negative, and 4294967295 the
// largest, with the full ten digits.
TEST(ProcStatPath, IsWrittenFromTheUnsignedPid) {
  const struct {
    uint32_t pid;
    const char* absolute;
    const char* relative;
  } cases[] = {
      {1, "/proc/1/stat", "1/stat"},
      {4242, "/proc/4242/stat", "4242/stat"},
      {2147483648u, "/proc/2147483648/stat", "2147483648/stat"},
      {4294967295u, "/proc/4294967295/stat", "4294967295/stat"},
  };
  for (const auto& c : cases) {
    const ProcStatPath path(c.pid);
    EXPECT_STREQ(path.absolute(), c.absolute);
    EXPECT_STREQ(path.relative(), c.relative);
  }
}

}  // namespace
}  // namespace platform
