/*
 * Checks parse_cli from the outside: a test hands it an argument list and compares the resulting
 * Cli, or the status, stream and text of the CliExit. Two helpers serve most tests: parse puts a
 * program path in front of the list, and parse_ok also demands that the parse succeeds. Tables
 * cover where the command begins, the wording of errors and the port range, and a seeded random
 * test then tries odd lists for results outside the fixed frame. The tests share no state, so
 * their order does not matter.
 */
#include "sandbox/tool/cli.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sandbox::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes the list by value because it inserts a program path in front: parse_cli expects args[0] to
// be the program. The path has folders, and the usage line must show the file name alone. The
// result owns its strings, so it may outlive this local vector.
std::variant<Cli, CliExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "/usr/local/bin/zembersandbox");
  return parse_cli(args);
}

// An unexpected CliExit becomes a non-fatal failure that carries its text. The empty Cli returned
// then lets the caller's checks go on, where std::get would throw.
Cli parse_ok(std::vector<std::string_view> args) {
  auto result = parse(std::move(args));
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << exit->text;
    return {};
  }
  return std::get<Cli>(result);
}

// Builds the whole error text around the message, so the table in Errors lists just the part that
// varies. The program name must match the path that parse puts in front.
std::string usage_error(std::string_view message) {
  return "error: " + std::string(message) +
         "\n\nUsage: zembersandbox [OPTIONS] [COMMAND]...\n\nFor more information, try "
         "'--help'.\n";
}

// Optional fields must stay without a value, not hold an empty string or zero, because
// sandbox_main tells a missing option by that.
TEST(CliTest, NoArgumentsGiveAnEmptyParse) {
  const Cli cli = parse_ok({});
  EXPECT_FALSE(cli.policy);
  EXPECT_FALSE(cli.policy_json);
  EXPECT_FALSE(cli.run_proxy || cli.run_socket_forwarder || cli.run_linux_inner ||
               cli.preflight_only);
  EXPECT_FALSE(cli.forwarder_socket || cli.forwarder_socks_socket || cli.forwarder_http_port ||
               cli.forwarder_socks_port || cli.linux_network_mode);
  EXPECT_THAT(cli.command, IsEmpty());
}

// Mixes both spellings, the separate value and the one joined with "=". Port 0 and the empty
// network mode are values that could be mistaken for absence.
TEST(CliTest, EveryOptionIsRead) {
  const Cli cli =
      parse_ok({"--policy", "p.json", "--policy-json={\"a\": 1}", "--run-proxy",
                "--run-socket-forwarder", "--forwarder-socket", "/s", "--forwarder-socks-socket=/t",
                "--forwarder-http-port", "0", "--forwarder-socks-port=+1080", "--run-linux-inner",
                "--linux-network-mode", "", "--preflight-only", "--", "ls", "-l"});
  EXPECT_EQ(cli.policy, "p.json");
  EXPECT_EQ(cli.policy_json, "{\"a\": 1}");
  EXPECT_TRUE(cli.run_proxy);
  EXPECT_TRUE(cli.run_socket_forwarder);
  EXPECT_EQ(cli.forwarder_socket, "/s");
  EXPECT_EQ(cli.forwarder_socks_socket, "/t");
  EXPECT_EQ(cli.forwarder_http_port, 0);
  // A leading plus sign is allowed in a number, so "+1080" reads as 1080.
  EXPECT_EQ(cli.forwarder_socks_port, 1080);
  EXPECT_TRUE(cli.run_linux_inner);
  // An optional without a value never equals a string, so this also proves that the empty value
  // was stored.
  EXPECT_EQ(cli.linux_network_mode, "");
  EXPECT_TRUE(cli.preflight_only);
  // The "--" only separates; it does not become a word of the command.
  EXPECT_THAT(cli.command, ElementsAre("ls", "-l"));
}

