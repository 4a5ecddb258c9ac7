/*
 * Parses the tool's command line into its settings and the command to run, or into an exit with a
 * status and a text. One table of options drives the lookup, the help output and the check for
 * repeated options. The parser walks the arguments once: options come first, and the first word
 * that is no known option, or the word after "--", begins the command. From there on nothing is
 * interpreted. The first error or help request ends the parsing, so later arguments go unchecked.
 */
#include "sandbox/tool/cli.h"

#include <array>
#include <limits>

#include "common/help_layout.h"
#include "common/path_components.h"
#include "common/utf8.h"

namespace sandbox::tool {
namespace {

// Used in the usage line only when the first argument yields no usable file name.
constexpr std::string_view kProgramName = "zembersandbox";
constexpr std::string_view kAbout =
    "Runs a shell command of the zember host under a sandbox policy";

enum class OptionId {
  kPolicy,
  kPolicyJson,
  kRunProxy,
  kRunSocketForwarder,
  kForwarderSocket,
  kForwarderSocksSocket,
  kForwarderHttpPort,
  kForwarderSocksPort,
  kRunLinuxInner,
  kLinuxNetworkMode,
  kPreflightOnly,
};

// The kind decides how a value is checked: a path must not be empty but may hold any bytes, a text
// must be valid UTF-8 but may be empty, and a port must be valid UTF-8 and a number in range.
enum class ValueKind { kFlag, kPath, kText, kPort };

struct OptionDef {
  OptionId id;
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  ValueKind kind;
  bool hidden;
  std::string_view help;
};

// In the order of the help output (the command's place is between the last two).
constexpr std::array<OptionDef, 11> kOptions = {{
    {OptionId::kPolicy, "policy", "POLICY", ValueKind::kPath, false,
     "Path to the unified policy file (JSON). The file contains the sandbox filesystem policy, "
     "optional network filtering policy, and the network-strict flag"},
    {OptionId::kPolicyJson, "policy-json", "POLICY_JSON", ValueKind::kText, true,
     "Network policy as inline JSON string (internal, used by --run-proxy)"},
    {OptionId::kRunProxy, "run-proxy", "", ValueKind::kFlag, true,
     "Run in proxy-only mode (internal)"},
    {OptionId::kRunSocketForwarder, "run-socket-forwarder", "", ValueKind::kFlag, true,
     "Run as socket forwarder (internal, runs inside sandbox)"},
    {OptionId::kForwarderSocket, "forwarder-socket", "FORWARDER_SOCKET", ValueKind::kPath, true,
     "UNIX socket path to forward to (for socket forwarder mode)"},
    {OptionId::kForwarderSocksSocket, "forwarder-socks-socket", "FORWARDER_SOCKS_SOCKET",
     ValueKind::kPath, true, "UNIX SOCKS socket path to forward to (for socket forwarder mode)"},
    {OptionId::kForwarderHttpPort, "forwarder-http-port", "FORWARDER_HTTP_PORT", ValueKind::kPort,
     true, "HTTP port to listen on inside sandbox (for socket forwarder mode)"},
    {OptionId::kForwarderSocksPort, "forwarder-socks-port", "FORWARDER_SOCKS_PORT",
     ValueKind::kPort, true, "SOCKS port to listen on inside sandbox (for socket forwarder mode)"},
    {OptionId::kRunLinuxInner, "run-linux-inner", "", ValueKind::kFlag, true,
     "Run as the Bubblewrap inner helper stage (internal)"},
    {OptionId::kLinuxNetworkMode, "linux-network-mode", "LINUX_NETWORK_MODE", ValueKind::kText,
     true, "Linux network mode for the inner helper stage (internal)"},
    {OptionId::kPreflightOnly, "preflight-only", "", ValueKind::kFlag, false,
     "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported"},
}};

constexpr std::string_view kCommandValueName = "[COMMAND]...";
constexpr std::string_view kCommandHelp = "Command to execute under sandbox (everything after --)";

// Gives "--policy <POLICY>" for an option with a value and "--run-proxy" for a flag. Help and
// error messages share this form.
std::string display(const OptionDef& option) {
  std::string text = "--" + std::string(option.name);
  if (option.kind != ValueKind::kFlag)
    text += " <" + std::string(option.value_name) + ">";
  return text;
}

// Names must match in full; abbreviations are not found. The result points into kOptions itself,
// which the parser relies on to compute an option's index.
const OptionDef* find_option(std::string_view name) {
  for (const OptionDef& option : kOptions) {
    if (option.name == name)
      return &option;
  }
  return nullptr;
}

// The name of "--name" or "--name=value".
std::string_view long_name(std::string_view arg) {
  // The argument must start with "--", since substr throws when the text is shorter than two
  // bytes. The name ends at the first equals sign, so "--policy=a=b" gives "policy"; without one,
  // the whole rest is the name.
  std::string_view name = arg.substr(2);
  return name.substr(0, name.find('='));
}

// True when `arg` is an option of the definition (with or without an attached value), help
// included, or the end-of-options marker: such an argument is never taken as another option's
// value.
bool names_option(std::string_view arg) {
  if (arg == "--" || arg == "-h")
    return true;
  // Other words with a hyphen can be values: after "--policy", both "-x" and "--unknown" are taken
  // as the path, whereas "--preflight-only" is reported as a missing value.
  if (!arg.starts_with("--"))
    return false;
  const std::string_view name = long_name(arg);
  return name == "help" || find_option(name) != nullptr;
}

std::string usage_line(std::string_view program) {
  return "Usage: " + std::string(program) + " [OPTIONS] " + std::string(kCommandValueName);
}

std::string help_text(std::string_view program) {
  std::string out(kAbout);
  out += "\n\n" + usage_line(program) + "\n\nArguments:\n";
  const common::HelpRow command_row{std::string(kCommandValueName), std::string(kCommandHelp)};
  common::append_help_rows(out, std::span(&command_row, 1));
  out += "\nOptions:\n";
  std::vector<common::HelpRow> rows;
  for (const OptionDef& option : kOptions) {
    // The four blanks take the width of "-h, ", so the long names line up with "--help". Hidden
    // options are left out here but are parsed like the others.
    if (!option.hidden)
      rows.push_back({"    " + display(option), std::string(option.help)});
  }
  rows.push_back({"-h, --help", "Print help"});
  common::append_help_rows(out, rows);
  return out;
}

// The value may not have passed a UTF-8 check yet, as with text attached to a flag, so it is
// converted before it enters a message.
std::string quoted(std::string_view value) {
  return "'" + common::to_utf8_lossy(value) + "'";
}

// Parses a port the way a signed 64-bit decimal is parsed ('+' or '-', then digits), then checks
// the range; the error is the reason shown after the value.
std::variant<uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty())
    return std::string("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-')
    digits.remove_prefix(1);
  if (digits.empty())
    return std::string("invalid digit found in string");
  // Magnitudes up to 2^63 fit the unsigned accumulator; larger ones overflow either way.
  uint64_t magnitude = 0;
  // Overflow is only noted, and the loop goes on, so a bad character further along still wins:
  // twenty-five nines followed by "x" report an invalid digit, not a number that is too large.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::string("invalid digit found in string");
    // The limit is 1844674407370955160. Ten times that plus 9 still fits 64 bits, so the step
    // below cannot wrap. Once above it, the magnitude stays as it is and each later digit lands
    // here again.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (!negative && (overflow || magnitude > kMaxPositive))
    return std::string("number too large to fit in target type");
  // The negative range reaches one further than the positive one, down to -2^63, so that magnitude
  // still counts as parsed and fails the port range instead.
  if (negative && (overflow || magnitude > kMaxPositive + 1))
    return std::string("number too small to fit in target type");
  // "-5" gives "-5 is not in 0..=65535", while "-0" passes on and is accepted as port 0.
  if (negative && magnitude != 0) {
    const std::string value = magnitude == kMaxPositive + 1
                                  ? std::to_string(std::numeric_limits<int64_t>::min())
                                  : "-" + std::to_string(magnitude);
    return value + " is not in 0..=65535";
  }
  if (magnitude > 65535)
    return std::to_string(magnitude) + " is not in 0..=65535";
  return static_cast<uint16_t>(magnitude);
}

// Holds the state of a single parse. An object serves one call only: parse moves the result out
// and leaves the marks of seen options set.
class Parser {
 public:
  explicit Parser(std::string_view program)
      : usage_(usage_line(program)), help_(help_text(program)) {}

