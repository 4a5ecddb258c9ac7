// The command line of dovractl: one subcommand, `build`, with five options. Help goes to standard
// output with status 0; usage errors, and a run with no arguments at all, go to standard error
// with status 2. Only a good match reaches the build run.
//
// The parser is our own: the option library at hand takes "-1" and "0x40" for unsigned numbers,
// saturates on overflow and exits with codes of its own, while the memory limit must be plain
// decimal and every usage error must end with status 2. Its help and error texts follow
// the common layout of such parsers ("error: ...", a usage line, "For more information, try
// '--help'.").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "dovra/filter/path_filter.h"

namespace dovra::tool {

// The options of `dovractl build`.
struct Build {
  std::string worktree = ".";
  std::optional<std::string> commit;
  std::optional<std::string> cache_path;
  std::optional<filter::FilterKind> filter;
  uint64_t memory_limit = 0;  // megabytes
};

// Help or a usage error: the text to print and the process's exit status.
struct CliExit {
  int status = 0;
  bool to_standard_output = false;
  std::string text;
};

inline constexpr int kUsageErrorStatus = 2;

// Matches `args` (args[0] is the program's path; its file name is the name shown in usage lines)
// against the command definition.
std::variant<Build, CliExit> parse_command_line(std::span<const std::string_view> args);

// The value parser of --filter: the exact, case-sensitive name of a FilterKind; the error text
// names the value and lists the possible values.
std::variant<filter::FilterKind, std::string> parse_filter_kind(std::string_view value);

}  // namespace dovra::tool
