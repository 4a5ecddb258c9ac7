/*
 * Runs real programs and forked helpers to check how children are started, awaited and ended.
 * Tests that read a child's output give it the write end of a pipe and drop their own copy after
 * the spawn, since the end of the output only comes once no write end is left. The end_with_parent
 * tests fork by hand, because that call has to be made inside the child. The remaining tests cover
 * error text, the executable's path, the environment, the profile folder and owner-only files.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/pipe.h"
#include "platform/scratch_dir_test_fixture.h"
#include "platform/system.h"
#include "platform/testing/files.h"
#include "platform/testing/processes.h"
#include "platform/user_folders.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything the child writes on the pipe until it closes.
std::string read_all(File& file) {
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    // A read error ends the text just as end of file does, so it shows up as short output in the
    // caller's comparison.
    auto n = file.read_some(buffer);
    if (!n || *n == 0)
      return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

struct Captured {
  ExitStatus status;
  std::string out;
};

// Program, arguments and output of `request` are overwritten; input, error, environment and
// working directory stay as the caller set them.
Captured run_shell(const std::string& script, SpawnRequest request = {}) {
  auto pipe = create_pipe();
  EXPECT_TRUE(pipe);
  request.program = "sh";
  request.arguments = {"sh", "-c", script};
  request.output = ChildStream::from(pipe->write_end);
  auto process = Process::spawn(request);
  EXPECT_TRUE(process) << process.error().message();
  pipe->write_end = File();  // the child holds the only write end now
  Captured captured;
  // Reading comes before waiting: a child that fills the pipe blocks in its write, and a parent
  // already in wait() would then never see it end.
  captured.out = read_all(pipe->read_end);
  auto status = process->wait();
  EXPECT_TRUE(status);
  captured.status = *status;
  return captured;
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    bool signaled;
    int value;
    int shell_status;
  };
  // `$$` is the shell's own pid, so the shell itself dies of the signal. TERM is 15 and gives 128
  // + 15 = 143; KILL is 9 and gives 137.
  for (const Case& c :
       {Case{"exit 0", false, 0, 0}, Case{"exit 3", false, 3, 3}, Case{"exit 255", false, 255, 255},
        Case{"kill -TERM $$", true, 15, 143}, Case{"kill -KILL $$", true, 9, 137}}) {
    const Captured run = run_shell(c.script);
    EXPECT_EQ(run.status.signaled, c.signaled) << c.script;
    EXPECT_EQ(run.status.value, c.value) << c.script;
    EXPECT_EQ(run.status.shell_status(), c.shell_status) << c.script;
  }
}

TEST(ProcessTest, MissingProgramIsENOENT) {
  SpawnRequest request;
  request.program = "zember-no-such-program-here";
  request.arguments = {request.program};
  auto process = Process::spawn(request);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().os_error(), ENOENT);
}

TEST(ProcessTest, ArgumentsEnvironmentAndWorkingDirectoryAreExact) {
  SpawnRequest request;
  // Values with a space, quotes, a backslash and nothing at all show that no entry is split,
  // unquoted or dropped. The script sorts them, so their order is not checked.
  request.environment = {"B=two words", "A=\"quoted\" \\back", "EMPTY="};
  request.working_directory = "/";
  auto pipe = create_pipe();
  ASSERT_TRUE(pipe);
  request.program = "/bin/sh";
  // "my-name" is the shell's argument 0. After the script, "a b" becomes `$0` and the last
  // argument `$1`; printf repeats its format for each, giving `a b|say "hi" \|`, and pwd adds "/"
  // and a newline.
  request.arguments = {"my-name", "-c", "printf '%s|' \"$0\" \"$1\"; pwd; env | sort", "a b",
                       "say \"hi\" \\"};
  request.output = ChildStream::from(pipe->write_end);
  auto process = Process::spawn(request);
  ASSERT_TRUE(process);
  pipe->write_end = File();
  const std::string out = read_all(pipe->read_end);
  ASSERT_TRUE(process->wait());
  // sh adds PWD (and perhaps SHLVL); the given entries arrive unchanged.
  EXPECT_THAT(out, ::testing::StartsWith("a b|say \"hi\" \\|/\n"));
  EXPECT_THAT(out, HasSubstr("A=\"quoted\" \\back\nB=two words\nEMPTY=\n"));
  // HOME stands for the parent's variables: none may be mixed into the given list.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("HOME=")));
}

TEST(ProcessTest, MissingWorkingDirectoryFailsTheStart) {
  SpawnRequest request;
  request.program = "sh";
  // The script would succeed, so a failure can only come from the folder, and it must come from
  // spawn() and not as the child's exit code.
  request.arguments = {"sh", "-c", "exit 0"};
  request.working_directory = "/zember/no/such/folder";
  auto process = Process::spawn(request);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().os_error(), ENOENT);
}

TEST(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor that this process leaves open across exec on purpose.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Below 3 the descriptor would stand in a standard stream's place, which the child gets anyway,
  // and the test would prove nothing.
  ASSERT_GE(leaky, 3);
  // open() takes the lowest free number, so `ls` gets 3 for the folder only if nothing above 2
  // came through.
  const Captured run = run_shell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
  ::close(leaky);
  // 0, 1, 2 and the descriptor `ls` reads the folder with.
  EXPECT_EQ(run.out, "0 1 2 3 ");
}

TEST(ProcessTest, NullDeviceInputAndDefaultSignals) {
  SpawnRequest request;
  request.input = ChildStream::null_device();
  request.error = ChildStream::null_device();
  // SIGPIPE is ignored here (as in the programs); the child must see it at its default.
  struct sigaction previous;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // The script prints three lines: the byte count of its input, the mask of ignored signals in
  // hexadecimal, and the target of descriptor 2.
  const Captured run = run_shell(
      "wc -c; grep SigIgn /proc/self/status | cut -f2; ls -l /proc/self/fd/2 | sed 's/.*-> //'",
      request);
  ::sigaction(SIGPIPE, &previous, nullptr);
  std::istringstream lines(run.out);
  std::string count, ignored, error_target;
  std::getline(lines, count);
  std::getline(lines, ignored);
  std::getline(lines, error_target);
  EXPECT_EQ(count, "0");
  const unsigned long mask = std::stoul(ignored, nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_EQ(error_target, "/dev/null");
}

TEST(ProcessTest, TerminateEndsARunningChild) {
  SpawnRequest request;
  request.program = "sleep";
  // Thirty seconds is far longer than the test needs, so the child is still running when
  // terminate() comes.
  request.arguments = {"sleep", "30"};
  auto process = Process::spawn(request);
  ASSERT_TRUE(process);
  process->terminate();
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->value, SIGKILL);
  process->terminate();  // ended and reaped: nothing happens
}

TEST(ProcessTest, EndWithParentKillsTheChildWhenItsStarterEnds) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The middle process plays the starter: it forks a grandchild, sends its id through `report` and
  // ends.
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  // Forked processes leave through _exit, so they neither return into the test runner nor flush
  // its copied output buffers.
  if (middle == 0) {
    int ready[2];
    if (::pipe(ready) != 0)
      ::_exit(2);
    // Taken before the fork: the grandchild could not learn this id reliably from getppid(), which
    // names another process once the starter has ended.
    const pid_t starter = ::getpid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (!end_with_parent(static_cast<uint32_t>(starter)))
        ::_exit(3);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    // The byte is sent only after end_with_parent has succeeded. Without this wait the starter
    // could end first and the call would refuse.
    if (::read(ready[0], &byte, 1) != 1)
      ::_exit(4);
    (void)!::write(report[1], &grandchild, sizeof grandchild);
    ::_exit(0);  // the starter ends; the grandchild must follow
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The grandchild is not this process's own child, so waitpid cannot be used on it; its end is
  // awaited for up to five seconds instead.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return test_support::process_gone(static_cast<uint32_t>(grandchild)); },
      std::chrono::seconds(5)));
}

TEST(ProcessTest, EndWithParentRefusesAnotherParent) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1 is never this child's parent here.
    ::_exit(end_with_parent(1) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means that the call refused; the child turns a success into 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SystemTest, OsErrorTextAndOwnExecutable) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with('/'));
  // Depends on the test binary's name, so renaming the binary means changing this too.
  EXPECT_THAT(*path, HasSubstr("platform_test"));
}

TEST(EnvironmentTest, EntriesHoldTheProcessEnvironment) {
  ::setenv("ZEMBER_PLATFORM_TEST_VAR", "a=b", 1);
  const std::vector<std::string> entries = environment_entries();
  ::unsetenv("ZEMBER_PLATFORM_TEST_VAR");
  // The value itself contains "=", and the entry must still come through whole.
  EXPECT_THAT(entries, ::testing::Contains("ZEMBER_PLATFORM_TEST_VAR=a=b"));
}

TEST(UserFoldersTest, ProfileFolderPrefersHome) {
  const std::optional<std::string> saved = environment_variable("HOME");
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(profile_folder(), "/some/home");
  // Empty or unset: the user database's entry.
  ::setenv("HOME", "", 1);
  const std::optional<std::string> from_database = profile_folder();
  ::unsetenv("HOME");
  // An empty HOME and an unset one must give the same answer.
  EXPECT_EQ(profile_folder(), from_database);
  // Restored before the assertions below, which may leave the test early. If HOME was unset at the
  // start, the unsetenv above has already put that back.
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);
  ASSERT_TRUE(from_database);
  EXPECT_FALSE(from_database->empty());
}

class PrivateFilesTest : public ScratchDirTest {};

TEST_F(PrivateFilesTest, FoldersAndFilesAreOwnerOnly) {
  const std::string folder = dir_ + "/a/b/private";
  ASSERT_TRUE(create_private_directories(folder));
  ASSERT_TRUE(create_private_directories(folder));  // existing: fine
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto script = File::create_private(folder + "/run", true);
  ASSERT_TRUE(script);
  auto log = File::open_append_private(folder + "/log");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all("one\n"));
  // Opens the log a second time, so the final text "one", "two" shows that opening keeps the
  // content and writes at the end.
  log = File::open_append_private(folder + "/log");
  ASSERT_TRUE(log->write_all("two\n"));
  ASSERT_TRUE(log->close());
  ASSERT_EQ(::stat((folder + "/run").c_str(), &st), 0);
  // The `true` given to create_private shows here as the owner's execute bit: 0700, against 0600
  // for the log.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test_support::read_text(folder + "/log"), "one\ntwo\n");

  // A file in the folder's place is an error.
  auto taken = File::create(dir_ + "/file");
  ASSERT_TRUE(taken);
  auto refused = create_private_directories(dir_ + "/file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EEXIST);
}

}  // namespace
}  // namespace platform
