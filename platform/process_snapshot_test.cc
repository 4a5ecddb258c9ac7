/*
 * Checks the process snapshot against children whose names and lifetimes the tests control.
 * NamedChildren forks processes that set their kernel name and pause, and take_snapshot copies
 * what the visitor receives into a map keyed by pid for comparison. The single-process reader is
 * tried on a live pid, a reaped one and numbers that name no process. The last test throws out of
 * the visitor and compares descriptor counts.
 */
#include "platform/process_snapshot.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Child processes that rename themselves (the kernel's comm, which the snapshot reports) and
// wait until they are killed.
class NamedChildren {
 public:
  // SIGKILL has to come before waitpid: the children pause without end, so waiting for a running
  // one would block.
  ~NamedChildren() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts a child named `name` and returns once it has taken the name.
  pid_t start(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0)
      return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has taken its name; otherwise a snapshot could still find the name
    // inherited from the test. With the parent's write end closed, a failed fork gives end of file
    // here, not a hang.
    [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (pid > 0)
      pids_.push_back(pid);
    return pid;
  }

  // Kills and reaps the child, so that its pid names no process any more.
  void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A pid left in the list would be signalled again by the destructor, when it may already name
    // another process.
    std::erase(pids_, pid);
  }

 private:
  std::vector<pid_t> pids_;
};

struct Seen {
  uint32_t ppid;
  std::string name;
  std::optional<ProcessUsage> usage;
};

std::map<uint32_t, Seen> take_snapshot() {
  std::map<uint32_t, Seen> seen;
  const bool ok = visit_process_snapshot([&](const SnapshotProcess& process) {
    EXPECT_NE(process.pid, 0u);
    seen.emplace(process.pid, Seen{process.ppid, std::string(process.name), process.usage});
  });
  EXPECT_TRUE(ok);
  return seen;
}

TEST(ProcessSnapshot, ListsChildrenWithTheirParentNamesAndFigures) {
  NamedChildren children;
  // The third name imitates the parenthesis, state and numbers that follow the name in a stat
  // line. In the fourth, each of two invalid bytes must become its own U+FFFD.
  const struct {
    std::string comm;
    std::string name;
  } cases[] = {
      {"plain", "plain"},
      {"a (b) c", "a (b) c"},
      {"x)(y) S 1 2", "x)(y) S 1 2"},
      {"\xff\xfe bad", "\xEF\xBF\xBD\xEF\xBF\xBD bad"},
      {"", ""},
  };
  std::map<uint32_t, std::string> expected;
  for (const auto& c : cases) {
    const pid_t pid = children.start(c.comm);
    ASSERT_GT(pid, 0);
    expected[static_cast<uint32_t>(pid)] = c.name;
  }

  const auto seen = take_snapshot();
  for (const auto& [pid, name] : expected) {
    const auto it = seen.find(pid);
    ASSERT_NE(it, seen.end()) << pid;
    EXPECT_EQ(it->second.ppid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(it->second.name, name);
    EXPECT_TRUE(it->second.usage);
  }
  const auto self = seen.find(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, seen.end());
  EXPECT_EQ(self->second.ppid, static_cast<uint32_t>(::getppid()));
  ASSERT_TRUE(self->second.usage);
  EXPECT_GE(self->second.usage->memory_mib, 1u);  // a test program holds more than 1 MiB
}

TEST(ProcessSnapshot, ReadsOneProcessOnItsOwn) {
  NamedChildren children;
  const pid_t ended = children.start("ended");
  ASSERT_GT(ended, 0);
  children.end(ended);

  const auto self = read_process_usage(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_GE(self->memory_mib, 1u);
  // Works because end() also reaped the child: a killed but unreaped process still has its stat
  // file.
  EXPECT_FALSE(read_process_usage(static_cast<uint32_t>(ended)));
  EXPECT_FALSE(read_process_usage(0));
  // Not "/proc/-1/stat" and never the signed id of every process: no such process.
  EXPECT_FALSE(read_process_usage(4294967295u));
}

int open_descriptor_count() {
  // The count includes ".", ".." and the descriptor of this very listing, so only the difference
  // between two calls means anything.
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir && ::readdir(dir))
    ++count;
  if (dir)
    ::closedir(dir);
  return count;
}

TEST(ProcessSnapshot, AnExceptionFromTheVisitorLeavesNothingOpen) {
  const int before = open_descriptor_count();
  int visits = 0;
  EXPECT_THROW(visit_process_snapshot([&](const SnapshotProcess&) {
                 if (++visits == 2)
                   throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace platform
