/*
 * Checks the command-line parser in-process: each case passes a list of arguments and gets back
 * either a filled Build or the text, stream and status to exit with. Small helpers add the program
 * path and turn the unexpected one of the two results into a test failure. Help and error texts
 * are compared by their beginning, end or fragments, so the usage line inside an error text is not
 * pinned.
 */
#include "dovra/tool/cli.h"

#include <vector>

#include <gtest/gtest.h>

#include "dovra/tool/memory_limit.h"

namespace dovra::tool {
namespace {

// Takes the vector by value because it inserts args[0] itself. The path has directories in it,
// while the help tests expect usage lines to show just `dovractl`.
std::variant<Build, CliExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "/usr/bin/dovractl");
  return parse_command_line(args);
}

// parse_build({"-w", "/repo"}) reaches the parser as `/usr/bin/dovractl build -w /repo`. On help
// or an error it records a non-fatal failure and returns a default Build, so the caller's
// remaining checks still run.
Build parse_build(std::vector<std::string_view> args) {
  args.insert(args.begin(), "build");
  auto result = parse(args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << exit->text;
    return Build{};
  }
  return std::get<Build>(result);
}

// Unlike parse_build it adds no subcommand, so top-level input such as {"help"} or an empty list
// can be tested.
CliExit parse_exit(std::vector<std::string_view> args) {
  auto result = parse(args);
  if (!std::holds_alternative<CliExit>(result)) {
    ADD_FAILURE() << "expected help or an error";
    return CliExit{};
  }
  return std::get<CliExit>(result);
}

TEST(CliTest, BuildWithoutOptionsTakesTheDefaults) {
  const Build build = parse_build({});
  EXPECT_EQ(build.worktree, ".");
  EXPECT_FALSE(build.commit);
  EXPECT_FALSE(build.cache_path);
  EXPECT_FALSE(build.filter);
  // A fresh Build holds 0 here; the parser has to fill in the computed default when -M is absent.
  EXPECT_EQ(build.memory_limit, default_memory_limit_mb());
}

TEST(CliTest, OptionFormsAndValues) {
  // Covers the ways to attach a value: as the next word, after `=`, directly behind a short
  // letter, and after a short letter with `=`, which is then not part of the value. A leading plus
  // is accepted, so +512 gives 512.
  Build build =
      parse_build({"-w", "/repo", "--commit", "HEAD", "--cache-path=/c", "-fno-filter", "-M=+512"});
  EXPECT_EQ(build.worktree, "/repo");
  EXPECT_EQ(build.commit, "HEAD");
  EXPECT_EQ(build.cache_path, "/c");
  EXPECT_EQ(build.filter, filter::FilterKind::kNoFilter);
  EXPECT_EQ(build.memory_limit, 512u);

  build = parse_build({"--worktree=a b", "-c", "abc1234", "-C", "rel", "--filter",
                       "hidden-file-filter", "--memory-limit", "0"});
  EXPECT_EQ(build.worktree, "a b");
  EXPECT_EQ(build.commit, "abc1234");
  EXPECT_EQ(build.cache_path, "rel");
  EXPECT_EQ(build.filter, filter::FilterKind::kHiddenFileFilter);
  EXPECT_EQ(build.memory_limit, 0u);

  EXPECT_EQ(parse_build({"-f", "ripgrep-default-filter"}).filter,
            filter::FilterKind::kRipgrepDefaultFilter);
  // A lone dash counts as a value, whereas a word such as `-w` or `-1` in the same place is taken
  // for an option.
  EXPECT_EQ(parse_build({"-w", "-"}).worktree, "-");
}

TEST(CliTest, HelpGoesToStandardOutputWithStatus0) {
  for (auto args :
       std::vector<std::vector<std::string_view>>{{"-h"}, {"--help"}, {"help"}, {"help", "help"}}) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_standard_output);
    EXPECT_TRUE(exit.text.starts_with("Dovra index management tool\n\nUsage: dovractl <COMMAND>"))
        << exit.text;
    EXPECT_NE(exit.text.find("  build  Build a fresh index from a git commit\n"),
              std::string::npos);
  }
  // Help wins over options parsed before it: with `-w x -h` the worktree is dropped and no Build
  // comes back.
  for (auto args : std::vector<std::vector<std::string_view>>{
           {"build", "-h"}, {"build", "--help"}, {"help", "build"}, {"build", "-w", "x", "-h"}}) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_standard_output);
    EXPECT_TRUE(exit.text.starts_with(
        "Build a fresh index from a git commit\n\nUsage: dovractl build [OPTIONS]"))
        << exit.text;
  }
}

