/*
 * Checks the shaped environment for each network mode, along with the null-device, NO_PROXY and
 * restore-line helpers. Most cases hand a literal list of entries to shape, which stands between
 * them and the four-argument shape_child_environment, so results do not depend on the environment
 * the tests run in. Lookups through at throw when a name is missing, so such a check also proves
 * that the variable exists.
 */
#include "sandbox/runner/child_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sandbox::runner {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

// Uses the POSIX forms unless told otherwise, so null-device values stay as given. A failure is
// recorded without stopping the test, and an empty map is returned; the error message is read just
// in that case, since gtest evaluates the streamed part on failure alone.
ChildEnvironment shape(NetworkMode mode, std::vector<std::string> entries,
                       std::optional<ProxyPorts> ports = std::nullopt,
                       const HostForms& forms = kPosixForms) {
  auto env = shape_child_environment(mode, ports, entries, forms);
  EXPECT_TRUE(env) << env.error().message();
  return env ? *env : ChildEnvironment{};
}

TEST(ChildEnvironmentTest, CopiesTheRunnerEnvironment) {
  // The list mixes the odd shapes: a name that begins with '=', a value that holds '=', an entry
  // without '=', a repeated name, an empty value, and two names that differ in case.
  const ChildEnvironment env = shape(NetworkMode::kDirect, {"A=1", "=C:=C:\\", "B=x=y", "NOEQUALS",
                                                            "A=2", "E=", "Path=p", "PATH=q"});
  EXPECT_EQ(env.at("A"), "2");  // a later entry of the same name wins
  EXPECT_EQ(env.at("=C:"), "C:\\");
  EXPECT_EQ(env.at("B"), "x=y");
  EXPECT_EQ(env.at("E"), "");
  EXPECT_EQ(env.at("Path"), "p");
  EXPECT_EQ(env.at("PATH"), "q");
  EXPECT_THAT(env, Not(Contains(Key("NOEQUALS"))));
}

TEST(ChildEnvironmentTest, PagerDefaultsAndDirectMode) {
  const ChildEnvironment env = shape(NetworkMode::kDirect, {"LESS=-R", "HTTP_PROXY=keep"});
  EXPECT_EQ(env.at("GIT_PAGER"), "more.com");
  EXPECT_EQ(env.at("PAGER"), "more.com");
  EXPECT_EQ(env.at("LESS"), "-R");
  EXPECT_EQ(env.at("HTTP_PROXY"), "keep");
  // The four are the two entries passed in plus GIT_PAGER and PAGER; LESS was given, so its
  // default adds nothing.
  EXPECT_EQ(env.size(), 4u);  // nothing about the network
  EXPECT_EQ(shape(NetworkMode::kDirect, {}).at("LESS"), "");
}

TEST(ChildEnvironmentTest, NullDeviceOnlyInWindowsForms) {
  struct Case {
    std::string_view value;
    bool rewritten;
  };
  // In these literals two backslashes stand for one, so the third value has four in each run and
  // matches, while the last has two in each run and does not.
  const Case cases[] = {
      {"/dev/null", true},
      {"  /DEV/NULL\t", true},
      {"\\\\\\\\dev\\\\\\\\null", true},
      {"\xe3\x80\x80/dev/null", true},  // U+3000 around it is white space too
      {"/dev/null2", false},
      {"/dev/nul", false},
      {"\\\\dev\\\\null", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_unix_null_device(c.value), c.rewritten) << c.value;
    const std::string entry = "V=" + std::string(c.value);
    // A value that does not match must come through whole, and a matching one loses its
    // surrounding white space along with the rest, since NUL replaces the entire value.
    EXPECT_EQ(shape(NetworkMode::kDirect, {entry}, std::nullopt, kWindowsForms).at("V"),
              c.rewritten ? "NUL" : std::string(c.value));
    // The same entry in POSIX forms is untouched, white space included, even where the helper
    // recognises it.
    EXPECT_EQ(shape(NetworkMode::kDirect, {entry}).at("V"), c.value);
  }
}