  std::variant<Cli, CliExit> parse(std::span<const std::string_view> args);

 private:
  CliExit error(std::string_view message) const {
    std::string text = "error: ";
    text += message;
    text += "\n\n" + usage_ + "\n\nFor more information, try '--help'.\n";
    return CliExit{kCliErrorStatus, false, std::move(text)};
  }
  CliExit help() const { return CliExit{0, true, help_}; }

  std::optional<CliExit> take_value(const OptionDef& option, std::string_view value);
  std::optional<CliExit> set_flag(const OptionDef& option);

  std::string usage_;
  std::string help_;
  Cli cli_;
  // One mark for each entry of kOptions, at the same index.
  std::array<bool, kOptions.size()> seen_{};
};

std::optional<CliExit> Parser::set_flag(const OptionDef& option) {
  // The index comes from the address, so `option` must refer to an element of kOptions; a copy
  // would give a meaningless index. For "run-proxy", the third entry, it is 2.
  bool& seen = seen_[static_cast<size_t>(&option - kOptions.data())];
  if (seen)
    return error("the argument '" + display(option) + "' cannot be used multiple times");
  seen = true;
  switch (option.id) {
    case OptionId::kRunProxy:
      cli_.run_proxy = true;
      break;
    case OptionId::kRunSocketForwarder:
      cli_.run_socket_forwarder = true;
      break;
    case OptionId::kRunLinuxInner:
      cli_.run_linux_inner = true;
      break;
    case OptionId::kPreflightOnly:
      cli_.preflight_only = true;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<CliExit> Parser::take_value(const OptionDef& option, std::string_view value) {
  bool& seen = seen_[static_cast<size_t>(&option - kOptions.data())];
  if (seen)
    return error("the argument '" + display(option) + "' cannot be used multiple times");
  seen = true;

  std::optional<uint16_t> port;
  switch (option.kind) {
    case ValueKind::kPath:
      // Both "--policy=" and a separate empty argument end here.
      if (value.empty())
        return error("a value is required for '" + display(option) + "' but none was supplied");
      break;
    // An empty text is valid UTF-8, so "--policy-json=" stores an empty string, which differs from
    // the option being absent.
    case ValueKind::kText:
      if (!common::is_valid_utf8(value))
        return error("invalid UTF-8 was detected in one or more arguments");
      break;
    case ValueKind::kPort: {
      if (!common::is_valid_utf8(value))
        return error("invalid UTF-8 was detected in one or more arguments");
      auto parsed = parse_port(value);
      if (auto* reason = std::get_if<std::string>(&parsed))
        return error("invalid value " + quoted(value) + " for '" + display(option) +
                     "': " + *reason);
      port = std::get<uint16_t>(parsed);
      break;
    }
    case ValueKind::kFlag:
      break;
  }

  switch (option.id) {
    case OptionId::kPolicy:
      cli_.policy = std::string(value);
      break;
    case OptionId::kPolicyJson:
      cli_.policy_json = std::string(value);
      break;
    case OptionId::kForwarderSocket:
      cli_.forwarder_socket = std::string(value);
      break;
    case OptionId::kForwarderSocksSocket:
      cli_.forwarder_socks_socket = std::string(value);
      break;
    case OptionId::kForwarderHttpPort:
      cli_.forwarder_http_port = port;
      break;
    case OptionId::kForwarderSocksPort:
      cli_.forwarder_socks_port = port;
      break;
    case OptionId::kLinuxNetworkMode:
      cli_.linux_network_mode = std::string(value);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::variant<Cli, CliExit> Parser::parse(std::span<const std::string_view> args) {
  const OptionDef* pending = nullptr;  // an option still waiting for its value
  // Argument 0 is the program's name. Both loops share this index: where the first one stops, the
  // command begins.
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // This comes before every other test, so that a word such as "-x" can be a value instead of
    // beginning the command.
    if (pending != nullptr) {
      if (names_option(arg)) {
        return error("a value is required for '" + display(*pending) + "' but none was supplied");
      }
      if (auto exit = take_value(*pending, arg))
        return *exit;
      pending = nullptr;
      continue;
    }
    // The marker itself is skipped, so in "-- --policy" the command is "--policy". A "--" after
    // the command has begun is kept as one of its words.
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h")
      return help();
    if (!arg.starts_with("--"))
      break;  // the command begins here, also with a hyphen word that names no option

    const std::string_view name = long_name(arg);
    std::optional<std::string_view> attached;
    // An argument longer than its name and the two hyphens has an equals sign, and the value
    // starts after it. In "--policy=a" the name has 6 bytes, so the value starts at byte 9.
    // "--policy=" gives an empty value that is present, not an absent one.
    if (name.size() + 2 < arg.size())
      attached = arg.substr(name.size() + 3);
    if (name == "help") {
      if (attached) {
        return error("unexpected value " + quoted(*attached) +
                     " for '--help' found; no more were expected");
      }
      return help();
    }
    const OptionDef* option = find_option(name);
    // An unknown long option is no error: it and everything after it become the command.
    if (option == nullptr)
      break;
    if (option->kind == ValueKind::kFlag) {
      if (attached) {
        return error("unexpected value " + quoted(*attached) + " for '" + display(*option) +
                     "' found; no more were expected");
      }
      if (auto exit = set_flag(*option))
        return *exit;
    } else if (attached) {
      if (auto exit = take_value(*option, *attached))
        return *exit;
    } else {
      // The next argument is the value; the check after the loop covers the case that there is
      // none.
      pending = option;
    }
  }
  if (pending != nullptr)
    return error("a value is required for '" + display(*pending) + "' but none was supplied");

  // Nothing is left here when no command was given; the parse then succeeds with an empty command.
  for (; i < args.size(); ++i) {
    if (!common::is_valid_utf8(args[i]))
      return error("invalid UTF-8 was detected in one or more arguments");
    cli_.command.emplace_back(args[i]);
  }
  // cli_ is a member, so without the move it would be copied into the result.
  return std::move(cli_);
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  std::string program(kProgramName);
  // With "/opt/bin/tool" as argument 0, the usage line shows "tool". An empty argument list is
  // fine too, and parses to the defaults.
  if (!args.empty() && common::is_valid_utf8(args[0])) {
    if (auto name = common::path_file_name(args[0]))
      program = std::string(*name);
  }
  return Parser(program).parse(args);
}

}  // namespace sandbox::tool
