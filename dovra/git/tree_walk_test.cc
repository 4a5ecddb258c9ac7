/*
 * Checks the walk against repositories built with the git command, one per test. Ordinary content
 * goes through the index and a normal commit, while shapes that git would refuse or spell
 * differently are written as literal objects. Each test then runs the walk through one shared
 * helper and compares the collected paths, ids and error messages with exact values.
 */
#include "dovra/git/tree_walk.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/git/testing/git_fixture.h"

namespace dovra::git {
namespace {

using test_support::commit_all;
using test_support::git;
using test_support::init_repo;
using test_support::rev_parse;
using test_support::TempDir;
using test_support::write_file;

// Holds what the callback received up to the end of the walk, even a failed one. Equal positions
// in `paths` and `ids` belong to the same file.
struct Walked {
  Status status;
  std::vector<std::string> paths;
  std::vector<ObjectId> ids;
};

Walked walk(const std::string& dir, const ObjectId& commit) {
  Walked walked;
  auto repo = Repository::open(dir);
  // EXPECT is used because ASSERT can only return from a void function; the explicit return below
  // then avoids using a failed result.
  EXPECT_TRUE(repo.has_value());
  if (!repo)
    return walked;
  walked.status = walk_commit_tree(*repo, commit, [&](TrackedFile&& file) {
    walked.paths.push_back(file.path);
    walked.ids.push_back(file.object_id);
  });
  return walked;
}

// Raw tree bytes for one entry, written exactly as given (mode spelling and name included).
std::string raw_entry(std::string_view mode, std::string_view name, const ObjectId& id) {
  std::string bytes(mode);
  bytes += ' ';
  bytes += name;
  // Appended as a char: a "\0" literal would count as an empty C string and add nothing.
  bytes += '\0';
  bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
  return bytes;
}

// Writes `content` as an object of `kind` without git's checks; returns its id.
ObjectId write_literal(const TempDir& dir, std::string_view kind, std::string_view content) {
  // Every call uses the same file name. Nested calls still work, because the inner one has
  // finished and removed the file before the outer one writes it.
  const std::string file = dir / "literal.tmp";
  write_file(file, content);
  const ObjectId id = parse_object_id(git(dir.path(), {"hash-object", "-t", std::string(kind), "-w",
                                                       "--literally", file}))
                          .value_or(ObjectId{});
  std::filesystem::remove(file);
  return id;
}

// Commits `tree` without touching the index or a branch. commit-tree accepts only a stored tree,
// so commits that name a blob or a missing object as their tree are written with write_literal
// instead.
ObjectId commit_of_tree(const TempDir& dir, const ObjectId& tree) {
  return rev_parse(dir.path(), git(dir.path(), {"commit-tree", to_hex(tree), "-m", "crafted"}));
}

TEST(TreeWalkTest, BreadthFirstOrderWithLinksAsFiles) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "README", "readme\n");
  write_file(dir / "z.txt", "z\n");
  write_file(dir / "src/main.c", "int main;\n");
  write_file(dir / "src/lib/util.c", "util\n");
  std::filesystem::create_symlink("README", dir / "link");
  const std::string gitlink = "1111111111111111111111111111111111111111";
  git(dir.path(), {"add", "-A"});
  // No object with this id is stored, so the test passes only while the walk hands over a
  // submodule link without reading it. The entry is added after "add -A", which would drop an
  // index entry that has no file in the working tree.
  git(dir.path(), {"update-index", "--add", "--cacheinfo", "160000," + gitlink + ",ext"});
  const ObjectId commit = test_support::commit_index(dir.path());

  const Walked walked = walk(dir.path(), commit);
  ASSERT_TRUE(walked.status.has_value()) << walked.status.error().message();
  // The root lists src before z.txt, but src is only queued, so z.txt comes first. In the same way
  // src/lib waits until src/main.c is out.
  EXPECT_EQ(walked.paths, (std::vector<std::string>{"README", "ext", "link", "z.txt", "src/main.c",
                                                    "src/lib/util.c"}));
  EXPECT_EQ(to_hex(walked.ids[1]), gitlink);
  // The link's own blob is expected, not the id of the README it points to.
  EXPECT_EQ(walked.ids[2], rev_parse(dir.path(), "HEAD:link"));
}

TEST(TreeWalkTest, EmptyTreeGivesNoFilesEvenWhenTheStoreLacksIt) {
  TempDir dir;
  init_repo(dir.path());
  const ObjectId empty = commit_all(dir.path());
  const ObjectId crafted =
      write_literal(dir, "commit",
                    "tree " + to_hex(kEmptyTreeId) +
                        "\nauthor a <a@b> 0 +0000\ncommitter a <a@b> 0 +0000\n\nempty\n");
  // If the object were on disk, the walks below could succeed by reading it and would show nothing
  // about a store that lacks it.
  ASSERT_FALSE(std::filesystem::exists(loose_object_path(dir, kEmptyTreeId)));
  for (const ObjectId& commit : {empty, crafted}) {
    const Walked walked = walk(dir.path(), commit);
    EXPECT_TRUE(walked.status.has_value()) << walked.status.error().message();
    EXPECT_TRUE(walked.paths.empty());
  }
}

