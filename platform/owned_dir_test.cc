/*
 * Runs the directory ownership calls on real directories. A locked directory outlasts a cleanup
 * until its lock is let go, a creator's failure comes back unchanged, and a directory removed
 * while in use leaves neither its own name nor the renamed one behind.
 */
#include "platform/owned_dir.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace platform {
namespace {

using OwnedDirTest = ScratchDirTest;

TEST_F(OwnedDirTest, LeftoversGoAndDirectoriesInUseStay) {
  const auto path = [&](std::string_view name) { return join_path(dir_, name); };
  auto owned = create_owned_directory(dir_, [&]() -> common::Result<std::string> {
    if (auto made = create_directory(path("build-live")); !made)
      return common::fail(std::move(made.error()));
    return path("build-live");
  });
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(owned->first, path("build-live"));
  EXPECT_TRUE(owned->second.held());
  ASSERT_TRUE(create_directories(path("build-left/inner")));
  ASSERT_TRUE(create_directory(path("kept")));
  ASSERT_TRUE(create_directory(path("target")));
  // The link's name passes the filter and its target is a directory, so it is spared for being a
  // link, not for its name.
  ASSERT_EQ(::symlink("target", path("build-link").c_str()), 0);

  const auto is_build_dir = [](std::string_view name) { return name.starts_with("build-"); };
  // build-live passes the name filter too. The cleaner opens it anew, and flock treats separately
  // opened descriptors as rivals even within one process, so the lock held here keeps it out.
  remove_abandoned_directories(dir_, is_build_dir);
  EXPECT_FALSE(entry_exists(path("build-left")));
  EXPECT_TRUE(exists(path("build-live")));  // this process holds it
  EXPECT_TRUE(entry_exists(path("build-link")));
  EXPECT_TRUE(exists(path("target")));
  EXPECT_TRUE(exists(path("kept")));

  // Replacing the lock with an empty one gives up the flock, so the same cleanup can now claim the
  // directory.
  owned->second = DirectoryLock();
  remove_abandoned_directories(dir_, is_build_dir);
  EXPECT_FALSE(entry_exists(path("build-live")));
}

TEST_F(OwnedDirTest, ACreatorsErrorIsReturned) {
  // The parent does not exist, so its lock cannot be taken; `create` still runs, and its message
  // reaches the caller.
  auto owned = create_owned_directory(
      join_path(dir_, "missing"),
      [&]() -> common::Result<std::string> { return common::fail("cannot make it"); });
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().message(), "cannot make it");
}

TEST_F(OwnedDirTest, ADirectoryInUseIsRemovedWhole) {
  const std::string dir = join_path(dir_, "spill");
  ASSERT_TRUE(create_directories(join_path(dir, "a/b")));
  remove_directory_in_use(dir);
  EXPECT_FALSE(entry_exists(dir));
  EXPECT_FALSE(entry_exists(dir + ".removing"));
}

}  // namespace
}  // namespace platform
