/*
 * Turns the argument list into either a Build or a CliExit, which holds the status and text to end
 * with. parse_command_line picks the subcommand and hands what follows `build` to parse_build,
 * which finds each option in kBuildOptions and passes its value to set_option. The same table
 * feeds the help and the error texts, so names agree everywhere. The first error ends the parse,
 * and nothing is printed here. Checks that need the file system or a repository are left to the
 * run.
 */
#include "dovra/tool/cli.h"

#include <array>

#include "common/decimal.h"
#include "common/help_layout.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "dovra/postings/spillable_index.h"
#include "dovra/tool/memory_limit.h"

namespace dovra::tool {
namespace {

constexpr std::string_view kAbout = "Dovra index management tool";
constexpr std::string_view kBuildAbout = "Build a fresh index from a git commit";
constexpr std::string_view kMemoryLimitHelp =
    "Memory limit in megabytes for building the index. Uses disk spilling for memory-bounded "
    "indexing. This is useful for very large repositories that would otherwise exhaust available "
    "memory. Defaults to 25% of total system RAM. Very low values are clamped to a minimum to "
    "prevent pathological behavior";

enum class OptionId { kWorktree, kCommit, kCachePath, kFilter, kMemoryLimit };

struct OptionDef {
  OptionId id;
  char short_name;
  std::string_view long_name;
  std::string_view value_name;
  std::string_view help;
};

// The help lists the rows in this order, and a row's position is its index into `seen` in
// parse_build. A new option also needs a case in set_option; without one its value would be
// accepted and dropped.
constexpr std::array<OptionDef, 5> kBuildOptions = {{
    {OptionId::kWorktree, 'w', "worktree", "WORKTREE", "Repository worktree path"},
    {OptionId::kCommit, 'c', "commit", "COMMIT", "Git commit SHA to index (defaults to HEAD)"},
    {OptionId::kCachePath, 'C', "cache-path", "CACHE_PATH", ""},
    {OptionId::kFilter, 'f', "filter", "FILTER", ""},
    {OptionId::kMemoryLimit, 'M', "memory-limit", "MB", kMemoryLimitHelp},
}};

// For example `--memory-limit <MB>`.
std::string display(const OptionDef& option) {
  return "--" + std::string(option.long_name) + " <" + std::string(option.value_name) + ">";
}

// Used twice: in the help of the filter option and, through parse_filter_kind, in the error for an
// unknown filter name.
std::string possible_values_text() {
  std::string text = "[possible values: ";
  bool first = true;
  for (std::string_view name : filter::filter_kind_possible_values()) {
    if (!first)
      text += ", ";
    text += name;
    first = false;
  }
  text += ']';
  return text;
}

std::string top_usage(std::string_view program) {
  return "Usage: " + std::string(program) + " <COMMAND>";
}
std::string build_usage(std::string_view program) {
  return "Usage: " + std::string(program) + " build [OPTIONS]";
}

std::string top_help(std::string_view program) {
  std::string out(kAbout);
  out += "\n\n" + top_usage(program) + "\n\nCommands:\n";
  const common::HelpRow commands[] = {
      {"build", std::string(kBuildAbout)},
      {"help", "Print this message or the help of the given subcommand(s)"}};
  common::append_help_rows(out, commands);
  out += "\nOptions:\n";
  const common::HelpRow help_row{"-h, --help", "Print help"};
  common::append_help_rows(out, std::span(&help_row, 1));
  return out;
}

std::string build_help(std::string_view program) {
  std::string out(kBuildAbout);
  out += "\n\n" + build_usage(program) + "\n\nOptions:\n";
  // One row more than the table, for `--help`, which parse_build handles itself.
  std::array<common::HelpRow, kBuildOptions.size() + 1> rows;
  for (size_t i = 0; i < kBuildOptions.size(); ++i) {
    const OptionDef& option = kBuildOptions[i];
    std::string help(option.help);
    // The space is added only after existing text: the filter row has no help of its own and
    // starts directly with its list of values.
    auto add = [&help](std::string_view extra) {
      if (!help.empty())
        help += ' ';
      help += extra;
    };
    if (option.id == OptionId::kWorktree)
      add("[default: .]");
    if (option.id == OptionId::kFilter)
      add(possible_values_text());
    if (option.id == OptionId::kMemoryLimit)
      add("[default: " + default_memory_limit_text() + "]");
    rows[i] = {std::string("-") + option.short_name + ", " + display(option), help};
  }
  rows.back() = {"-h, --help", "Print help"};
  common::append_help_rows(out, rows);
  return out;
}

CliExit help_exit(std::string text) {
  return CliExit{0, true, std::move(text)};
}

// `usage` is the line of the level that failed: the program's own, or that of `build` for errors
// among its options.
CliExit usage_error(std::string_view message, const std::string& usage) {
  std::string text = "error: ";
  text += message;
  text += "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
  return CliExit{kUsageErrorStatus, false, std::move(text)};
}

// Arguments are raw bytes, so invalid UTF-8 is replaced before it goes into a message.
std::string quoted(std::string_view argument) {
  return "'" + common::to_utf8_lossy(argument) + "'";
}

// Parses one option value into `build`; an error message on failure.
std::optional<std::string> set_option(Build& build, const OptionDef& option,
                                      std::string_view value) {
  const auto required = [&] {
    return "a value is required for '" + display(option) + "' but none was supplied";
  };
  switch (option.id) {
    case OptionId::kWorktree:
      // Only emptiness is tested for the two paths; run_build checks their encoding.
      if (value.empty())
        return required();
      build.worktree = std::string(value);
      return std::nullopt;
    case OptionId::kCachePath:
      if (value.empty())
        return required();
      build.cache_path = std::string(value);
      return std::nullopt;
    case OptionId::kCommit:
      // Only the encoding is tested: `HEAD` or an empty text passes here and is refused by
      // resolve_commit, which wants 40 hexadecimal digits.
      if (!common::is_valid_utf8(value))
        return std::string("invalid UTF-8 was detected");
      build.commit = std::string(value);
      return std::nullopt;
    case OptionId::kFilter: {
      auto kind = parse_filter_kind(value);
      // The string alternative is the list of possible values; it goes on a second, indented line.
      if (auto* error = std::get_if<std::string>(&kind)) {
        return "invalid value " + quoted(value) + " for '" + display(option) + "'\n  " + *error;
      }
      build.filter = std::get<filter::FilterKind>(kind);
      return std::nullopt;
    }
    case OptionId::kMemoryLimit: {
      auto limit = common::parse_decimal_u64(value);
      if (!limit) {
        return "invalid value " + quoted(value) + " for '" + display(option) +
               "': " + limit.error().message();
      }
      build.memory_limit = *limit;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::variant<Build, CliExit> parse_build(std::span<const std::string_view> args,
                                         std::string_view program) {
  const std::string usage = build_usage(program);
  Build build;
  // Parsed from the same text that the help shows, so both name one number; the minimum stands in
  // if the text does not parse.
  auto limit = common::parse_decimal_u64(default_memory_limit_text());
  build.memory_limit = limit ? *limit : postings::kMinMemoryLimitMb;
  std::array<bool, kBuildOptions.size()> seen{};

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      // A closing `--` is accepted, but there are no positional arguments that could follow it.
      if (i + 1 < args.size()) {
        return usage_error("unexpected argument " + quoted(args[i + 1]) + " found", usage);
      }
      break;
    }
    // An empty argument and a lone `-` count as positional. The size test also guarantees that
    // arg[1] exists further down.
    if (arg.size() < 2 || arg[0] != '-') {
      return usage_error("unexpected argument " + quoted(arg) + " found", usage);
    }

    const OptionDef* option = nullptr;
    std::optional<std::string_view> attached;  // a value in the same argument
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // Split at the first `=` only: `--worktree=a=b` gives the value `a=b`. `--worktree=` gives
      // an empty value, which differs from none, as the next argument is then not taken.
      const size_t eq = name.find('=');
      if (eq != std::string_view::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "help") {
        if (attached) {
          return usage_error("unexpected value " + quoted(*attached) +
                                 " for '--help' found; no more were expected",
                             usage);
        }
        // Whatever follows is not read, so a mistake after `--help` goes unreported, while one
        // before it has already ended the parse.
        return help_exit(build_help(program));
      }
      for (const OptionDef& candidate : kBuildOptions) {
        if (candidate.long_name == name)
          option = &candidate;
      }
      if (option == nullptr) {
        return usage_error("unexpected argument " + quoted("--" + std::string(name)) + " found",
                           usage);
      }
    } else {
      const char letter = arg[1];
      if (letter == 'h') {
        if (arg.size() > 2) {
          return usage_error("unexpected argument " + quoted(arg) + " found", usage);
        }
        return help_exit(build_help(program));
      }
      for (const OptionDef& candidate : kBuildOptions) {
        if (candidate.short_name == letter)
          option = &candidate;
      }
      if (option == nullptr) {
        return usage_error("unexpected argument " + quoted(arg.substr(0, 2)) + " found", usage);
      }
      if (arg.size() > 2) {
        // The rest of the argument is the value, so short options cannot be bundled: `-wf` means
        // the worktree `f`. One `=` is dropped: `-M512` and `-M=512` are equal, and `-w==x` gives
        // `=x`.
        std::string_view rest = arg.substr(2);
        if (rest.front() == '=')
          rest.remove_prefix(1);
        attached = rest;
      }
    }

    // Both branches have returned if nothing matched, so `option` points into the table and the
    // difference is its row number.
    const auto index = static_cast<size_t>(option - kBuildOptions.data());
    // Tested before the value is looked for, so a repeated option is reported as such even when
    // its value is missing or bad.
    if (seen[index]) {
      return usage_error("the argument '" + display(*option) + "' cannot be used multiple times",
                         usage);
    }
    seen[index] = true;

    std::string_view value;
    // A value in the next argument may be `-` itself but may not otherwise start with one: `-w -M
    // 64` reports a missing worktree instead of taking `-M` as the path. Such a value has to be
    // attached, as in `--worktree=-x`.
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && (args[i + 1] == "-" || !args[i + 1].starts_with('-'))) {
      // Steps past the value, which the loop would otherwise read as an argument of its own.
      value = args[++i];
    } else {
      return usage_error("a value is required for '" + display(*option) + "' but none was supplied",
                         usage);
    }
    if (auto error = set_option(build, *option, value))
      return usage_error(*error, usage);
  }
  return build;
}

}  // namespace

