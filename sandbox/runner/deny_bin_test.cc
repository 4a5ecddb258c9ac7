/*
 * Checks the stub folder that ensure_deny_bin and apply_deny_bin keep under HOME, and the edits of
 * the command's PATH and PATHEXT. The folder tests point HOME at a scratch directory through
 * ScopedVariable, so the stubs land there and not in the real home. HostForms are passed
 * explicitly, so the Windows forms are tested on a POSIX system too. The PATH and PATHEXT tests
 * edit a ChildEnvironment in memory and change the process environment only to control the
 * fallback for an absent variable.
 */
#include "sandbox/runner/deny_bin.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/scratch_dir_test_fixture.h"
#include "platform/testing/files.h"

namespace sandbox::runner {
namespace {

using platform::test_support::mode_of;
using platform::test_support::read_text;

// Sets an environment variable of this process for one test.
class ScopedVariable {
 public:
  // The old value is read in the initialiser list, before the body changes the variable. A null
  // `value` unsets the variable, which differs from setting it to an empty string.
  ScopedVariable(const char* name, const char* value)
      : name_(name), saved_(platform::environment_variable(name)) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class DenyBinTest : public platform::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The base fixture is set up first because dir_ is read here; TearDown undoes the steps in
    // reverse order.
    home_.emplace("HOME", dir_.c_str());
    folder_ = dir_ + "/.sbx-denybin";
  }
  void TearDown() override {
    home_.reset();
    ScratchDirTest::TearDown();
  }

