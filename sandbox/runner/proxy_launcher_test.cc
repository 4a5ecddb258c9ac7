/*
 * Checks the handshake parser on literal and randomly damaged lines, then the launcher with real
 * /bin/sh children. The launcher tests build a script that records its process id in the scratch
 * folder, prints some answer and usually turns into a long sleep. A test then compares the ports
 * or the error with what the script printed, and uses the recorded id to see whether the child
 * still exists. Tests that get a running child back must terminate it and wait for it themselves.
 * Some tests change the environment or descriptor 2 of the whole test process, so they put these
 * back before asserting.
 */
#include "sandbox/runner/proxy_launcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scratch_dir_test_fixture.h"
#include "platform/system.h"
#include "platform/testing/files.h"

namespace sandbox::runner {
namespace {

using platform::test_support::read_text;
using policy::ProxyErrorKind;

TEST(HandshakeLineTest, Ports) {
  struct Case {
    std::string_view line;
    uint16_t http;
    uint16_t socks;
  };
  // A missing second port reads as 0, words after the second are ignored, and a leading plus or
  // zero is accepted, so "+0443" gives 443. The last literal is split because a hex escape takes
  // in every hex digit that follows: written in one piece, "\x80" and "2" would become one escape.
  const Case cases[] = {
      {"OK 8080 1080\n", 8080, 1080},
      {"OK 8080\n", 8080, 0},
      {"  OK 8080   1080 third  \r\n", 8080, 1080},
      {"OK +80 +0443\n", 80, 443},
      {"OK 0 0\n", 0, 0},
      {"OK 65535\t1\n", 65535, 1},
      {"OK 1\xe3\x80\x80"
       "2",
       1, 2},  // U+3000 separates words too
  };
  for (const Case& c : cases) {
    auto ports = read_handshake_line(c.line);
    ASSERT_TRUE(ports) << c.line << ": " << ports.error().message;
    EXPECT_EQ(ports->http_port, c.http) << c.line;
    EXPECT_EQ(ports->socks_port, c.socks) << c.line;
  }
}

TEST(HandshakeLineTest, Failures) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  // 70000 fails because a port has 16 bits and ends at 65535. "OK" needs a blank directly after
  // it, although a tab may separate the ports. In an ERR code, a character outside the accepted
  // set becomes one underscore per character, not per byte: the two-byte "é" on both sides of "t"
  // gives "_t_". An ERR line with nothing after the blank falls back to the general message.
  const Case cases[] = {
      {"OK 8080 10a80\n", "invalid digit found in string"},
      {"OK 70000 1\n", "number too large to fit in target type"},
      {"OK x 70000\n", "invalid digit found in string"},  // the first word's error
      {"OK + 1\n", "invalid digit found in string"},
      {"OK -1\n", "invalid digit found in string"},
      {"OK\n", "proxy startup handshake failed"},
      {"OK   \n", "proxy startup handshake failed"},
      {"ok 8080 1080\n", "proxy startup handshake failed"},
      {"OK\t8080 1080\n", "proxy startup handshake failed"},
      {"", "proxy startup handshake failed"},
      {"\n", "proxy startup handshake failed"},
      {"ERR\n", "proxy startup handshake failed"},
      {"ERR \n", "proxy startup handshake failed"},
      {"ERR missing_policy\n", "missing_policy"},
      {"ERR  two words\n", "_two_words"},
      {"ERR \xc3\xa9t\xc3\xa9\n", "_t_"},
      {"ERR proxy_policy_error__x\n", "proxy_policy_error__x"},
      {"HELLO\n", "proxy startup handshake failed"},
  };
  for (const Case& c : cases) {
    auto ports = read_handshake_line(c.line);
    // This must stop the test, because reading error() from a result that holds ports is undefined
    // behaviour.
    ASSERT_FALSE(ports) << c.line;
    EXPECT_EQ(ports.error().kind, ProxyErrorKind::kStartup);
    EXPECT_EQ(ports.error().message, c.message) << c.line;
  }
}

// Handshake lines with random bytes changed, inserted and removed: every outcome is either
// ports or a start-up error with a message.
TEST(HandshakeLineTest, MutatedLines) {
  const std::string seeds[] = {"OK 8080 1080\n", "ERR proxy_policy_error__x\n", "OK +1 2 3\r\n",
                               "  OK 1\xe3\x80\x80"
                               "2\n"};
  // The fixed seed gives the same lines in every run, so a failing round can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // An earlier edit may have removed the last byte, and a remainder by zero is undefined, so
      // an empty line uses position 0.
      const size_t at = line.empty() ? 0 : random() % line.size();
      switch (random() % 3) {
        case 0:
          if (!line.empty())
            line[at] = static_cast<char>(random());
          break;
        case 1:
          // Inserting at position 0 also works on an empty line, so a line that was erased
          // completely can grow again.
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(random()));
          break;
        default:
          if (!line.empty())
            line.erase(at, 1);
      }
    }
    auto ports = read_handshake_line(line);
    if (!ports) {
      EXPECT_EQ(ports.error().kind, ProxyErrorKind::kStartup);
      EXPECT_FALSE(ports.error().message.empty());
    }
  }
}