// The string alternative means failure. It holds just the possible values; the caller adds the
// rejected text and the option's name.
std::variant<filter::FilterKind, std::string> parse_filter_kind(std::string_view value) {
  if (common::is_valid_utf8(value)) {
    if (auto kind = filter::filter_kind_from_name(value))
      return *kind;
  }
  return possible_values_text();
}

std::variant<Build, CliExit> parse_command_line(std::span<const std::string_view> args) {
  // Computed on every run, a help request or a usage error included, as the help shows it.
  (void)default_memory_limit_text();

  std::string program = "dovractl";
  if (!args.empty()) {
    // `/usr/bin/dovractl` gives `dovractl`; the default name stays when there is no file name to
    // take.
    if (auto name = common::path_file_name(args[0]))
      program = common::to_utf8_lossy(*name);
  }
  const std::string usage = top_usage(program);
  // Without a subcommand the full help is given, but with the status of a usage error, not the 0
  // of `--help`.
  if (args.size() <= 1)
    return CliExit{kUsageErrorStatus, false, top_help(program)};

  const std::string_view first = args[1];
  if (first == "build")
    return parse_build(args.subspan(2), program);
  if (first == "-h" || first == "--help")
    return help_exit(top_help(program));
  if (first == "help") {
    if (args.size() == 2)
      return help_exit(top_help(program));
    const std::string_view topic = args[2];
    // Comes before the topic is judged: `help nope x` complains about `x`.
    if (args.size() > 3) {
      return usage_error("unexpected argument " + quoted(args[3]) + " found", usage);
    }
    if (topic == "build")
      return help_exit(build_help(program));
    if (topic == "help")
      return help_exit(top_help(program));
    return usage_error("unrecognized subcommand " + quoted(topic), usage);
  }
  // A subcommand is not looked for after `--`: even `-- build` is refused.
  if (first == "--") {
    if (args.size() == 2) {
      return usage_error("'" + program + "' requires a subcommand but one was not provided", usage);
    }
    return usage_error("unexpected argument " + quoted(args[2]) + " found", usage);
  }
  // Exact matches only were taken above, so `--help=x` and `-hx` end here.
  if (first.starts_with('-')) {
    return usage_error("unexpected argument " + quoted(first) + " found", usage);
  }
  return usage_error("unrecognized subcommand " + quoted(first), usage);
}

}  // namespace dovra::tool