// Each row gives a list, the command expected from it and the policy beside it. In the second row
// --policy takes "p", "git" names no option and so begins the command, and the later "--policy q"
// stays among its words: the policy remains "p" and no repeated use is reported.
TEST(CliTest, CommandLists) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> command;
    // nullopt means that the option must be absent, which differs from an empty value.
    std::optional<std::string> policy;
  };
  const Case cases[] = {
      // With and without "--" the same list, hyphen words included.
      {{"--policy", "p", "--", "git", "-c", "x", "--policy", "q"},
       {"git", "-c", "x", "--policy", "q"},
       "p"},
      {{"--policy", "p", "git", "-c", "x", "--policy", "q"},
       {"git", "-c", "x", "--policy", "q"},
       "p"},
      // A misspelt option begins the command.
      {{"--policy", "p", "--polcy", "q"}, {"--polcy", "q"}, "p"},
      {{"--version"}, {"--version"}, std::nullopt},
      {{"-V"}, {"-V"}, std::nullopt},
      {{"-"}, {"-"}, std::nullopt},
      // After "--", help and "--" are command words.
      {{"--", "--help"}, {"--help"}, std::nullopt},
      {{"--", "--", "-h"}, {"--", "-h"}, std::nullopt},
      {{"--"}, {}, std::nullopt},
      // Once the command has begun, options are its words.
      {{"ls", "--help", "--policy", "x"}, {"ls", "--help", "--policy", "x"}, std::nullopt},
      // An option's value may begin with a hyphen when it names no option.
      {{"--policy", "-x", "echo"}, {"echo"}, "-x"},
      {{"--policy", "-", "echo"}, {"echo"}, "-"},
  };
  for (const Case& c : cases) {
    const Cli cli = parse_ok(c.args);
    // The rows have no names, so a failure prints the argument list to tell which one it was.
    EXPECT_EQ(cli.command, c.command) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.policy, c.policy) << ::testing::PrintToString(c.args);
  }
}

// The missing-value rows show that an option's name is not taken as the value of the one before
// it: "--policy --help" is an error, not help. A repeat is reported only once it has its value, so
// "--policy a --policy" complains of the missing value, not of the second use.
TEST(CliTest, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Port texts fail in different ways. 70000 and -1 are integers outside 0..=65535, so the message
  // names the range; twenty nines do not even fit the integer type used for reading and give the
  // message for that.
  const Case cases[] = {
      {{"--policy"}, "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy", "--preflight-only"},
       "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy", "--help"}, "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy", "-h"}, "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy", "--", "ls"},
       "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy="}, "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy", ""}, "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--policy-json"},
       "a value is required for '--policy-json <POLICY_JSON>' but none was supplied"},
      {{"--policy", "a", "--policy", "b"},
       "the argument '--policy <POLICY>' cannot be used multiple times"},
      {{"--policy", "a", "--policy"},
       "a value is required for '--policy <POLICY>' but none was supplied"},
      {{"--preflight-only", "--preflight-only"},
       "the argument '--preflight-only' cannot be used multiple times"},
      {{"--run-proxy=yes"},
       "unexpected value 'yes' for '--run-proxy' found; no more were expected"},
      {{"--help=x"}, "unexpected value 'x' for '--help' found; no more were expected"},
      {{"--forwarder-http-port", "70000"},
       "invalid value '70000' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': 70000 is not in "
       "0..=65535"},
      {{"--forwarder-http-port", "-1"},
       "invalid value '-1' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': -1 is not in "
       "0..=65535"},
      {{"--forwarder-http-port=8o"},
       "invalid value '8o' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': invalid digit found "
       "in string"},
      {{"--forwarder-socks-port="},
       "invalid value '' for '--forwarder-socks-port <FORWARDER_SOCKS_PORT>': cannot parse "
       "integer from empty string"},
      {{"--forwarder-socks-port=+"},
       "invalid value '+' for '--forwarder-socks-port <FORWARDER_SOCKS_PORT>': invalid digit "
       "found in string"},
      {{"--forwarder-socks-port=99999999999999999999"},
       "invalid value '99999999999999999999' for '--forwarder-socks-port <FORWARDER_SOCKS_PORT>': "
       "number too large to fit in target type"},
      {{"--forwarder-socks-port=-99999999999999999999"},
       "invalid value '-99999999999999999999' for '--forwarder-socks-port "
       "<FORWARDER_SOCKS_PORT>': number too small to fit in target type"},
      {{"--policy-json", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"--linux-network-mode=\xc3"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"--policy", "p", "--", "echo", "\xff"},
       "invalid UTF-8 was detected in one or more arguments"},
      // The first error met decides.
      {{"--forwarder-http-port=x", "--policy"},
       "invalid value 'x' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': invalid digit found "
       "in string"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    const auto* exit = std::get_if<CliExit>(&result);
    // Fatal, because the checks below dereference the pointer; the rows after a failing one are
    // then not tried.
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit->status, 2);
    EXPECT_FALSE(exit->to_standard_output);
    EXPECT_EQ(exit->text, usage_error(c.message)) << ::testing::PrintToString(c.args);
  }
}

// Path options keep their raw bytes. Errors shows the contrast: the same byte is refused in
// --policy-json and in a command word.
TEST(CliTest, PathsNeedNotBeUtf8) {
  const Cli cli = parse_ok({"--policy", "p\xff.json", "--forwarder-socket=\xfe", "true"});
  EXPECT_EQ(cli.policy, "p\xff.json");
  EXPECT_EQ(cli.forwarder_socket, "\xfe");
}