  std::optional<ScopedVariable> home_;
  std::string folder_;
};

TEST_F(DenyBinTest, PosixStubsAreOwnerOnlyScriptsThatFail) {
  auto folder = ensure_deny_bin(kPosixForms);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, folder_);
  EXPECT_EQ(mode_of(folder_), 0700u);
  for (std::string_view name : {"ssh", "scp"}) {
    const std::string path = folder_ + "/" + std::string(name);
    EXPECT_EQ(read_text(path), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(mode_of(path), 0700u);
    // std::system returns a wait status, not an exit code, hence the two macros.
    const int status = std::system((path + " example.com true").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << name;
  }
}

TEST_F(DenyBinTest, WindowsStubsAreBatchFiles) {
  ASSERT_TRUE(ensure_deny_bin(kWindowsForms));
  for (std::string_view name : {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"}) {
    const std::string content = read_text(folder_ + "/" + std::string(name));
    EXPECT_EQ(content, "@echo off\r\nexit /b 1\r\n");
    // Two lines of 9 characters, each ended by CR LF: 2 * (9 + 2) = 22 bytes.
    EXPECT_EQ(content.size(), 22u);
  }
}

TEST_F(DenyBinTest, ExistingStubsStayAsTheyAre) {
  ASSERT_TRUE(ensure_deny_bin(kPosixForms));
  { std::ofstream(folder_ + "/ssh") << "mine"; }
  ::unlink((folder_ + "/scp").c_str());
  ASSERT_TRUE(ensure_deny_bin(kPosixForms));
  EXPECT_EQ(read_text(folder_ + "/ssh"), "mine");
  EXPECT_EQ(read_text(folder_ + "/scp"), "#!/bin/sh\nexit 1\n");
}

TEST_F(DenyBinTest, AFileInTheFolderPlaceIsAnError) {
  { std::ofstream(folder_) << "x"; }
  auto folder = ensure_deny_bin(kPosixForms);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "File exists (os error 17)");
}

TEST_F(DenyBinTest, ApplyRemovesCurlAndWgetStubs) {
  ASSERT_TRUE(ensure_deny_bin(kWindowsForms));
  for (std::string_view name : {"curl", "wget", "curl.cmd", "wget.bat", "curl.exe"})
    std::ofstream(folder_ + "/" + std::string(name)) << "x";
  ChildEnvironment env = {{"PATH", "/usr/bin"}};
  // Each form removes only names with its own suffixes: the POSIX form takes the bare names and
  // leaves curl.cmd, the Windows form below takes curl.cmd and wget.bat, and curl.exe survives
  // both.
  ASSERT_TRUE(apply_deny_bin(env, kPosixForms));
  EXPECT_FALSE(platform::exists(folder_ + "/curl"));
  EXPECT_FALSE(platform::exists(folder_ + "/wget"));
  EXPECT_TRUE(platform::exists(folder_ + "/curl.cmd"));
  EXPECT_EQ(env.at("PATH"), folder_ + ":/usr/bin");
  EXPECT_FALSE(env.contains("PATHEXT"));

  env = {{"PATH", "C:\\bin"}};
  ASSERT_TRUE(apply_deny_bin(env, kWindowsForms));
  EXPECT_FALSE(platform::exists(folder_ + "/curl.cmd"));
  EXPECT_FALSE(platform::exists(folder_ + "/wget.bat"));
  EXPECT_TRUE(platform::exists(folder_ + "/curl.exe"));
  EXPECT_EQ(env.at("PATH"), folder_ + ";C:\\bin");
  EXPECT_TRUE(env.contains("PATHEXT"));
}

TEST(PrependToPathTest, WindowsAndPosixForms) {
  struct Case {
    const HostForms* forms;
    std::optional<std::string> path;
    std::string folder;
    std::string expected;
  };
  // Only the first PATH piece can count as already present. Row 1 matches without regard to case,
  // so PATH stays as it is; in row 2 the trailing backslash makes the piece differ; in row 4 the
  // first piece is empty, so the later C:\d does not count. An empty PATH gives the folder alone,
  // with no separator.
  const Case cases[] = {
      {&kWindowsForms, "C:\\Users\\u\\.SBX-DENYBIN;C:\\bin", "C:\\Users\\u\\.sbx-denybin",
       "C:\\Users\\u\\.SBX-DENYBIN;C:\\bin"},
      {&kWindowsForms, "C:\\Users\\u\\.sbx-denybin\\;C:\\bin", "C:\\Users\\u\\.sbx-denybin",
       "C:\\Users\\u\\.sbx-denybin;C:\\Users\\u\\.sbx-denybin\\;C:\\bin"},
      {&kWindowsForms, "", "C:\\d", "C:\\d"},
      {&kWindowsForms, ";C:\\d", "C:\\d", "C:\\d;;C:\\d"},
      {&kPosixForms, "/home/u/.sbx-denybin:/usr/bin", "/home/u/.sbx-denybin",
       "/home/u/.sbx-denybin:/usr/bin"},
      {&kPosixForms, "/home/u/.SBX-DENYBIN:/usr/bin", "/home/u/.sbx-denybin",
       "/home/u/.sbx-denybin:/home/u/.SBX-DENYBIN:/usr/bin"},
      {&kPosixForms, "/usr/bin;/bin", "/d", "/d:/usr/bin;/bin"},
      {&kPosixForms, "", "/d", "/d"},
  };
  for (const Case& c : cases) {
    ChildEnvironment env;
    if (c.path)
      env["PATH"] = *c.path;
    // A name spelled in another case is a separate variable here, even with the Windows forms.
    env["Path"] = "untouched";
    prepend_to_path(env, c.folder, *c.forms);
    EXPECT_EQ(env.at("PATH"), c.expected) << *c.path;
    EXPECT_EQ(env.at("Path"), "untouched");
  }
}

TEST(PrependToPathTest, FallsBackToTheRunnerPath) {
  {
    ScopedVariable path("PATH", "/own/bin");
    ChildEnvironment env;
    prepend_to_path(env, "/d", kPosixForms);
    EXPECT_EQ(env.at("PATH"), "/d:/own/bin");
  }
  {
    ScopedVariable path("PATH", nullptr);
    ChildEnvironment env;
    prepend_to_path(env, "/d", kPosixForms);
    EXPECT_EQ(env.at("PATH"), "/d");
  }
}

TEST(ScriptExtensionsTest, BatchFilesComeFirst) {
  struct Case {
    std::optional<std::string> pathext;
    std::string expected;
  };
  // Batch extensions move to the front, .BAT before .CMD, once each in their first spelling: row 5
  // keeps .Bat and drops .BAT. Other extensions keep their order and their duplicates. Pieces are
  // not trimmed, so " .BAT" is not taken for a batch extension.
  const Case cases[] = {
      {std::nullopt, ".BAT;.CMD;.COM;.EXE"},
      {".COM;.EXE;.BAT;.CMD", ".BAT;.CMD;.COM;.EXE"},
      {".com;.exe;.bat", ".bat;.com;.exe"},
      {".EXE;;.CMD;.cmd", ".CMD;.EXE"},
      {".CMD;.Bat;.BAT;.x;.x", ".Bat;.CMD;.x;.x"},
      {" .BAT;.EXE", " .BAT;.EXE"},
      {".EXE", ".EXE"},
      {"", ""},
  };
  ScopedVariable own("PATHEXT", nullptr);
  for (const Case& c : cases) {
    ChildEnvironment env;
    if (c.pathext)
      env["PATHEXT"] = *c.pathext;
    prioritize_script_extensions(env);
    EXPECT_EQ(env.at("PATHEXT"), c.expected) << c.pathext.value_or("(none)");
  }
}

}  // namespace
}  // namespace sandbox::runner