TEST(ChildEnvironmentTest, DenyMode) {
  // Each of the three entries tests a different rule: the marker is overwritten, while the given
  // proxy and protocol list survive the defaults.
  const ChildEnvironment env =
      shape(NetworkMode::kDeny,
            {"SBX_NONET_ACTIVE=0", "HTTP_PROXY=http://mine:1", "GIT_ALLOW_PROTOCOLS=file"});
  const std::pair<std::string, std::string> expected[] = {
      {"SBX_NONET_ACTIVE", "1"},
      {"HTTP_PROXY", "http://mine:1"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"ALL_PROXY", "http://127.0.0.1:9"},
      {"NO_PROXY", "localhost,127.0.0.1,::1"},
      {"PIP_NO_INDEX", "1"},
      {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
      {"NPM_CONFIG_OFFLINE", "true"},
      {"CARGO_NET_OFFLINE", "true"},
      {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
      {"GIT_HTTPS_PROXY", "http://127.0.0.1:9"},
      {"GIT_SSH_COMMAND", "cmd /c exit 1"},
      {"GIT_ALLOW_PROTOCOLS", "file"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_THAT(env, Contains(Pair(name, value)));
  // Deny mode writes no lower-case proxy names, no SOCKS names and no restore line.
  for (std::string_view absent :
       {"http_proxy", "SOCKS_PROXY", "all_proxy", "no_proxy", "__ZEMBER_SANDBOX_ENV_RESTORE"})
    EXPECT_THAT(env, Not(Contains(Key(std::string(absent)))));
  EXPECT_EQ(shape(NetworkMode::kDeny, {}).at("GIT_ALLOW_PROTOCOLS"), "");
}

TEST(ChildEnvironmentTest, ProxyModeWithoutSocks) {
  // The second port is 0, so the SOCKS names must be missing. Both old HTTPS values must be
  // replaced, and the old no_proxy must leave no trace in the merged list.
  const ChildEnvironment env =
      shape(NetworkMode::kProxy, {"HTTPS_PROXY=old", "https_proxy=old", "no_proxy=ignored"},
            ProxyPorts{8080, 0});
  const std::string http = "http://127.0.0.1:8080";
  for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    EXPECT_EQ(env.at(std::string(name)), http) << name;
  for (std::string_view name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy",
                                "SBX_NONET_ACTIVE", "PIP_NO_INDEX"})
    EXPECT_THAT(env, Not(Contains(Key(std::string(name)))));
  // The order is by byte value: '1' sorts before ':', and ':' before 'l'.
  EXPECT_EQ(env.at("NO_PROXY"), "127.0.0.1,::1,localhost");
  EXPECT_EQ(env.at("no_proxy"), "127.0.0.1,::1,localhost");
  EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "cmd /c exit 1");
  EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "http,https");
  // The assignments follow the order in which the pairs were collected, not the sorted order of
  // the map. The restore variable itself and the git ssh and protocol defaults are not among them.
  EXPECT_EQ(env.at("__ZEMBER_SANDBOX_ENV_RESTORE"),
            "builtin export HTTP_PROXY='http://127.0.0.1:8080'; "
            "builtin export HTTPS_PROXY='http://127.0.0.1:8080'; "
            "builtin export http_proxy='http://127.0.0.1:8080'; "
            "builtin export https_proxy='http://127.0.0.1:8080'; "
            "builtin export GIT_HTTP_PROXY='http://127.0.0.1:8080'; "
            "builtin export GIT_HTTPS_PROXY='http://127.0.0.1:8080'; "
            "builtin export ALL_PROXY='http://127.0.0.1:8080'; "
            "builtin export all_proxy='http://127.0.0.1:8080'; "
            "builtin export NO_PROXY='127.0.0.1,::1,localhost'; "
            "builtin export no_proxy='127.0.0.1,::1,localhost'");
}

TEST(ChildEnvironmentTest, ProxyModeWithSocks) {
  const ChildEnvironment env =
      shape(NetworkMode::kProxy, {"GIT_SSH_COMMAND=ssh -i key", "GIT_ALLOW_PROTOCOLS=ssh"},
            ProxyPorts{8080, 1080});
  for (std::string_view name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"})
    EXPECT_EQ(env.at(std::string(name)), "socks5://127.0.0.1:1080") << name;
  EXPECT_EQ(env.at("ALL_PROXY"), "http://127.0.0.1:8080");
  // Unlike the proxy variables, the two git settings are defaults in this mode, so the runner's
  // own values remain.
  EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "ssh -i key");
  EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "ssh");
  const std::string& restore = env.at("__ZEMBER_SANDBOX_ENV_RESTORE");
  // Starts at 1 because n assignments are joined by n - 1 separators. The expected 14 are six HTTP
  // names, four SOCKS names, two ALL_PROXY spellings and two NO_PROXY spellings.
  size_t assignments = 1;
  for (size_t at = restore.find("; "); at != std::string::npos; at = restore.find("; ", at + 1))
    ++assignments;
  EXPECT_EQ(assignments, 14u);
  EXPECT_THAT(restore,
              ::testing::HasSubstr("builtin export socks5_proxy='socks5://127.0.0.1:1080'"));
}

TEST(ChildEnvironmentTest, ProxyModeNeedsPorts) {
  auto env = shape_child_environment(NetworkMode::kProxy, std::nullopt, {}, kPosixForms);
  // Has to be an ASSERT, because the error may be read just when there is one.
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "Proxy ports missing for network policy");
}

TEST(ChildEnvironmentTest, MergedNoProxy) {
  EXPECT_EQ(merged_no_proxy(std::nullopt), "127.0.0.1,::1,localhost");
  // The second localhost is trimmed and then found to be a duplicate, the piece between the two
  // commas is dropped, and '*' sorts before the digits.
  EXPECT_EQ(merged_no_proxy("example.com, localhost,,*.corp"),
            "*.corp,127.0.0.1,::1,example.com,localhost");
  // Duplicates are matched by exact bytes, so LOCALHOST stays beside localhost and sorts before
  // it; the blank after the last comma trims to nothing.
  EXPECT_EQ(merged_no_proxy("LOCALHOST,127.0.0.1 , "), "127.0.0.1,::1,LOCALHOST,localhost");
  const ChildEnvironment env =
      shape(NetworkMode::kProxy, {"NO_PROXY=it's.example"}, ProxyPorts{1, 0});
  // The variable holds the plain quote; escaping belongs to the restore line alone.
  EXPECT_EQ(env.at("NO_PROXY"), "127.0.0.1,::1,it's.example,localhost");
  EXPECT_THAT(
      env.at("__ZEMBER_SANDBOX_ENV_RESTORE"),
      ::testing::HasSubstr("builtin export NO_PROXY='127.0.0.1,::1,it'\\''s.example,localhost'"));
}

}  // namespace
}  // namespace sandbox::runner