// Signal 0 delivers nothing and only checks that the process exists. An ended child that nobody
// has waited for still counts as existing, so true means that it was reaped as well.
bool process_gone(uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Fake proxy children: shell scripts that answer the way a proxy child might.
class LauncherTest : public platform::ScratchDirTest {
 protected:
  // Runs `script` as the child (its first argument after the script is `policy`); the script
  // writes its own process id into pid_file_ first.
  std::expected<ProxyChild, policy::ProxyError> launch(
      const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(5),
      const std::string& policy = "{}") {
    // With "sh -c", the word after the script becomes $0 and the next one $1, hence the second
    // "sh" before the policy. "$$" is the shell's own id, and a later "exec" keeps it, so the file
    // names the process that the launcher started.
    return launch_proxy_process(
        "/bin/sh", {"sh", "-c", "echo $$ > '" + pid_file() + "'; " + script, "sh", policy},
        "sbx-1-2", timeout);
  }
  std::string pid_file() const { return dir_ + "/pid"; }
  // Call this only after the script has run its first command. std::stoul stops at the line feed
  // that echo adds, and throws when the file holds no digits.
  uint32_t child_pid() const { return static_cast<uint32_t>(std::stoul(read_text(pid_file()))); }
};

TEST_F(LauncherTest, OkLineGivesARunningChild) {
  // The second line shows that only the first one is read as the handshake. "exec" puts sleep in
  // the shell's place, so terminating the child leaves no separate sleep process behind.
  auto child = launch("printf 'OK 8080 1080\\nsecond line\\n'; exec sleep 30");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->ports.http_port, 8080);
  EXPECT_EQ(child->ports.socks_port, 1080);
  EXPECT_EQ(child->process.id(), child_pid());
  EXPECT_FALSE(process_gone(child->process.id()));
  child->process.terminate();
  auto status = child->process.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
}

TEST_F(LauncherTest, ALastLineEndsWithTheOutput) {
  // No line feed is printed here: the exit closes the child's output, and that ends the line.
  auto child = launch("printf 'OK 1 2'; exit 0");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->ports.http_port, 1);
  EXPECT_EQ(child->ports.socks_port, 2);
  child->process.terminate();
  // It has ended already: terminating it changes nothing.
  auto status = child->process.wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled);
}

TEST_F(LauncherTest, FailuresTerminateTheChild) {
  struct Case {
    std::string script;
    std::string message;
  };
  // The sleeping scripts would live for 30 seconds, so finding them gone proves that the launcher
  // ended them. printf turns the octal escape 377 into byte 0xFF, which never occurs in UTF-8.
  const Case cases[] = {
      {"printf 'ERR proxy_policy_error__bad\\n'; exec sleep 30", "proxy_policy_error__bad"},
      {"printf 'OK 8080 10a80\\n'; exec sleep 30", "invalid digit found in string"},
      {"printf 'OK 70000\\n'; exec sleep 30", "number too large to fit in target type"},
      {"printf 'hello\\n'; exec sleep 30", "proxy startup handshake failed"},
      {"printf 'OK \\377\\n'; exec sleep 30", "stream did not contain valid UTF-8"},
      {"exit 0", "proxy startup handshake failed"},  // no output at all: an empty line
  };
  for (const Case& c : cases) {
    auto child = launch(c.script);
    ASSERT_FALSE(child) << c.script;
    EXPECT_EQ(child.error().kind, ProxyErrorKind::kStartup);
    EXPECT_EQ(child.error().message, c.message) << c.script;
    // Nothing here waits for the child, so the launcher must have ended and reaped it before it
    // returned the error.
    EXPECT_TRUE(process_gone(child_pid())) << c.script;
  }
}

