// End-to-end tests: the built zembersandbox run on real commands, with HOME in a scratch folder
// so that the stub folder and the run log land there.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/scratch_dir_test_fixture.h"
#include "platform/testing/files.h"
#include "platform/testing/processes.h"

namespace sandbox::tool {
namespace {

namespace fs = std::filesystem;
using platform::test_support::mode_of;
using platform::test_support::process_gone;
using platform::test_support::read_text;
using platform::test_support::wait_until;
using platform::test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A macro that the build must define. start passes it as the program and as argument zero, so the
// usage line shows its file name.
constexpr const char* kProgram = ZEMBERSANDBOX_PATH;

// `env` output as a map.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first "=", so a value may hold more of them. A line without one, such as the
    // continuation of a value with line breaks, is dropped.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return env;
}

// The children of process `parent` whose command line holds `word`.
std::vector<uint32_t> children_with(uint32_t parent, std::string_view word) {
  std::vector<uint32_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Folders of processes have names made of digits alone; everything else in /proc is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat = read_text(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are taken from the last ")" on. For "12 (a) b) S 7" the rest is "S 7": the state,
    // then the parent.
    const size_t paren = stat.rfind(')');
    // A process may end between the listing and this read, so text without the expected form is
    // passed over.
    if (paren == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    uint32_t ppid = 0;
    rest >> state >> ppid;
    // A zombie keeps its parent although it has ended, so it must not count as a running child.
    if (ppid != parent || state == "Z")
      continue;
    // Null bytes separate the arguments here, so `word` must lie within one argument: a search for
    // two words with a space between them would not match two arguments.
    if (read_text(entry.path() / "cmdline").find(word) != std::string::npos)
      found.push_back(static_cast<uint32_t>(std::stoul(name)));
  }
  return found;
}

// What a finished run left behind: its status as a shell gives it, which is 128 plus the signal's
// number after a signal, and the text of both streams.
struct RunResult {
  // Not a possible exit status, so a result that was never filled in cannot pass for a success.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program inside the scratch folder. start launches it, finish waits and collects
// the streams, run joins the two, and run_command first writes the policy file. The streams go to
// two fixed files in dir_, so a test must finish one run before it starts the next; otherwise both
// would write to the same files.
class ZembersandboxTest : public platform::ScratchDirTest {
 protected:
  void SetUp() override {
    // Must come first, since the paths below are built from the dir_ of the base class. The policy
    // file is only named here, not written.
    ScratchDirTest::SetUp();
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    policy_ = dir_ + "/policy.json";
  }

  // The environment of a run: this process's, without the variables the program reads, with
  // HOME in the scratch folder, plus `extra` ("NAME=value").
  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (std::string& entry : platform::environment_entries()) {
      const std::string name = entry.substr(0, entry.find('='));
      // Keeps the settings of the machine that runs the tests, such as a proxy of its own, from
      // changing the results.
      if (name == "HOME" || name == "SBX_DEBUG" || name.starts_with("ZEMBER_SANDBOX_") ||
          name == "NO_PROXY" || name == "no_proxy" || name.ends_with("_PROXY") ||
          name.ends_with("_proxy"))
        continue;
      env.push_back(std::move(entry));
    }
    env.push_back("HOME=" + home_);
    // Added after the filter, so a test can set a variable that was just dropped, such as
    // SBX_DEBUG or HTTP_PROXY.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Returns while the program is still running, for tests that look at its children or send
  // signals. finish must follow before the output is read.
  platform::Process start(const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {}) {
    platform::SpawnRequest request;
    request.program = kProgram;
    request.arguments = {kProgram};
    request.arguments.insert(request.arguments.end(), args.begin(), args.end());
    request.environment = environment(extra_env);
    // The "." in the policies resolves against this folder, as WorkingDirectoryComesFromThePolicy
    // checks.
    request.working_directory = dir_;
    auto out = platform::File::create(dir_ + "/stdout");
    auto err = platform::File::create(dir_ + "/stderr");
    // Input ends at once, so a command that reads cannot wait for the terminal of whoever runs the
    // tests.
    request.input = platform::ChildStream::null_device();
    request.output = platform::ChildStream::from(*out);
    request.error = platform::ChildStream::from(*err);
    auto process = platform::Process::spawn(request);
    // The message is built only when the check fails, so error() is not called after a successful
    // spawn.
    EXPECT_TRUE(process) << process.error().message();
    return std::move(*process);
  }

  // Waits first and reads afterwards. This works because the streams are files: a pipe that nobody
  // reads could fill up and stall the command.
  RunResult finish(platform::Process& process) {
    auto status = process.wait();
    EXPECT_TRUE(status);
    return RunResult{status->shell_status(), read_text(dir_ + "/stdout"),
                     read_text(dir_ + "/stderr")};
  }

  RunResult run(const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {}) {
    platform::Process process = start(args, extra_env);
    return finish(process);
  }

  // A normal run of `command` under the policy text `policy`.
  RunResult run_command(const std::string& policy, const std::vector<std::string>& command,
                        const std::vector<std::string>& extra_env = {}) {
    // Written anew for each run, because a run that gets past reading the policy removes the file
    // unless SBX_DEBUG is set.
    write_text(policy_, policy);
    // The "--" makes everything after it the command, even a first word that names an option.
    std::vector<std::string> args = {"--policy", policy_, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return run(args, extra_env);
  }

  std::string run_log() const { return read_text(home_ + "/.zember-sandbox/run.log"); }
  // The folder of refusing stubs, which deny mode and proxy mode put first in PATH.
  std::string deny_bin() const { return home_ + "/.sbx-denybin"; }

  std::string home_;
  std::string policy_;
};

// Without a network policy beside it this gives a direct run: no proxy variables and no stub
// folder.
constexpr std::string_view kInsecure = R"({"sandbox":{"type":"insecure_none"}})";
// Leaves networkAccess out, which puts the run into deny mode.
constexpr std::string_view kNoNetwork = R"({"sandbox":{"type":"workspace_readwrite","cwd":"."}})";

// A policy whose network policy the proxy child accepts: loopback 127.0.0.1 allowed, the name
// "localhost" denied.
std::string proxy_policy(std::string_view extra_members = "", std::string_view logging = "") {
  // The text stops inside networkPolicy so that logging can still become a member of it; the first
  // closing brace below ends that object. extra_members lands in the outer object and must
  // therefore begin with a comma of its own.
  std::string text = R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"version":1,)"
                     R"("allow":["127.0.0.1"],"deny":["localhost"])";
  if (!logging.empty())
    text += ",\"logging\":" + std::string(logging);
  text += "}";
  text += extra_members;
  text += "}";
  return text;
}

// ---- first-argument words, command line, modes without a policy file ----

TEST_F(ZembersandboxTest, FirstArgumentWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The words are looked at before the command line is parsed, so --help after git-ssh-dial gives
  // no help. A near miss goes on to the parser, becomes the command and fails for want of a
  // policy.
  const Case cases[] = {
      {{"git-ssh-dial"}, 1, "Error: git-ssh-dial is only supported on macOS and Linux\n"},
      {{"git-ssh-dial", "--help"}, 1, "Error: git-ssh-dial is only supported on macOS and Linux\n"},
      {{"socks-connect", "x"}, 1, "Error: socks-connect is only supported on macOS and Linux\n"},
      // Only the exact word in the first place counts.
      {{"Git-Ssh-Dial"}, 1, "Error: --policy is required\n"},
      {{"git-ssh-dialx"}, 1, "Error: --policy is required\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // In second place the word means nothing special: the parser meets --help first.
  const RunResult help = run({"--help", "git-ssh-dial"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: zembersandbox [OPTIONS] [COMMAND]..."));
}

// Checks where a parse result ends up in a real process: help on standard output with status 0,
// errors on standard error with status 2. One error is compared in full; for the others the status
// is enough, as the parser's own tests cover the wording.
TEST_F(ZembersandboxTest, HelpAndCommandLineErrors) {
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(help.out, HasSubstr("      --policy <POLICY>  Path to the unified policy file"));
  EXPECT_THAT(help.out, HasSubstr("      --preflight-only   Only perform sandbox preflight"));
  EXPECT_THAT(help.out, Not(HasSubstr("run-proxy")));

  const RunResult missing = run({"--policy"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "error: a value is required for '--policy <POLICY>' but none was supplied\n\n"
            "Usage: zembersandbox [OPTIONS] [COMMAND]...\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(run({"--preflight-only", "--preflight-only"}).status, 2);
  // 65536 is one above the largest port.
  EXPECT_EQ(run({"--forwarder-http-port", "65536"}).status, 2);

  // No version option: the word is the command, and --policy is missing.
  const RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.err, "Error: --policy is required\n");
}

// The second list gives both mode flags, the forwarder's first, and still ends in proxy mode. The
// label goes to standard output as the handshake, and the sentence for people to standard error.
TEST_F(ZembersandboxTest, ProxyModeWithoutPolicyText) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--run-proxy"}, {"--run-socket-forwarder", "--run-proxy"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERR missing_policy\n");
    EXPECT_EQ(r.err, "Error: --policy-json is required in proxy mode\n");
  }
}

// The label is the error text with its spaces and punctuation turned into underscores, one for
// each character: " (" before "deny" gives two, and the closing ")" gives the one at the end.
TEST_F(ZembersandboxTest, ProxyModeRefusingItsPolicy) {
  const RunResult r = run({"--run-proxy", "--policy-json", R"({"deny":[""],"allow":["*"]})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ERR proxy_policy_error__policy_validation_error__deny_invalid__invalid_pattern__"
            "empty_pattern_\n");
  EXPECT_EQ(r.err,
            "Error: Failed to start proxy: proxy policy error: policy validation error (deny "
            "invalid: invalid pattern: empty pattern)\n");
}

// The check on the runner comes before the policy is served, so the result is a startup error and
// not a policy error. ProxyModeRefusingItsPolicy runs without this variable and gets past the
// check.
TEST_F(ZembersandboxTest, ProxyModeWhoseRunnerHasEnded) {
  // The process named as its runner is not its parent: that runner has ended.
  const RunResult r = run({"--run-proxy", "--policy-json", "{}"}, {"ZEMBER_SANDBOX_RUNNER_PID=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERR proxy_startup_failed__the_starting_process_has_already_ended\n");
  EXPECT_EQ(r.err,
            "Error: Failed to start proxy: proxy startup failed: the starting process has already "
            "ended\n");
}

// Follows the checks in their order: the socket, the HTTP port, then the refusal that comes even
// with both given. Port 0 in the last row counts as given, because the option's presence is tested
// and not its value.
TEST_F(ZembersandboxTest, SocketForwarderMode) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--run-socket-forwarder"},
       "Error: --forwarder-socket is required in socket forwarder mode\n"},
      {{"--run-socket-forwarder", "--forwarder-http-port", "8080"},
       "Error: --forwarder-socket is required in socket forwarder mode\n"},
      {{"--run-socket-forwarder", "--forwarder-socket", "/s"},
       "Error: --forwarder-http-port is required in socket forwarder mode\n"},
      {{"--run-socket-forwarder", "--forwarder-socket", "/s", "--forwarder-http-port", "0"},
       "Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- the normal run's early failures: status 1, the policy file stays ----

TEST_F(ZembersandboxTest, EarlyFailuresKeepThePolicyFile) {
  // Valid JSON without the sandbox member, so a run that gets as far as parsing it fails there.
  write_text(policy_, "{}");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows show the order of the checks. With nothing given, the missing command is reported and
  // not the missing policy, and --preflight-only needs a command as well. Only with both present
  // is the file read, then parsed.
  const Case cases[] = {
      {{}, "Error: No command specified to execute\n"},
      {{"--policy", policy_}, "Error: No command specified to execute\n"},
      {{"--policy", policy_, "--preflight-only"}, "Error: No command specified to execute\n"},
      {{"true"}, "Error: --policy is required\n"},
      {{"--policy", dir_ + "/missing.json", "true"},
       "Error: Failed to read policy file " + dir_ +
           "/missing.json: No such file or directory (os error 2)\n"},
      {{"--policy", home_, "true"},
       "Error: Failed to read policy file " + home_ + ": Is a directory (os error 21)\n"},
      {{"--policy", policy_, "true"},
       "Error: Failed to parse policy file: missing field `sandbox` at line 1 column 2\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(policy_));
  }
  // These failures come before the START line, so not even the folder of the run log may appear.
  EXPECT_FALSE(fs::exists(home_ + "/.zember-sandbox"));
}

TEST_F(ZembersandboxTest, PolicyFileErrorsWithPositions) {
  struct Case {
    std::string policy;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct PolicyFile with 3 elements at line 1 column 2"},
      {R"({"sandbox":{"type":"insecure_none"}} x)", "trailing characters at line 1 column 38"},
      {R"({"sandbox":{"type":"InsecureNone"}})",
       "unknown variant `InsecureNone`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 1 column 33"},
      {R"({"sandbox":{"type":"workspace_readwrite"}})", "missing field `cwd` at line 1 column 42"},
      {"{\n  \"sandbox\": {\"type\": \"insecure_none\"},\n  \"networkPolicyStrict\": null\n}",
       "invalid type: null, expected a boolean at line 3 column 29"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_command(c.policy, {"true"});
    EXPECT_EQ(r.status, 1) << c.policy;
    EXPECT_EQ(r.err, "Error: Failed to parse policy file: " + c.message + "\n") << c.policy;
    EXPECT_TRUE(fs::exists(policy_));
  }
}

// ---- runs of a command ----

TEST_F(ZembersandboxTest, ExitStatusesAndRunLog) {
  struct Case {
    std::string script;
    int status;
    std::string result_line;
  };
  // The shell in the last row sends SIGTERM to itself, as $$ is its own process id. The signal's
  // number is 15, and 128 + 15 gives 143.
  const Case cases[] = {
      {"exit 0", 0, "SUCCESS: sh -c exit 0"},
      {"exit 3", 3, "FAILURE: sh -c exit 3 (exit code 3)"},
      {"kill -TERM $$", 143, "FAILURE: sh -c kill -TERM $$ (exit code 143)"},
  };
  std::string expected_log;
  // The runs share one log, so the expected text grows with each row; the comparison after the
  // loop then proves that a run appends and does not overwrite.
  for (const Case& c : cases) {
    const RunResult r = run_command(std::string(kInsecure), {"sh", "-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(policy_));  // removed after every run
    expected_log += "START: sh -c " + c.script + "\n" + c.result_line + "\n";
  }
  EXPECT_EQ(run_log(), expected_log);
  // Folder and log are open to the owner alone, as the log holds whole command lines.
  EXPECT_EQ(mode_of(home_ + "/.zember-sandbox"), 0700u);
  EXPECT_EQ(mode_of(home_ + "/.zember-sandbox/run.log"), 0600u);
}

// The output arrives without any change by the runner. wc counts 0 bytes because start connects
// standard input to the null device.
TEST_F(ZembersandboxTest, CommandSharesTheStandardStreams) {
  const RunResult r = run_command(std::string(kInsecure),
                                  {"sh", "-c", "echo out; echo err >&2; wc -c < /dev/stdin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "out\n0\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(ZembersandboxTest, CommandGetsOnlyTheStandardDescriptors) {
  // A decision log is open in the runner (and, in proxy mode, the handshake pipe was).
  const std::string logging = R"({"decisionLogPath":")" + dir_ + R"(/decisions.jsonl"})";
  // Tries a direct run and a run with a proxy child and a decision log, since the second opens
  // more in the runner. A descriptor passed on by mistake would show up as a further number in the
  // list.
  for (const std::string& policy : {std::string(kInsecure), proxy_policy("", logging)}) {
    const RunResult r = run_command(policy, {"ls", "/proc/self/fd"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0 to 2, and the descriptor `ls` reads the folder with.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n") << policy;
  }
}

// start always provides a standard input, so this test builds its own request. The shell closes
// descriptor 0 and then becomes the program through exec; within the script $0 is the program's
// path and $1 the policy file.
TEST_F(ZembersandboxTest, ClosedStandardInputFailsBeforeTheStart) {
  write_text(policy_, kInsecure);
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"sh", "-c", "exec <&-; exec \"$0\" --policy \"$1\" -- true 2>&1", kProgram,
                       policy_};
  request.environment = environment({});
  auto out = platform::File::create(dir_ + "/stdout");
  request.output = platform::ChildStream::from(*out);
  auto process = platform::Process::spawn(request);
  ASSERT_TRUE(process);
  // Only `out` is checked, since the script sends standard error there too.
  const RunResult closed = finish(*process);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "Error: Failed to apply sandbox: GetStdHandle failed: 9\n");
  // The START line comes before the attempt to start, and no result line follows, because no
  // command ran. The policy file is gone, unlike after the early failures.
  EXPECT_EQ(run_log(), "START: true\n");
  EXPECT_FALSE(fs::exists(policy_));
}

TEST_F(ZembersandboxTest, MissingProgram) {
  const RunResult r = run_command(std::string(kInsecure), {"zember-no-such-program", "a b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to apply sandbox: CreateProcessW failed: 2\n");
  // The log joins the words with plain spaces, so "a b" cannot be told from two words here; the
  // debug note below puts quotes around it.
  EXPECT_EQ(run_log(), "START: zember-no-such-program a b\n");
  EXPECT_FALSE(fs::exists(policy_));

  // An empty SBX_DEBUG is enough: its presence counts, not its value.
  const RunResult debug =
      run_command(std::string(kInsecure), {"zember-no-such-program", "a b"}, {"SBX_DEBUG="});
  // Ends before the number, which depends on the environment the tests run in.
  const std::string note =
      "CreateProcessW failed: 2 (No such file or directory) | cwd=. | "
      "cmd=zember-no-such-program \"a b\" | env_u16_len=";
  EXPECT_EQ(debug.status, 1);
  EXPECT_THAT(debug.err, StartsWith(note));
  EXPECT_THAT(debug.err, HasSubstr(" | si_flags=256\nError: Failed to apply sandbox: "
                                   "CreateProcessW failed: 2\n"));
  // The same note goes to standard error and, as a DEBUG line, to the run log.
  EXPECT_THAT(run_log(), HasSubstr("START: zember-no-such-program a b\nDEBUG: " + note));
  EXPECT_TRUE(fs::exists(policy_));  // kept under SBX_DEBUG
}

// The first policy names a folder other than the one the runner starts in, so the output shows
// which of the two decides.
TEST_F(ZembersandboxTest, WorkingDirectoryComesFromThePolicy) {
  const RunResult r = run_command(
      R"({"sandbox":{"type":"workspace_readonly","cwd":")" + home_ + R"(","networkAccess":true}})",
      {"pwd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, home_ + "\n");
  const RunResult relative = run_command(std::string(kInsecure), {"pwd"});
  EXPECT_EQ(relative.out, dir_ + "\n");  // "." is the runner's own folder
}

// The last run, without the variable, removes the same file, which shows that the variable made
// the difference before.
TEST_F(ZembersandboxTest, PolicyFileKeptUnderSbxDebug) {
  EXPECT_EQ(run_command(std::string(kInsecure), {"true"}, {"SBX_DEBUG="}).status, 0);
  EXPECT_TRUE(fs::exists(policy_));
  EXPECT_EQ(run_command(std::string(kInsecure), {"true"}, {"SBX_DEBUG=1"}).status, 0);
  EXPECT_TRUE(fs::exists(policy_));
  EXPECT_EQ(run_command(std::string(kInsecure), {"true"}).status, 0);
  EXPECT_FALSE(fs::exists(policy_));
}

// ---- network modes ----

TEST_F(ZembersandboxTest, DirectModeEnvironment) {
  const RunResult r =
      run_command(std::string(kInsecure), {"env"}, {"PATH=/usr/bin:/bin", "LESS=-R"});
  ASSERT_EQ(r.status, 0);
  const auto env = parse_env(r.out);
  EXPECT_EQ(env.at("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(env.at("GIT_PAGER"), "more.com");
  EXPECT_EQ(env.at("PAGER"), "more.com");
  // Set by the caller and passed on unchanged.
  EXPECT_EQ(env.at("LESS"), "-R");
  // Marks of deny mode and proxy mode; a direct run must set none of them.
  for (std::string_view name : {"SBX_NONET_ACTIVE", "HTTP_PROXY", "GIT_SSH_COMMAND", "PATHEXT"})
    EXPECT_FALSE(env.contains(std::string(name))) << name;
  // The stubs belong to the restricted modes, so a direct run must not even create their folder.
  EXPECT_FALSE(fs::exists(deny_bin()));
}

TEST_F(ZembersandboxTest, DenyModeEnvironmentAndStubs) {
  // HTTP_PROXY is set on purpose: deny mode keeps a value that is already there and fills in only
  // the variables that are missing, such as HTTPS_PROXY below. PATH is fixed so that it can be
  // compared exactly.
  const RunResult r = run_command(std::string(kNoNetwork), {"env"},
                                  {"PATH=/usr/bin:/bin", "HTTP_PROXY=http://mine:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto env = parse_env(r.out);
  EXPECT_EQ(env.at("SBX_NONET_ACTIVE"), "1");
  EXPECT_EQ(env.at("HTTP_PROXY"), "http://mine:1");
  EXPECT_EQ(env.at("HTTPS_PROXY"), "http://127.0.0.1:9");
  EXPECT_EQ(env.at("ALL_PROXY"), "http://127.0.0.1:9");
  EXPECT_EQ(env.at("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(env.at("NPM_CONFIG_OFFLINE"), "true");
  EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "cmd /c exit 1");
  EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "");
  // The stub folder stands first, so its ssh is found before a real one further along.
  EXPECT_EQ(env.at("PATH"), deny_bin() + ":/usr/bin:/bin");
  EXPECT_FALSE(env.contains("PATHEXT"));
  EXPECT_EQ(mode_of(deny_bin()), 0700u);
  EXPECT_EQ(read_text(deny_bin() + "/ssh"), "#!/bin/sh\nexit 1\n");

  // ssh and scp are refused; curl and wget stubs are removed; git's ssh transport fails.
  write_text(deny_bin() + "/curl", "#!/bin/sh\nexit 1\n");
  // Prints the status of each step. curl=0 means that a curl was found and that it is not the stub
  // written above, which the runner removed before the start. The machine therefore needs a real
  // curl and a real git, whose failed transport ends in status 128.
  const RunResult tools = run_command(
      std::string(kNoNetwork),
      {"sh", "-c",
       "ssh example.com true; echo ssh=$?; scp a example.com:b; echo scp=$?; "
       "command -v curl >/dev/null && test \"$(command -v curl)\" != \"$HOME/.sbx-denybin/curl\"; "
       "echo curl=$?; git ls-remote ssh://example.invalid/repo >/dev/null 2>&1; echo git=$?"});
  EXPECT_EQ(tools.out, "ssh=1\nscp=1\ncurl=0\ngit=128\n");
  EXPECT_FALSE(fs::exists(deny_bin() + "/curl"));
}

TEST_F(ZembersandboxTest, NetworkPolicyWithoutNetworkAccess) {
  // The runner opens (and so creates) the decision log the policy names in every run.
  const std::string log_path = dir_ + "/decisions.jsonl";
  // Leaves networkAccess out, so a network policy meets a sandbox without network. The run warns
  // and takes deny mode, as the printed 1 shows, and starts no proxy.
  const std::string policy =
      R"({"sandbox":{"type":"workspace_readonly","cwd":"."},"networkPolicy":{"logging":)"
      R"({"decisionLogPath":")" +
      log_path + R"("}}})";
  for (bool preflight : {false, true}) {
    // Without this, the log of the first round would satisfy the last check of the second. The
    // policy file is written again because the first round removed it.
    fs::remove(log_path);
    write_text(policy_, policy);
    std::vector<std::string> args = {"--policy", policy_};
    // Must stand before "--"; after it, the flag would be a word of the command.
    if (preflight)
      args.push_back("--preflight-only");
    args.insert(args.end(), {"--", "sh", "-c", "echo $SBX_NONET_ACTIVE"});
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "sandbox: network policy provided but network_access is false\n");
    EXPECT_EQ(r.out, preflight ? "" : "1\n");
    EXPECT_TRUE(fs::exists(log_path));
  }
}

// A null member counts as absent. Were it taken for a policy, the run would leave proxy variables
// in the environment or an error on standard error.
TEST_F(ZembersandboxTest, NullNetworkPolicyIsNoNetworkPolicy) {
  const RunResult r = run_command(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":null})",
                                  {"sh", "-c", "env"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(parse_env(r.out).contains("HTTP_PROXY"));
}

TEST_F(ZembersandboxTest, PreflightDoesEverythingButTheStart) {
  write_text(policy_, kNoNetwork);
  // touch would leave a file behind, so its absence proves that the command did not run, while the
  // log line and the stub folder prove that the steps before it did.
  const RunResult r = run({"--policy", policy_, "--preflight-only", "--", "touch", dir_ + "/ran"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(fs::exists(dir_ + "/ran"));
  // START stands alone: without a command there is no SUCCESS or FAILURE to record.
  EXPECT_EQ(run_log(), "START: touch " + dir_ + "/ran\n");
  EXPECT_TRUE(fs::exists(deny_bin() + "/ssh"));
  EXPECT_FALSE(fs::exists(policy_));

  // With network access a network policy starts no proxy child and prints nothing.
  write_text(policy_, proxy_policy());
  const RunResult direct = run({"--policy", policy_, "--preflight-only", "--", "true"});
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(direct.out + direct.err, "");
}

TEST_F(ZembersandboxTest, ProxyModeEnvironment) {
  const RunResult r = run_command(proxy_policy(), {"env"}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto env = parse_env(r.out);
  const std::string http = env.at("HTTP_PROXY");
  // The port differs from run to run, so only the form is compared; the first digit rules out port
  // 0.
  EXPECT_THAT(http, MatchesRegex("http://127\\.0\\.0\\.1:[1-9][0-9]*"));
  for (std::string_view name : {"HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY",
                                "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    EXPECT_EQ(env.at(std::string(name)), http) << name;
  EXPECT_THAT(env.at("SOCKS5_PROXY"), MatchesRegex("socks5://127\\.0\\.0\\.1:[1-9][0-9]*"));
  EXPECT_EQ(env.at("NO_PROXY"), "127.0.0.1,::1,localhost");
  EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "http,https");
  // Compares only the beginning, a shell command that sets HTTP_PROXY again to the same address.
  EXPECT_THAT(env.at("__ZEMBER_SANDBOX_ENV_RESTORE"),
              StartsWith("builtin export HTTP_PROXY='" + http + "'; "));
  EXPECT_EQ(env.at("PATH"), deny_bin() + ":/usr/bin:/bin");
  EXPECT_FALSE(env.contains("SBX_NONET_ACTIVE"));
  // The runner's own variables must not reach the command: ZEMBER_SANDBOX_RUNNER_PID concerns the
  // proxy child, which compares it with its parent.
  EXPECT_FALSE(env.contains("ZEMBER_SANDBOX_RUNNER_PID"));
  EXPECT_FALSE(env.contains("ZEMBER_SANDBOX_SESSION_ID"));
  EXPECT_FALSE(fs::exists(policy_));
}

TEST_F(ZembersandboxTest, ProxyModeDebugNoteAndEvents) {
  const std::string log_path = dir_ + "/decisions.jsonl";
  const RunResult r = run_command(proxy_policy("", R"({"decisionLogPath":")" + log_path + R"("})"),
                                  {"true"}, {"SBX_DEBUG="});
  ASSERT_EQ(r.status, 0) << r.err;
  // Expected only under SBX_DEBUG: ProxyModeEnvironment gets an empty standard error without it.
  // The note goes to standard error and, between START and SUCCESS, to the run log.
  const std::string note =
      "sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel egress "
      "block)";
  EXPECT_THAT(r.err, HasSubstr(note + "\n"));
  EXPECT_EQ(run_log(), "START: true\nDEBUG: " + note + "\nSUCCESS: true\n");
  EXPECT_THAT(read_text(log_path), HasSubstr("network proxy started (http_port="));
}

TEST_F(ZembersandboxTest, ProxyThatCannotStartFallsBackByTheStrictFlag) {
  // A network policy that is no object: the proxy child refuses it.
  struct Case {
    std::string strict_member;
    bool deny;
  };
  // Leaving the strict member out acts like true: the command runs with the network denied. Only
  // an explicit false lets it run without deny mode.
  for (const Case& c : {Case{"", true}, Case{R"(,"networkPolicyStrict":true)", true},
                        Case{R"(,"networkPolicyStrict":false)", false}}) {
    const std::string policy =
        R"({"sandbox":{"type":"insecure_none"},"networkPolicy":5)" + c.strict_member + "}";
    const RunResult r = run_command(policy, {"sh", "-c", "echo nonet=$SBX_NONET_ACTIVE"});
    // The command runs in each case, so its own status counts and not the failure of the proxy.
    EXPECT_EQ(r.status, 0);
    // The runner passes on the label from the child's ERR line, hence the underscores within the
    // reason.
    EXPECT_THAT(r.err, StartsWith("Error: Failed to start network proxy: proxy startup failed: "
                                  "proxy_policy_error__policy_parse_error__invalid_type"));
    EXPECT_THAT(r.err, HasSubstr("struct_NetworkPolicy"));
    if (c.deny) {
      EXPECT_THAT(r.err, HasSubstr("\nsandbox: policy strict enabled; network access disabled\n"));
      EXPECT_EQ(r.out, "nonet=1\n");
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("policy strict")));
      EXPECT_EQ(r.out, "nonet=\n");
    }
  }
}

// ---- the proxy child's life ----

TEST_F(ZembersandboxTest, ProxyChildEndsWithTheRun) {
  write_text(policy_, proxy_policy());
  // Started without waiting, so that the children can be found while they run. The sleep is only
  // an upper limit, as the test ends it early.
  platform::Process runner = start({"--policy", policy_, "--", "sleep", "30"});
  std::vector<uint32_t> proxies;
  // Waits for both children, which need not appear at the same moment; the calls to front() below
  // need lists that are not empty.
  ASSERT_TRUE(wait_until([&] {
    proxies = children_with(runner.id(), "--run-proxy");
    return !proxies.empty() && !children_with(runner.id(), "sleep").empty();
  }));
  const uint32_t proxy = proxies.front();
  const uint32_t command = children_with(runner.id(), "sleep").front();
  // The policy text reaches the child as one argument.
  const std::string cmdline = read_text("/proc/" + std::to_string(proxy) + "/cmdline");
  // The length of 14 keeps the null byte after the 13 characters of --policy-json, so the policy
  // must follow as the very next argument. Its members arrive sorted by name, not in the order in
  // which proxy_policy writes them.
  EXPECT_THAT(cmdline, HasSubstr(std::string("--policy-json\0", 14) +
                                 R"({"allow":["127.0.0.1"],"deny":["localhost"],"version":1})"));

  ::kill(static_cast<pid_t>(command), SIGTERM);
  const RunResult r = finish(runner);
  // The signal went to the command and not to the runner, so the runner finishes in the normal way
  // and returns 128 + 15.
  EXPECT_EQ(r.status, 143);
  // The proxy may need a moment to disappear after the runner has ended.
  EXPECT_TRUE(wait_until([&] { return process_gone(proxy); }));
  EXPECT_THAT(run_log(), HasSubstr("FAILURE: sleep 30 (exit code 143)\n"));
}

TEST_F(ZembersandboxTest, ProxyChildEndsWhenTheRunnerIsKilled) {
  write_text(policy_, proxy_policy());
  // The shell stores its process id and then turns into sleep through exec. The process stays the
  // same, so the stored id is that of the sleeping command.
  platform::Process runner =
      start({"--policy", policy_, "--", "sh", "-c", "echo $$ > '" + dir_ + "/pid'; exec sleep 30"});
  std::vector<uint32_t> proxies;
  ASSERT_TRUE(wait_until([&] {
    proxies = children_with(runner.id(), "--run-proxy");
    // The redirection creates the file empty before echo fills it, so existence alone is not
    // enough.
    return !proxies.empty() && fs::exists(dir_ + "/pid") && !read_text(dir_ + "/pid").empty();
  }));
  const uint32_t proxy = proxies.front();
  ::kill(static_cast<pid_t>(runner.id()), SIGKILL);
  // SIGKILL cannot be caught, so the runner has no chance to stop its child: the proxy must end
  // without the runner's help.
  EXPECT_EQ(finish(runner).status, 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(proxy); }));
  // The command outlives its runner, as any orphan does: end it here.
  ::kill(static_cast<pid_t>(std::stoul(read_text(dir_ + "/pid"))), SIGKILL);
}

// ---- traffic through the proxy child ----

// A loopback HTTP server on its own thread that answers every request with "hello".
class HelloServer {
 public:
  // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
  // back. Listening begins before the thread does, so a client may connect as soon as the
  // constructor returns.
  HelloServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "loopback server";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HelloServer() {
    // The order matters. The flag is set first, then the shutdown wakes a thread that is blocked
    // in accept4. The descriptor is closed only after the join, so its number cannot be given to
    // another file while serve may still use it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time and closes it after the answer, so a client gets one answer
  // for each connection.
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The normal way out: accept4 fails once the destructor has shut the socket down.
      if (client < 0)
        return;
      std::string head;
      char buffer[1024];
      // The request head may arrive in several pieces, so reading goes on until the blank line
      // that ends it. A client that closes early or a read error also ends the loop.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<size_t>(n));
      }
      // Counted before the answer is sent, so a test that has seen the answer also sees the count.
      // A connection without a complete request counts too.
      ++requests_;
      // The length of 6 is "hello" and its line feed.
      const std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  // Changed by the server's thread and read by the test's thread, hence atomic.
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

TEST_F(ZembersandboxTest, CurlThroughTheProxyChild) {
  // Two servers, so that what reached each of them can be counted apart.
  HelloServer allowed;
  HelloServer denied;
  const std::string log_path = dir_ + "/decisions.jsonl";
  // Loopback names are in NO_PROXY; --noproxy '' sends them through the proxy all the same.
  const std::string curl = "curl -s --noproxy '' -o - -w ' %{http_code}\\n' ";
  // Three requests in a row. The first goes to the allowed address, the second is denied for its
  // name although localhost leads to loopback as well, and -p makes the third open a tunnel
  // through the proxy to the allowed server.
  const RunResult r =
      run_command(proxy_policy("", R"({"decisionLogPath":")" + log_path + R"("})"),
                  {"sh", "-c",
                   curl + "http://127.0.0.1:" + std::to_string(allowed.port()) + "/; " + curl +
                       "http://localhost:" + std::to_string(denied.port()) + "/; " + curl +
                       "-p http://127.0.0.1:" + std::to_string(allowed.port()) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, blocked;
  // The line feed in the server's answer ends the first line, so the status that curl adds through
  // -w stands on a line of its own.
  std::getline(lines, first);
  EXPECT_EQ(first, "hello");
  std::getline(lines, first);
  EXPECT_EQ(first, " 200");
  EXPECT_THAT(r.out, HasSubstr("Blocked by sandbox network policy\n"));
  EXPECT_THAT(r.out, HasSubstr(" 403\n"));
  EXPECT_EQ(allowed.requests(), 2);  // the plain request and the tunnelled one
  // Zero means that the proxy did not even connect, since the server counts every connection it
  // accepts.
  EXPECT_EQ(denied.requests(), 0);
  const std::string decisions = read_text(log_path);
  EXPECT_THAT(decisions, HasSubstr("\"decision\":\"allow\""));
  EXPECT_THAT(decisions, HasSubstr("\"decision\":\"deny\""));
}

}  // namespace
}  // namespace sandbox::tool
