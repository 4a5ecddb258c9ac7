/*
 * Checks the repository reader against real repositories that the git command line builds in
 * temporary directories, so the expected ids come from git and not from the reader under test.
 * Typically a test commits first, then opens a handle and compares paths, counts or object data
 * with what git reported. Object lookups carry two levels, failure outside and absence inside, and
 * are unwrapped in that order. The memory cap is state of the whole process and outlives the test
 * that sets it.
 */
#include "dovra/git/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>

#include <git2.h>
#include <gtest/gtest.h>

#include "dovra/git/testing/git_fixture.h"

namespace dovra::git {
namespace {

using test_support::commit_all;
using test_support::git;
using test_support::init_repo;
using test_support::TempDir;
using test_support::write_file;

TEST(RepositoryTest, OpenDoesNotSearchParentsButDiscoverDoes) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "sub/a.txt", "a\n");
  const ObjectId head = commit_all(dir.path());

  ASSERT_TRUE(Repository::open(dir.path()).has_value());
  ASSERT_TRUE(Repository::open(dir / ".git").has_value());
  // `sub` exists, since write_file creates parent directories, so the failure comes from the
  // missing .git entry in it and not from a missing path.
  auto nested = Repository::open(dir / "sub");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message().find("could not find repository"), std::string::npos)
      << nested.error().message();

  auto discovered = discover_head_commit(dir / "sub");
  ASSERT_TRUE(discovered.has_value()) << discovered.error().message();
  EXPECT_EQ(*discovered, head);
}

// After init, HEAD names a branch that has no commit. The fixture sets init.defaultBranch=main, so
// the message must contain refs/heads/main whatever default the machine's git has.
TEST(RepositoryTest, DiscoverFailsOnUnbornHead) {
  TempDir dir;
  init_repo(dir.path());
  auto head = discover_head_commit(dir.path());
  ASSERT_FALSE(head.has_value());
  EXPECT_NE(head.error().message().find("refs/heads/main"), std::string::npos)
      << head.error().message();
}

TEST(RepositoryTest, GitDirsOfMainAndLinkedWorktree) {
  TempDir dir;
  init_repo(dir / "main");
  commit_all(dir / "main");
  git(dir / "main", {"worktree", "add", "-q", dir / "linked"});

  auto main_repo = Repository::open(dir / "main");
  ASSERT_TRUE(main_repo.has_value());
  // Exact string comparison works because TempDir stores its canonical path; a temporary directory
  // reached through a link could otherwise differ from the path that libgit2 reports.
  EXPECT_EQ(main_repo->git_dir(), dir / "main/.git/");
  EXPECT_EQ(main_repo->common_git_dir(), dir / "main/.git/");
  EXPECT_EQ(main_repo->workdir(), dir / "main/");

  auto linked = Repository::open(dir / "linked");
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->git_dir(), dir / "main/.git/worktrees/linked/");
  EXPECT_EQ(linked->common_git_dir(), dir / "main/.git/");

  // A handle made from a linked worktree must still lead to the shared directory of the main
  // repository.
  auto handle = linked->thread_handle();
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_EQ(handle->common_git_dir(), dir / "main/.git/");
}

// S and A both have R as parent, and M merges `side` into `main`, so M's parents are A and then S.
// The chain M, A, R gives 3, where counting every ancestor would give 4.
TEST(RepositoryTest, CountsTheFirstParentChainOnly) {
  TempDir dir;
  init_repo(dir.path());
  const ObjectId root = commit_all(dir.path(), "R");
  git(dir.path(), {"checkout", "-q", "-b", "side"});
  write_file(dir / "s.txt", "s\n");
  commit_all(dir.path(), "S");
  git(dir.path(), {"checkout", "-q", "main"});
  write_file(dir / "a.txt", "a\n");
  const ObjectId a = commit_all(dir.path(), "A");
  git(dir.path(), {"merge", "-q", "--no-ff", "-m", "M", "side"});
  const ObjectId m = test_support::rev_parse(dir.path(), "HEAD");

  auto repo = Repository::open(dir.path());
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(repo->count_first_parent_commits(m), 3u);
  EXPECT_EQ(repo->count_first_parent_commits(a), 2u);
  EXPECT_EQ(repo->count_first_parent_commits(root), 1u);
  // An id without an object is an error, not a count of 0.
  EXPECT_FALSE(repo->count_first_parent_commits(ObjectId{0x12}).has_value());
  // A stop requested beforehand still yields a value and no error, so a caller must look at its
  // token to know that the count is unusable.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(repo->count_first_parent_commits(m, stopped.get_token()), 0u);  // ends at once
}

// The call only lowers the caps, so the first expectation holds only while nothing earlier in the
// process has set smaller ones.
TEST(RepositoryTest, MappedPackMemoryIsCappedAndOnlyLowered) {
  const auto caps = [] {
    size_t window = 0;
    size_t mapped = 0;
    EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &window), 0);
    EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &mapped), 0);
    return std::pair<size_t, size_t>{window, mapped};
  };
  // A total of 64 MiB with windows of 8 MiB leaves room for 8 full windows at once.
  limit_mapped_pack_memory(uint64_t{64} << 20);
  EXPECT_EQ(caps(), (std::pair<size_t, size_t>{size_t{8} << 20, size_t{64} << 20}));
  limit_mapped_pack_memory(uint64_t{1} << 40);  // above both: nothing changes
  EXPECT_EQ(caps(), (std::pair<size_t, size_t>{size_t{8} << 20, size_t{64} << 20}));

  // A packed repository still reads within a cap of a few windows.
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "a.txt", "hello\n");
  commit_all(dir.path());
  // gc moves the loose objects into a pack, so the read below goes through the mapped windows that
  // the cap governs.
  git(dir.path(), {"gc", "-q"});
  const ObjectId blob = test_support::rev_parse(dir.path(), "HEAD:a.txt");
  auto repo = Repository::open(dir.path());
  ASSERT_TRUE(repo.has_value());
  auto object = repo->read_object(blob);
  ASSERT_TRUE(object.has_value() && object->has_value());
  EXPECT_EQ((*object)->data(), "hello\n");
}

TEST(RepositoryTest, ReadsHeadersAndObjects) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "a.txt", "hello\n");
  commit_all(dir.path());
  const ObjectId blob = test_support::rev_parse(dir.path(), "HEAD:a.txt");
  auto repo = Repository::open(dir.path());
  ASSERT_TRUE(repo.has_value());

  auto header = repo->read_header(blob);
  ASSERT_TRUE(header.has_value() && header->has_value());
  EXPECT_EQ((*header)->kind, ObjectKind::kBlob);
  EXPECT_EQ((*header)->size, 6u);
  auto object = repo->read_object(blob);
  ASSERT_TRUE(object.has_value() && object->has_value());
  EXPECT_EQ((*object)->data(), "hello\n");

  // Absence is a successful result holding an empty optional, which keeps it apart from a failed
  // read.
  auto missing = repo->read_header(ObjectId{0x42});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(RepositoryTest, OwnershipFailureSaysWhatHappened) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to hand the directory to another user";
  TempDir dir;
  init_repo(dir.path());
  ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((dir / ".git").c_str(), 4242, 4242), 0);
  auto repo = Repository::open(dir.path());
  ASSERT_FALSE(repo.has_value());
  EXPECT_NE(repo.error().message().find("not owned by the current user"), std::string::npos)
      << repo.error().message();
}

}  // namespace
}  // namespace dovra::git
