// Proxy mode's start-up: the handshake line, start-up failures, the debug events and the session
// id, with the real zembersandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <regex>
#include <thread>

#include "sandbox/proxy/testing/proxy_fixture.h"

namespace sandbox::proxy::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Takes the ports from the handshake of a running proxy, probes each on two loopback addresses,
// and at the end checks that the handshake was the whole of standard output.
TEST(ProxyModeTest, HandshakeNamesTwoLoopbackPorts) {
  const auto dir = make_temp_dir();
  ChildProcess proxy({proxy_program(), "--run-proxy", "--policy-json", "{\"version\":1}"}, {},
                     dir / "stderr.txt");
  auto line = proxy.read_line(10s);
  ASSERT_TRUE(line);
  std::smatch match;
  // regex_match must cover the whole line, so trailing text fails, as does a port of 0 or one with
  // a leading zero such as "08080".
  ASSERT_TRUE(std::regex_match(*line, match, std::regex("OK ([1-9][0-9]*) ([1-9][0-9]*)")))
      << *line;
  // Group 0 is the whole line; the ports are groups 1 (HTTP) and 2 (SOCKS5).
  for (int i = 1; i <= 2; ++i) {
    const auto port = static_cast<uint16_t>(std::stoi(match[i]));
    EXPECT_NO_THROW(RawClient{port});
    // Bound to 127.0.0.1 alone.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(port);
    other.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    ::close(fd);
  }
  // Nothing else on standard output.
  proxy.kill();
  // Reading comes after the kill, so the output has an end and nothing can be added later.
  EXPECT_EQ(proxy.read_all(1s), "");
  std::filesystem::remove_all(dir);
}

TEST(ProxyModeTest, StartupFailuresWriteTheErrLine) {
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix of standard output. An entry that ends in a line feed fixes the
    // complete line; the others leave the rest of the message open.
    std::string out;
    // Compared in full; empty means standard error is not checked.
    std::string err;
  };
  // In the handshake line each blank, colon and parenthesis of the error text becomes one
  // underscore: "error: policy" turns into "error__policy", and the closing parenthesis leaves the
  // final "_". The lead "Error: Failed to start proxy: " appears on standard error only.
  const Case cases[] = {
      {{"--run-proxy"}, "ERR missing_policy\n", ""},
      {{"--run-proxy", "--policy-json", "{\"version\":1,\"deny\":[\"\"]}"},
       "ERR proxy_policy_error__policy_validation_error__deny_invalid__invalid_pattern__empty_"
       "pattern_\n",
       "Error: Failed to start proxy: proxy policy error: policy validation error (deny invalid: "
       "invalid pattern: empty pattern)\n"},
      {{"--run-proxy", "--policy-json", "{\"version\":2}"}, "ERR proxy_policy_error__", ""},
      {{"--run-proxy", "--policy-json", "not json"},
       "ERR proxy_policy_error__policy_parse_error",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {proxy_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = run_command(argv, 10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    // Exactly one line feed shows that no "OK" line was written besides the "ERR" line.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
  }
}

// Makes io_uring_setup fail with EPERM for the calling thread and what it starts, as a
// container's seccomp profile does. Seccomp filters belong to one thread, so the rest of the test
// program is not affected. False where no filter can be installed.
bool refuse_io_uring_in_this_thread() {
  // Loads the system call number and compares it: on a match the jump of 0 goes on to the EPERM
  // return, otherwise the jump of 1 skips it and lands on the allow return.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may install a filter only after no_new_privs is set, so the order
  // matters. Neither step can be undone, hence the need for a thread that ends soon.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Where io_uring is refused, a proxy built for epoll serves as anywhere else; one built for
// io_uring cannot and says why in its handshake line and on standard error.
TEST(ProxyModeTest, IoUringRefusedStartsOrSaysWhy) {
  const auto dir = make_temp_dir();
  // Declared out here because the child must be started inside the filtered thread, to inherit its
  // filter, yet outlive that thread.
  std::optional<ChildProcess> proxy;
  bool refused = false;
  std::thread([&] {
    refused = refuse_io_uring_in_this_thread();
    if (refused) {
      proxy.emplace(std::vector<std::string>{proxy_program(), "--run-proxy", "--policy-json", "{}"},
                    std::map<std::string, std::string>{}, dir / "stderr.txt");
    }
  }).join();
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body; inside
  // the lambda it would end only the thread.
  if (!refused)
    GTEST_SKIP() << "no seccomp filter can be installed here";
  const auto line = proxy->read_line(10s);
  ASSERT_TRUE(line);
#if ZEMBER_PROXY_IO_URING
  EXPECT_THAT(*line, ::testing::StartsWith("ERR proxy_startup_failed__io_uring_is_not_available"));
  EXPECT_EQ(proxy->wait(10s), 1);
  // Standard error is read after the child has exited, when its message is complete.
  EXPECT_THAT(read_lines(dir / "stderr.txt").at(0),
              HasSubstr("io_uring is not available (Operation not permitted)"));
#else
  EXPECT_THAT(*line, ::testing::StartsWith("OK "));
#endif
  proxy.reset();
  std::filesystem::remove_all(dir);
}

// Runs the same policy and request twice, with both variables set but empty and then without them,
// and compares the number of log lines: three against one.
TEST(ProxyModeTest, DebugEventsAndSessionIdReachTheDecisionLog) {
  const auto dir = make_temp_dir();
  const std::string log = (dir / "decisions.jsonl").string();
  const std::string policy = policy_json("deny", {"a.test", "b.test", "c.test"}, {}, log);
  {
    // Set but empty still counts: SBX_DEBUG is tested for presence only, and an empty session id
    // is valid UTF-8, so it is used as it is.
    ProxyUnderTest proxy(policy, {{"SBX_DEBUG", ""}, {"ZEMBER_SANDBOX_SESSION_ID", ""}});
    RawClient client(proxy.socks_port());
    // The length is given because the bytes include zeros; without it the string would end after
    // two bytes.
    client.send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x09\x00\x50", 13));
    // Waiting for the proxy to close the connection puts the reading of the log after the request
    // has been handled.
    client.read_until_close(5s);
    const auto lines = read_lines(log);
    // Two debug events and one decision. ASSERT stops the test here, since the checks below index
    // all three lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("\"event\":\"debug\""));
    EXPECT_THAT(lines[0], HasSubstr("\"session_id\":\"\""));
    EXPECT_THAT(lines[0], HasSubstr("proxy server starting (session_id=, allow_rules=3, "
                                    "deny_rules=0)"));
    EXPECT_THAT(lines[1],
                HasSubstr("proxy server ready (http_port=" + std::to_string(proxy.http_port()) +
                          ", socks_port=" + std::to_string(proxy.socks_port()) + ")"));
    EXPECT_THAT(lines[2], HasSubstr("\"session_id\":\"\""));
    EXPECT_THAT(lines[2], HasSubstr("\"reason\":\"allow_list\""));
  }
  // Removes the first run's lines, which would otherwise spoil the count of one below.
  std::filesystem::remove(log);
  {
    // Without SBX_DEBUG no debug events; without a session id one is made.
    ProxyUnderTest proxy(policy,
                         {{"SBX_DEBUG", "\x01unset"}, {"ZEMBER_SANDBOX_SESSION_ID", "\x01unset"}});
    RawClient client(proxy.socks_port());
    client.send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x09\x00\x50", 13));
    client.read_until_close(5s);
    const auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"session_id\":\"sbx-"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sandbox::proxy::testing
