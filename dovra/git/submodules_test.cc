/*
 * Runs the submodule listing on real repositories and compares path and commit pairs, in order,
 * with what was put into HEAD. Most tests write submodule entries straight into the index with
 * made-up ids, so no second repository is needed. The order of setup matters: files are staged
 * with `add -A` first, the entries are added next, and commit_index then commits without staging
 * again, since another `add -A` would drop entries that have no directory in the worktree. A
 * separate table checks the path rule without a repository.
 */
#include "dovra/git/submodules.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "dovra/git/testing/git_fixture.h"

namespace dovra::git {
namespace {

using test_support::commit_all;
using test_support::commit_index;
using test_support::git;
using test_support::init_repo;
using test_support::rev_parse;
using test_support::TempDir;
using test_support::write_file;

// Git does not require the commit of a submodule entry to exist in the outer repository, so any 40
// hex digits serve as an id.
constexpr std::string_view kLinkA = "1111111111111111111111111111111111111111";
constexpr std::string_view kLinkB = "2222222222222222222222222222222222222222";

// 160000 is git's octal mode for a submodule entry. It equals 0xE000, the value that the listing
// looks for after masking the mode with 0xF000.
void add_gitlink(const std::string& dir, std::string_view id, const std::string& path) {
  git(dir, {"update-index", "--add", "--cacheinfo", "160000," + std::string(id) + "," + path});
}

// Flattens the result into pairs that can be compared and printed. A failure is recorded here and
// an empty list returned, so a test that expects an empty list still fails when the listing itself
// fails.
std::vector<std::pair<std::string, std::string>> list(const std::string& dir) {
  auto repo = Repository::open(dir);
  EXPECT_TRUE(repo.has_value());
  std::vector<std::pair<std::string, std::string>> flat;
  // An ASSERT macro cannot be used in a function that returns a value, hence the explicit return
  // before `*repo` is read.
  if (!repo)
    return flat;
  auto submodules = list_submodule_commits(*repo);
  EXPECT_TRUE(submodules.has_value()) << submodules.error().message();
  if (submodules) {
    for (const auto& s : *submodules)
      flat.emplace_back(s.path, to_hex(s.commit));
  }
  return flat;
}

TEST(SubmodulesTest, RealSubmoduleWithAndWithoutCheckout) {
  TempDir dir;
  init_repo(dir / "lib");
  write_file(dir / "lib/lib.c", "int lib;\n");
  const ObjectId lib_commit = commit_all(dir / "lib");
  init_repo(dir / "main");
  write_file(dir / "main/main.c", "int main;\n");
  git(dir / "main", {"submodule", "add", "-q", dir / "lib", "libs/x"});
  commit_all(dir / "main");

  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list(dir / "main"), (List{{"libs/x", to_hex(lib_commit)}}));
  // deinit empties the checkout but leaves .gitmodules and HEAD alone, so the listing must not
  // change.
  git(dir / "main", {"submodule", "deinit", "-q", "-f", "libs/x"});
  EXPECT_EQ(list(dir / "main"), (List{{"libs/x", to_hex(lib_commit)}}));
}

TEST(SubmodulesTest, APathNamedByTwoSectionsIsListedOnce) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / ".gitmodules",
             "[submodule \"first\"]\n path = libs/a\n"
             "[submodule \"b\"]\n path = b\n"
             "[submodule \"second\"]\n path = libs/a\n");
  git(dir.path(), {"add", "-A"});
  add_gitlink(dir.path(), kLinkA, "libs/a");
  add_gitlink(dir.path(), kLinkB, "b");
  commit_index(dir.path());

  using List = std::vector<std::pair<std::string, std::string>>;
  // The order is that of the sections: libs/a comes first although b sorts before it in the tree.
  // The third section repeats libs/a and adds nothing.
  EXPECT_EQ(list(dir.path()), (List{{"libs/a", std::string(kLinkA)}, {"b", std::string(kLinkB)}}));
}

// Each section between libs/a and b is skipped for its own reason, and b at the end shows that a
// skip does not end the loop. `file` and `tree` are in HEAD but with type bits 0x8000 and 0x4000
// instead of 0xE000, while `gone` has no entry at all.
TEST(SubmodulesTest, LeavesOutWhatHeadDoesNotRecord) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "file", "f\n");
  write_file(dir / "tree/inner", "i\n");
  write_file(dir / ".gitmodules",
             "[submodule \"a\"]\n path = libs/a\n"
             "[submodule \"nopath\"]\n url = x\n"
             "[submodule \"file\"]\n path = file\n"
             "[submodule \"tree\"]\n path = tree\n"
             "[submodule \"gone\"]\n path = gone\n"
             "[submodule \"up\"]\n path = ../escape\n"
             "[submodule \"dotgit\"]\n path = .GIT/x\n"
             "[submodule \"latin1\"]\n path = caf\xe9\n"
             "[submodule \"b\"]\n path = b\n");
  git(dir.path(), {"add", "-A"});
  add_gitlink(dir.path(), kLinkA, "libs/a");
  add_gitlink(dir.path(), kLinkB, "b");
  // HEAD does hold a submodule entry for this path, so only the UTF-8 check can leave it out.
  add_gitlink(dir.path(), kLinkB, "caf\xe9");
  commit_index(dir.path());

  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list(dir.path()), (List{{"libs/a", std::string(kLinkA)}, {"b", std::string(kLinkB)}}));
}