// The second script prints the same bytes as the test of a last line without a line feed, but
// sleep inherits the output and holds it open, so the line stays unfinished until the deadline.
TEST_F(LauncherTest, SilentChildTimesOut) {
  // A child that writes nothing, and one whose line never ends.
  for (std::string script : {"exec sleep 30", "printf 'OK 1 2'; exec sleep 30"}) {
    const auto start = std::chrono::steady_clock::now();
    auto child = launch(script, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "proxy startup timeout");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // The bound lies far below the 30 seconds of the sleep, so a launcher that waited for the
    // child to end by itself would fail here.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(process_gone(child_pid()));
  }
}

TEST_F(LauncherTest, StartupTimeoutIsFiveSeconds) {
  EXPECT_EQ(kProxyStartupTimeout, std::chrono::seconds(5));
}

TEST_F(LauncherTest, MissingProgram) {
  // A program that cannot be started is reported as a start-up error with the system's text for
  // error 2, not as a failed handshake.
  auto child = launch_proxy_process(dir_ + "/missing", {"missing"}, "s", std::chrono::seconds(1));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ProxyErrorKind::kStartup);
  EXPECT_EQ(child.error().message, "No such file or directory (os error 2)");
}

TEST_F(LauncherTest, ChildReceivesPolicySessionAndNothingElse) {
  // Blanks, both kinds of quotes and backslashes would show any splitting or unquoting of the
  // policy on its way to the child.
  const std::string policy = "{\"allow\": [\"a b\", \"c\\\\d\"], \"x\": \"it's\"}";
  ::setenv("ZEMBER_SANDBOX_SESSION_ID", "inherited", 1);
  ::setenv("zember_sandbox_session_id", "other case", 1);
  // Left open across exec on purpose: the child must not get it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // The script writes its four files before it prints the OK line, so they are complete once the
  // launch has succeeded.
  auto child = launch("printf '%s' \"$1\" > '" + dir_ + "/policy'; env > '" + dir_ +
                          "/env'; ls /proc/self/fd > '" + dir_ + "/fds'; wc -c < /dev/stdin > '" +
                          dir_ + "/stdin'; printf 'OK 1 2\\n'; exec sleep 30",
                      std::chrono::seconds(5), policy);
  ::close(leaky);
  ::unsetenv("ZEMBER_SANDBOX_SESSION_ID");
  ::unsetenv("zember_sandbox_session_id");
  ASSERT_TRUE(child) << child.error().message;
  child->process.terminate();
  (void)child->process.wait();
  EXPECT_EQ(read_text(dir_ + "/policy"), policy);
  const std::string env = read_text(dir_ + "/env");
  // The line feeds on both sides make this match a whole line: a value such as "sbx-1-20" would
  // not pass.
  EXPECT_THAT(env, ::testing::HasSubstr("\nZEMBER_SANDBOX_SESSION_ID=sbx-1-2\n"));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("inherited")));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("other case")));
  EXPECT_THAT(env, ::testing::HasSubstr("\nZEMBER_SANDBOX_RUNNER_PID=" +
                                        std::to_string(platform::process_id()) + "\n"));
  // 0 to 2, and the descriptor `ls` reads the folder with.
  EXPECT_EQ(read_text(dir_ + "/fds"), "0\n1\n2\n3\n");
  // wc counted no bytes, so the child's standard input is at its end from the start.
  EXPECT_EQ(read_text(dir_ + "/stdin"), "0\n");
}

TEST_F(LauncherTest, ChildErrorOutputOnlyUnderSbxDebug) {
  const std::string err_path = dir_ + "/stderr";
  const int saved = ::dup(2);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(err, 2);
  auto quiet = launch("echo quiet >&2; printf 'OK 1 2\\n'; exec sleep 30");
  ::setenv("SBX_DEBUG", "", 1);
  auto loud = launch("echo loud >&2; printf 'OK 1 2\\n'; exec sleep 30");
  ::unsetenv("SBX_DEBUG");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);
  // A failed ASSERT leaves the test at once, so these come after descriptor 2 and SBX_DEBUG are
  // restored; otherwise later tests would run with both changed.
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(loud);
  // The pointers refer to the children inside the two results, so the loop ends the real
  // processes.
  for (ProxyChild* child : {&*quiet, &*loud}) {
    child->process.terminate();
    (void)child->process.wait();
  }
  EXPECT_EQ(read_text(err_path), "loud\n");
}

}  // namespace
}  // namespace sandbox::runner