TEST(CliTest, BuildHelpListsTheOptions) {
  const std::string text = parse_exit({"build", "--help"}).text;
  for (std::string_view expected : {
           "-w, --worktree <WORKTREE>      Repository worktree path [default: .]\n",
           "-c, --commit <COMMIT>          Git commit SHA to index (defaults to HEAD)\n",
           "-C, --cache-path <CACHE_PATH>\n",
           "-f, --filter <FILTER>          [possible values: no-filter, hidden-file-filter,\n"
           "                                 ripgrep-default-filter]\n",
           "-M, --memory-limit <MB>        Memory limit in megabytes for building the index.",
           "-h, --help                     Print help\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
  }
  EXPECT_NE(text.find("[default: " + default_memory_limit_text() + "]"), std::string::npos);
  std::string words;  // the memory-limit help, unwrapped
  // Turns each line break and the indent after it into one blank, so the count below does not
  // depend on where lines are wrapped. It stops at `[defau`, the start of the default note;
  // whether that note follows on the same line or on a new one, exactly one blank comes before it.
  for (size_t pos = text.find("Memory limit"); text.compare(pos, 6, "[defau") != 0; ++pos) {
    if (text[pos] == '\n') {
      while (text[pos + 1] == ' ')
        ++pos;
      words += ' ';
    } else {
      words += text[pos];
    }
  }
  EXPECT_EQ(words.size(), 299u);  // 298 characters and the blank before the default
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 100u) << text.substr(start, end - start);
  }
}

TEST(CliTest, NoArgumentsShowsHelpAsAnError) {
  const CliExit exit = parse_exit({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_FALSE(exit.to_standard_output);
  EXPECT_TRUE(exit.text.starts_with("Dovra index management tool\n"));
}

TEST(CliTest, UsageErrorsHaveStatus2) {
  // `-w ""` and `--cache-path=` count as missing values, while an empty -M or -f reaches its value
  // parser and is reported as invalid. `-M -1` reads -1 as an option and so lacks a value; `-M=-1`
  // binds it and fails on the digit. 18446744073709551616 is 2^64, one more than uint64_t can
  // hold.
  const struct {
    std::vector<std::string_view> args;
    std::string_view message;
  } rows[] = {
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'"},
      {{"--"}, "error: 'dovractl' requires a subcommand but one was not provided"},
      {{"build", "--version"}, "error: unexpected argument '--version' found"},
      {{"build", "--bogus=1"}, "error: unexpected argument '--bogus' found"},
      {{"build", "-x"}, "error: unexpected argument '-x' found"},
      {{"build", "extra"}, "error: unexpected argument 'extra' found"},
      {{"build", "--", "x"}, "error: unexpected argument 'x' found"},
      {{"build", "-w", "a", "--worktree", "b"},
       "error: the argument '--worktree <WORKTREE>' cannot be used multiple times"},
      {{"build", "-w"},
       "error: a value is required for '--worktree <WORKTREE>' but none was "
       "supplied"},
      {{"build", "-w", ""},
       "error: a value is required for '--worktree <WORKTREE>' but none was "
       "supplied"},
      {{"build", "--cache-path="},
       "error: a value is required for '--cache-path <CACHE_PATH>' but none was supplied"},
      {{"build", "-c", "-w", "x"},
       "error: a value is required for '--commit <COMMIT>' but none was supplied"},
      {{"build", "-c", "\xff"}, "error: invalid UTF-8 was detected"},
      {{"build", "-M", "-1"},
       "error: a value is required for '--memory-limit <MB>' but none was supplied"},
      {{"build", "-M=-1"},
       "error: invalid value '-1' for '--memory-limit <MB>': invalid digit found in string"},
      {{"build", "-M", "1.5"},
       "error: invalid value '1.5' for '--memory-limit <MB>': invalid digit found in string"},
      {{"build", "-M", "0x40"},
       "error: invalid value '0x40' for '--memory-limit <MB>': invalid digit found in string"},
      {{"build", "-M", ""},
       "error: invalid value '' for '--memory-limit <MB>': cannot parse integer from empty "
       "string"},
      {{"build", "-M", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--memory-limit <MB>': number too large "
       "to fit in target type"},
      {{"build", "-f", "Hidden-File-Filter"},
       "error: invalid value 'Hidden-File-Filter' for '--filter <FILTER>'\n  [possible values: "
       "no-filter, hidden-file-filter, ripgrep-default-filter]"},
      {{"build", "-f", "hidden"}, "error: invalid value 'hidden' for '--filter <FILTER>'"},
      {{"build", "-f", ""}, "error: invalid value '' for '--filter <FILTER>'"},
      {{"build", "-f", "no\xff"},
       "error: invalid value 'no\xef\xbf\xbd' for '--filter <FILTER>'\n  [possible values: "},
      {{"build", "--help=x"}, "error: unexpected value 'x' for '--help' found"},
  };
  for (const auto& row : rows) {
    const CliExit exit = parse_exit(row.args);
    EXPECT_EQ(exit.status, 2) << row.message;
    EXPECT_FALSE(exit.to_standard_output) << row.message;
    EXPECT_TRUE(exit.text.starts_with(row.message)) << exit.text;
    EXPECT_TRUE(exit.text.ends_with("\n\nFor more information, try '--help'.\n")) << exit.text;
  }
}

TEST(CliTest, FilterNamesAreExact) {
  EXPECT_EQ(std::get<filter::FilterKind>(parse_filter_kind("hidden-file-filter")),
            filter::FilterKind::kHiddenFileFilter);
  // These differ from a real name by case, by missing letters or by one trailing blank; prefix
  // matching or trimming in the parser would let one of them through.
  for (std::string_view bad : {"Hidden-File-Filter", "hidden", "", "no-filter ", "no"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_filter_kind(bad))) << bad;
  }
}

}  // namespace
}  // namespace dovra::tool