// HEAD records entries for both a and b, but its .gitmodules names only a, while the later version
// names only b. The path listed therefore tells which source was read.
TEST(SubmodulesTest, ConfigurationSources) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / ".gitmodules", "[submodule \"a\"]\n path = a\n");
  git(dir.path(), {"add", "-A"});
  add_gitlink(dir.path(), kLinkA, "a");
  add_gitlink(dir.path(), kLinkB, "b");
  commit_index(dir.path());
  using List = std::vector<std::pair<std::string, std::string>>;
  const List only_a{{"a", std::string(kLinkA)}};
  const List only_b{{"b", std::string(kLinkB)}};

  // The index's version wins over HEAD's when the worktree has no file.
  write_file(dir / ".gitmodules", "[submodule \"b\"]\n path = b\n");
  git(dir.path(), {"add", ".gitmodules"});
  EXPECT_EQ(list(dir.path()), only_b);
  std::filesystem::remove(dir / ".gitmodules");
  EXPECT_EQ(list(dir.path()), only_b);
  // Neither the worktree nor the index: HEAD's tree.
  git(dir.path(), {"rm", "-q", "--cached", ".gitmodules"});
  EXPECT_EQ(list(dir.path()), only_a);
  // A bare repository has no index file: HEAD's tree.
  git(dir.path(), {"clone", "-q", "--bare", dir.path(), dir / "bare.git"});
  EXPECT_EQ(list(dir / "bare.git"), only_a);

  // The index lost .gitmodules above, so this commit removes it from HEAD together with a. With no
  // configuration left in any source, the result is an empty list and not an error.
  git(dir.path(), {"rm", "-q", "--cached", "a"});
  commit_index(dir.path());
  EXPECT_EQ(list(dir.path()), List{});
}

TEST(SubmodulesTest, TruncatedIndexFile) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / ".gitmodules", "[submodule \"a\"]\n path = a\n");
  git(dir.path(), {"add", "-A"});
  add_gitlink(dir.path(), kLinkA, "a");
  commit_index(dir.path());
  const std::string index = dir / ".git/index";
  auto repo = Repository::open(dir.path());
  ASSERT_TRUE(repo.has_value());

  // 31 is the largest length refused and 32 the smallest accepted. An empty file counts as
  // truncated too, unlike an absent one, which the bare repository above gets by with.
  for (size_t length : {0, 31}) {
    std::filesystem::resize_file(index, length);
    auto submodules = list_submodule_commits(*repo);
    ASSERT_FALSE(submodules.has_value());
    EXPECT_EQ(submodules.error().message(), "git index file " + index + " is truncated (" +
                                                std::to_string(length) + " bytes, minimum 32)");
  }
  // Only the length is checked here: the configuration comes from the worktree file and the commit
  // from HEAD, so the index content is not parsed.
  std::filesystem::resize_file(index, 32);
  auto submodules = list_submodule_commits(*repo);
  ASSERT_TRUE(submodules.has_value()) << submodules.error().message();
  EXPECT_EQ(submodules->size(), 1u);
}

TEST(SubmodulesTest, CheckoutLinkedOutsideTheWorktreeIsLeftOut) {
  TempDir dir;
  init_repo(dir / "main");
  write_file(dir / "main/.gitmodules", "[submodule \"x\"]\n path = libs/x\n");
  git(dir / "main", {"add", "-A"});
  add_gitlink(dir / "main", kLinkA, "libs/x");
  commit_index(dir / "main");
  // The target must contain x. A path that does not exist on disk is accepted, so without this
  // directory libs/x would be listed; with it, the path resolves to elsewhere/x, outside main.
  std::filesystem::create_directories(dir / "elsewhere/x");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "main/libs");
  EXPECT_TRUE(list(dir / "main").empty());
}

// Components are compared whole and without regard to case, so .Git is refused while .gitx and
// .github pass. In "a/" the scan goes on after the separator and finds an empty last component,
// which is refused.
TEST(SubmodulesTest, SafePaths) {
  const struct {
    std::string_view path;
    bool safe;
  } rows[] = {
      {"libs/x", true},  {"x", true},         {"a\\b", true},
      {"", false},       {"/abs", false},     {"\\abs", false},
      {"C:/x", false},   {"C:x", false},      {"//server/share", false},
      {"a//b", false},   {"a/", false},       {".", false},
      {"./a", false},    {"a/./b", false},    {"..", false},
      {"a/../b", false}, {".git", false},     {"a/.Git/b", false},
      {".gitx", true},   {"a/.github", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_safe_submodule_path(row.path), row.safe) << row.path;
}

}  // namespace
}  // namespace dovra::git