// Both ends of the range, and spellings that still count as numbers: "-0" is 0, and "00080" is
// decimal 80 in spite of its leading zeros.
TEST(CliTest, PortLimits) {
  struct Case {
    std::string_view value;
    uint16_t port;
  };
  for (const Case& c :
       {Case{"0", 0}, Case{"65535", 65535}, Case{"+80", 80}, Case{"-0", 0}, Case{"00080", 80}}) {
    // Kept in a named string because the argument list holds only a view of it.
    const std::string arg = "--forwarder-http-port=" + std::string(c.value);
    EXPECT_EQ(parse_ok({arg}).forwarder_http_port, c.port) << c.value;
  }
}

// Compares the whole text, so a hidden option that appears or a moved line break fails the test.
// In the last list --policy lacks its value, but --help stands before it and decides first.
TEST(CliTest, Help) {
  const std::string expected =
      "Runs a shell command of the zember host under a sandbox policy\n"
      "\n"
      "Usage: zembersandbox [OPTIONS] [COMMAND]...\n"
      "\n"
      "Arguments:\n"
      "  [COMMAND]...  Command to execute under sandbox (everything after --)\n"
      "\n"
      "Options:\n"
      "      --policy <POLICY>  Path to the unified policy file (JSON). The file contains the "
      "sandbox\n"
      "                         filesystem policy, optional network filtering policy, and the\n"
      "                         network-strict flag\n"
      "      --preflight-only   Only perform sandbox preflight (no exec); exits 0 on success, 2 "
      "if\n"
      "                         unsupported\n"
      "  -h, --help             Print help\n";
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"--help"},
                                             {"-h"},
                                             {"--policy", "p", "-h", "x"},
                                             {"--run-proxy", "--help", "--policy"}}) {
    auto result = parse(args);
    const auto* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->to_standard_output);
    EXPECT_EQ(exit->text, expected);
  }
}

// Argument lists of option words, values and random bytes: every parse ends in a result, help or
// an error with the fixed frame.
TEST(CliTest, MutatedArgumentLists) {
  // Words chosen to collide: options that wait for a value, a joined empty value, a byte that is
  // not UTF-8, a port above the range and a flag that is given a value.
  const std::string words[] = {"--policy",
                               "--policy=",
                               "--policy-json",
                               "--run-proxy",
                               "--forwarder-http-port",
                               "--forwarder-socks-port=+8",
                               "--",
                               "-h",
                               "--help",
                               "-",
                               "--preflight-only",
                               "x",
                               "",
                               "\xff",
                               "--linux-network-mode",
                               "99999",
                               "--run-proxy=1"};
  // The fixed seed gives the same lists on every run of a build, so a failure can be repeated.
  std::mt19937 random(4242);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> args(1 + random() % 6);
    for (std::string& arg : args) {
      arg = words[random() % std::size(words)];
      // About one word in four gets a random byte at a random place. Taking the remainder by size
      // + 1 allows the place after the last character and avoids a division by zero for the empty
      // word.
      if (random() % 4 == 0)
        arg.insert(arg.begin() + static_cast<std::ptrdiff_t>(random() % (arg.size() + 1)),
                   static_cast<char>(random()));
    }
    std::vector<std::string_view> views(args.begin(), args.end());
    auto result = parse(views);
    // A successful parse is not examined further: here it is enough that parse_cli returned.
    if (auto* exit = std::get_if<CliExit>(&result)) {
      if (exit->status == 0) {
        EXPECT_TRUE(exit->to_standard_output);
      } else {
        EXPECT_EQ(exit->status, 2);
        // The message in the middle varies with the list, so only the beginning and the end are
        // compared.
        EXPECT_TRUE(exit->text.starts_with("error: "));
        EXPECT_TRUE(exit->text.ends_with("\n\nFor more information, try '--help'.\n"));
      }
    }
  }
}

// Calls parse_cli directly, since parse would add its own program path. The lone --policy provokes
// an error, whose text holds the usage line. A file name that is not UTF-8 is replaced there by
// the fixed name.
TEST(CliTest, UsageNamesTheProgramAsStarted) {
  const std::string_view renamed[] = {"./bin/sbx", "--policy"};
  auto result = parse_cli(renamed);
  EXPECT_THAT(std::get<CliExit>(result).text, HasSubstr("\nUsage: sbx [OPTIONS] [COMMAND]...\n"));
  const std::string_view not_utf8[] = {"./bin/sb\xff", "--policy"};
  result = parse_cli(not_utf8);
  EXPECT_THAT(std::get<CliExit>(result).text,
              HasSubstr("\nUsage: zembersandbox [OPTIONS] [COMMAND]...\n"));
}

}  // namespace
}  // namespace sandbox::tool
