// The command line of zembersandbox: long options only (plus -h and --help), most of them
// internal and hidden from the help, and the command as the trailing list of values. The same
// definition serves the normal run, proxy mode and socket-forwarder mode; sandbox_main picks the
// mode.
//
// The parser is our own, because the command must begin at the first argument that names no
// option (also one that begins with a hyphen) and take every argument after it unparsed, and the
// help and error forms are fixed: "error: {message}", a blank line, the usage line, a blank line
// and "For more information, try '--help'." on standard error with status 2; help on standard
// output with status 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sandbox::tool {

// The parse result, fields in the order of the options.
struct Cli {
  std::optional<std::string> policy;  // a path: the bytes as given, not necessarily UTF-8
  std::optional<std::string> policy_json;
  bool run_proxy = false;
  bool run_socket_forwarder = false;
  std::optional<std::string> forwarder_socket;        // a path
  std::optional<std::string> forwarder_socks_socket;  // a path
  std::optional<uint16_t> forwarder_http_port;
  std::optional<uint16_t> forwarder_socks_port;
  bool run_linux_inner = false;
  std::optional<std::string> linux_network_mode;
  std::vector<std::string> command;  // UTF-8
  bool preflight_only = false;
};

// Help or a command-line error: the text to print, where, and the process's exit status.
struct CliExit {
  int status = 0;
  bool to_standard_output = false;
  std::string text;
};

inline constexpr int kCliErrorStatus = 2;

// Matches `args` (args[0] is the program as started; its file name is the name in the usage
// line) against the definition. The arguments from the first command value on are taken as they
// are; before it, the first help request or error met decides.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string_view> args);

}  // namespace sandbox::tool
