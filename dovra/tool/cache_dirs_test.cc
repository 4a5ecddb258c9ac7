/*
 * Runs the cache directory functions against real directories and repositories made by the git
 * command line. Each test gets an empty root directory from the fixture and builds what it needs
 * below it, mostly through sh(). The expected paths are put together from that root, which is why
 * it has to be in canonical form.
 */
#include "dovra/tool/cache_dirs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "dovra/git/testing/git_fixture.h"

namespace dovra::tool {
namespace {

namespace fs = std::filesystem;

class CacheDirsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    root_ = fs::path(testing::TempDir()) / ("cache_dirs_test_" + std::to_string(::getpid()));
    // A run that was killed may have left a directory under the same process id.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The temporary directory may itself lie behind a symbolic link, and the results are compared
    // as canonical text.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void sh(const std::string& command) {
    // The parentheses make the redirection cover the whole command, not just its last part.
    const std::string full = "cd " + git::test_support::shell_quote(root_.string()) + " && (" +
                             command + ") >/dev/null 2>&1";
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }

  fs::path root_;
};

TEST_F(CacheDirsTest, DefaultIsInsideTheCommonGitDirectory) {
  // The empty commit is there because `git worktree add` needs one to check out; the name and
  // email are passed in so that no git configuration is needed.
  sh("git init -q repo && cd repo && git -c user.name=t -c user.email=t@e commit -q "
     "--allow-empty -m x && git worktree add -q ../linked");
  const fs::path expected = root_ / "repo/.git/zember/dovra";
  for (const char* worktree : {"repo", "linked", "repo/.git"}) {
    auto dir = resolve_cache_dir(std::nullopt, (root_ / worktree).string());
    ASSERT_TRUE(dir) << worktree << ": " << dir.error().message();
    EXPECT_EQ(*dir, expected.string()) << worktree;
    EXPECT_TRUE(fs::is_directory(expected));
  }

  // Through a link, the directory is still the canonical one.
  fs::create_symlink(root_ / "repo", root_ / "link");
  EXPECT_EQ(*resolve_cache_dir(std::nullopt, (root_ / "link").string()), expected.string());
}

TEST_F(CacheDirsTest, GivenPathIsTakenAsIs) {
  // The `..` must survive: a given path is not normalised.
  auto dir = resolve_cache_dir("rel/../x", "/nonexistent");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "rel/../x");
  EXPECT_FALSE(fs::exists("rel"));
}

TEST_F(CacheDirsTest, NotARepository) {
  fs::create_directories(root_ / "plain/sub");
  sh("git init -q repo && mkdir repo/sub");
  // "repo/sub" lies inside a repository but is still refused, since parent directories are not
  // searched.
  for (const char* worktree : {"plain", "repo/sub"}) {
    auto dir = resolve_cache_dir(std::nullopt, (root_ / worktree).string());
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().message().starts_with("failed to open Git repository: "))
        << dir.error().message();
  }
}

TEST_F(CacheDirsTest, SpillDirectoryIsNewAbsoluteAndRemovedWithItsOwner) {
  std::string path;
  {
    auto spill = create_spill_dir(root_.string());
    ASSERT_TRUE(spill) << spill.error().message();
    path = spill->path();
    EXPECT_EQ(fs::path(path).parent_path(), root_);
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("dovra-spill-"));
    // Twelve characters of prefix and six random ones.
    EXPECT_EQ(fs::path(path).filename().string().size(), 18u);
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));

  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  fs::create_directories("rel");
  auto relative = create_spill_dir("rel");
  // Restored before the assertions, as a failing one would otherwise leave the process inside the
  // directory that TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->path().starts_with(root_.string() + "/rel/dovra-spill-"));

  // A missing cache directory is an error; it is not created on the way.
  auto missing = create_spill_dir((root_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("No such file or directory at path \"" +
                                                    root_.string() + "/missing/dovra-spill-"))
      << missing.error().message();
}

}  // namespace
}  // namespace dovra::tool
