/*
 * Checks the clipping of command texts at its byte limit, and the log's content after appends and
 * debug notes in a scratch folder. The debug test redirects descriptor 2 to a file to see what
 * reaches standard error.
 */
#include "sandbox/runner/run_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/scratch_dir_test_fixture.h"
#include "platform/testing/files.h"

namespace sandbox::runner {
namespace {

using platform::test_support::read_text;

TEST(ClipCommandTextTest, JoinsAndCutsAt200Bytes) {
  const std::vector<std::string> short_command = {"git", "commit", "-m", "a message"};
  EXPECT_EQ(clip_command_text(short_command), "git commit -m a message");
  const std::vector<std::string> exact = {std::string(200, 'x')};
  EXPECT_EQ(clip_command_text(exact), std::string(200, 'x'));
  // 100 bytes, a blank and 100 more make 201, so exactly one "b" is lost.
  const std::vector<std::string> longer = {std::string(100, 'a'), std::string(100, 'b')};
  EXPECT_EQ(clip_command_text(longer), std::string(100, 'a') + " " + std::string(99, 'b'));
  // "é" takes bytes 200 and 201: the cut goes before it.
  const std::vector<std::string> multibyte = {std::string(199, 'x') + "\xc3\xa9" + "yz"};
  EXPECT_EQ(clip_command_text(multibyte), std::string(199, 'x'));
  // An empty argument still gets its separating blank, which leaves the text ending in one.
  const std::vector<std::string> empty_argument = {"echo", ""};
  EXPECT_EQ(clip_command_text(empty_argument), "echo ");
}

class RunLogTest : public platform::ScratchDirTest {};

TEST_F(RunLogTest, AppendsLinesOnlyIntoAnExistingFolder) {
  append_run_log(dir_, "START: a");
  append_run_log(dir_, "SUCCESS: a");
  EXPECT_EQ(read_text(dir_ + "/run.log"), "START: a\nSUCCESS: a\n");
  // A missing folder is neither created nor reported.
  append_run_log(dir_ + "/missing", "START: b");
  EXPECT_FALSE(platform::exists(dir_ + "/missing"));
  // A link to a folder is written through.
  ASSERT_EQ(::symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
  append_run_log(dir_ + "/link", "FAILURE: c (exit code 3)");
  EXPECT_EQ(read_text(dir_ + "/run.log"), "START: a\nSUCCESS: a\nFAILURE: c (exit code 3)\n");
}

TEST_F(RunLogTest, DebugNotesOnlyUnderSbxDebug) {
  ::unsetenv("SBX_DEBUG");
  // SBX_DEBUG must be unset first, as the test may have inherited it. Without it, not even the log
  // file appears.
  debug_note("quiet", dir_);
  EXPECT_FALSE(platform::exists(dir_ + "/run.log"));

  // Standard error goes to a file for the note.
  const std::string err_path = dir_ + "/stderr";
  // The copy keeps the real standard error reachable, so that it can be put back before the
  // checks.
  const int saved = ::dup(2);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(err, 2);
  ::setenv("SBX_DEBUG", "", 1);
  debug_note("loud", dir_);
  ::unsetenv("SBX_DEBUG");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);
  EXPECT_EQ(read_text(dir_ + "/run.log"), "DEBUG: loud\n");
  EXPECT_EQ(read_text(err_path), "loud\n");
}

}  // namespace
}  // namespace sandbox::runner