TEST(TreeWalkTest, RawTreesKeepPathsIntact) {
  TempDir dir;
  init_repo(dir.path());
  const ObjectId blob = write_literal(dir, "blob", "x\n");
  const ObjectId inner = write_literal(dir, "tree", raw_entry("100644", "f", blob));
  // A zero-padded tree mode is still a tree; a name holding '/' must not eat its parent's path.
  const ObjectId sub =
      write_literal(dir, "tree",
                    raw_entry("040000", "d", inner) + raw_entry("100644", "x/y", blob) +
                        raw_entry("100644", "z", blob));
  const ObjectId root = write_literal(dir, "tree", raw_entry("40000", "top", sub));
  const Walked walked = walk(dir.path(), commit_of_tree(dir, root));
  ASSERT_TRUE(walked.status.has_value()) << walked.status.error().message();
  // While `sub` is decoded the saved length is 3, so "top/x/y" shrinks back to "top" and the next
  // file is "top/z". Cutting at the last '/' would leave "top/x" and give "top/x/z". "top/d/f" is
  // last because d was queued.
  EXPECT_EQ(walked.paths, (std::vector<std::string>{"top/x/y", "top/z", "top/d/f"}));
}

TEST(TreeWalkTest, FailuresCarryTheReadersMessages) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "a.txt", "a\n");
  commit_all(dir.path());
  // An annotated tag is an object of its own, so v1 resolves to the tag's id. A lightweight tag
  // would resolve to the commit, and the walk would succeed.
  git(dir.path(), {"tag", "-a", "-m", "tag", "v1"});
  const ObjectId tree = rev_parse(dir.path(), "HEAD^{tree}");
  const ObjectId blob = rev_parse(dir.path(), "HEAD:a.txt");
  const ObjectId tag = rev_parse(dir.path(), "v1");
  const ObjectId missing{0xab, 0xcd};
  // The leading newline ends the tree line, as commit_tree_id requires right after the 40 digits.
  const std::string signature = "\nauthor a <a@b> 0 +0000\ncommitter a <a@b> 0 +0000\n\nm\n";
  const ObjectId bad_commit = write_literal(dir, "commit", "parent nothing\n\nm\n");
  const ObjectId blob_as_tree = write_literal(dir, "commit", "tree " + to_hex(blob) + signature);
  const ObjectId missing_tree = write_literal(dir, "commit", "tree " + to_hex(missing) + signature);
  // The root tree is valid here, so the failure arises when the queued entry d is read. That check
  // words its message differently from the one for a root tree.
  const ObjectId blob_subtree =
      commit_of_tree(dir, write_literal(dir, "tree", raw_entry("40000", "d", blob)));
  // The mode and the space decode, but no NUL follows the name, so the first call to the entry
  // reader fails.
  const ObjectId malformed = write_literal(
      dir, "commit", "tree " + to_hex(write_literal(dir, "tree", "100644 a.txt")) + signature);

  const struct {
    ObjectId commit;
    std::string message;
  } rows[] = {
      {missing, "An object with id " + to_hex(missing) + " could not be found"},
      {tree,
       "Object named " + to_hex(tree) + " was supposed to be of kind commit, but was kind tree."},
      {blob,
       "Object named " + to_hex(blob) + " was supposed to be of kind commit, but was kind blob."},
      {tag,
       "Object named " + to_hex(tag) + " was supposed to be of kind commit, but was kind tag."},
      {bad_commit, "The commit could not be decoded fully or partially"},
      {blob_as_tree, "Expected object of type tree, but got blob"},
      {missing_tree, "An object with id " + to_hex(missing) + " could not be found"},
      {blob_subtree, "Expected object of kind tree but got blob at " + to_hex(blob)},
      {malformed, "object parsing failed"},
  };
  for (const auto& row : rows) {
    const Walked walked = walk(dir.path(), row.commit);
    ASSERT_FALSE(walked.status.has_value()) << row.message;
    EXPECT_EQ(walked.status.error().message(), row.message);
    // In none of the rows does a file entry precede the failure, so nothing may have been handed
    // over.
    EXPECT_TRUE(walked.paths.empty()) << row.message;
  }
  // The decoding failure is wrapped: the outer message was compared above, and the reason is in
  // its cause. The malformed tree's error carries the same text as its own message.
  const Walked undecodable = walk(dir.path(), bad_commit);
  ASSERT_NE(undecodable.status.error().cause(), nullptr);
  EXPECT_EQ(undecodable.status.error().cause()->message(), "object parsing failed");
}

TEST(TreeWalkTest, MissingSubtreeEndsTheWalkAfterEarlierFiles) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "a.txt", "a\n");
  write_file(dir / "b/inner.txt", "inner\n");
  write_file(dir / "c/later.txt", "later\n");
  const ObjectId commit = commit_all(dir.path());
  const ObjectId subtree = rev_parse(dir.path(), "HEAD:c");
  // The root tree still lists c, so the walk fails only when c leaves the queue. By then the
  // root's a.txt and the files of b, queued before c, have been delivered.
  std::filesystem::remove(loose_object_path(dir, subtree));

  const Walked walked = walk(dir.path(), commit);
  ASSERT_FALSE(walked.status.has_value());
  EXPECT_EQ(walked.status.error().message(),
            "An object with id " + to_hex(subtree) + " could not be found");
  EXPECT_EQ(walked.paths, (std::vector<std::string>{"a.txt", "b/inner.txt"}));
}

}  // namespace
}  // namespace dovra::git
