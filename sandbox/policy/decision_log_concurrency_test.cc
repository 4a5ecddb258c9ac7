// Two processes and several threads append to one decision log at the same moment: every line
// must come out whole.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/scratch_dir_test_fixture.h"
#include "sandbox/policy/decision_log.h"

namespace sandbox::policy {
namespace {

constexpr int kThreads = 4;
// Each writer, the child process and the four threads, appends this many records: 5 * 300 = 1500
// lines in all.
constexpr int kRecordsPerWriter = 300;

// A long message, so that a torn write would show.
std::string message(const std::string& writer, int i) {
  // Writer and index make each text unique, so a repeated or damaged record can be told apart from
  // a good one.
  return writer + "#" + std::to_string(i) + "#" + std::string(2000, 'x');
}

void write_records(DecisionLogger& logger, const std::string& writer) {
  for (int i = 0; i < kRecordsPerWriter; ++i)
    log_debug_event(logger, message(writer, i));
}

using ConcurrentAppend = platform::ScratchDirTest;

TEST_F(ConcurrentAppend, LinesNeverMix) {
  const std::string path = dir_ + "/decisions.jsonl";
  // The child process forks before this process starts any thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens a logger of its own, with its own descriptor and lock, so nothing but the
    // append mode of the file keeps it apart from the parent. It leaves through _exit and so runs
    // neither the rest of the test nor the fixture's teardown.
    auto logger = open_decision_logger(path, "child");
    write_records(*logger, "child");
    ::_exit(0);
  }
  auto logger = open_decision_logger(path, "parent");
  std::vector<std::thread> threads;
  // These threads share one logger, which puts its lock to the test as well.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&logger, t] { write_records(*logger, "thread" + std::to_string(t)); });
  for (std::thread& thread : threads)
    thread.join();
  int status = 0;
  // The file is read after the child has ended, since its lines could still be arriving before
  // that.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(path);
  std::set<std::string> seen;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(line.starts_with("{\"event\":\"debug\",\"timestamp\":\"")) << line.substr(0, 80);
    const size_t start = line.find("\"message\":\"");
    ASSERT_NE(start, std::string::npos);
    ASSERT_TRUE(line.ends_with(std::string(2000, 'x') + "\"}"));
    // The opening "message":" is 11 characters long and the closing quote and brace are 2, which
    // gives the 13 taken off the length.
    const std::string text = line.substr(start + 11, line.size() - start - 13);
    const std::string writer = text.substr(0, text.find('#'));
    // The session id must belong to the process that wrote the message; all threads log under
    // "parent".
    ASSERT_NE(line.find("\"session_id\":\"" + std::string(writer == "child" ? "child" : "parent")),
              std::string::npos);
    EXPECT_TRUE(seen.insert(text).second);
  }
  EXPECT_EQ(lines, (kThreads + 1) * kRecordsPerWriter);
  // With 1500 lines and 1500 different texts, no record was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>((kThreads + 1) * kRecordsPerWriter));
}

}  // namespace
}  // namespace sandbox::policy
