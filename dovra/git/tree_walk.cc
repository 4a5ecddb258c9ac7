/*
 * Turns a commit id into a series of callbacks, one for each non-tree entry it reaches. The tree
 * id is cut from the commit's first header line, the root tree's bytes are decoded entry by entry,
 * and subtree ids wait in a queue until the current tree is used up. Entry names are views into
 * the object being decoded, so that object has to outlive its reader. The first error ends the
 * walk, and files already handed over are not taken back.
 */
#include "dovra/git/tree_walk.h"

#include <cstring>
#include <deque>
#include <optional>

#include "common/fatal.h"

namespace dovra::git {
namespace {

common::Error object_parsing_failed() {
  return common::Error("object parsing failed");
}

// The tree id from the first header line of a commit ("tree <40 hex digits>\n").
std::optional<ObjectId> commit_tree_id(std::string_view commit) {
  constexpr std::string_view kTreeKey = "tree ";
  // The shortest accepted text is 5 + 40 + 1 = 46 bytes, which also keeps the read at index 45
  // below in bounds.
  if (!commit.starts_with(kTreeKey) || commit.size() < kTreeKey.size() + 41)
    return std::nullopt;
  if (commit[kTreeKey.size() + 40] != '\n')
    return std::nullopt;
  auto id = parse_object_id(commit.substr(kTreeKey.size(), 40));
  if (!id)
    return std::nullopt;
  return *id;
}

// The root tree of `commit`: its object, or none for the empty tree.
Result<std::optional<OdbObject>> read_root_tree(const Repository& repo, const ObjectId& commit) {
  auto found = repo.read_object(commit);
  if (!found)
    return common::fail(std::move(found.error()));
  if (!*found)
    return common::fail(object_not_found(commit));
  const OdbObject& object = **found;
  if (object.kind() != ObjectKind::kCommit) {
    return common::fail("Object named " + to_hex(commit) +
                        " was supposed to be of kind commit, but was kind " +
                        std::string(object_kind_name(object.kind())) + ".");
  }
  const auto tree_id = commit_tree_id(object.data());
  if (!tree_id) {
    return common::fail("The commit could not be decoded fully or partially",
                        object_parsing_failed());
  }
  // Compared before the tree is read, so a repository that does not store this object still gives
  // a success, with an empty optional in place of a tree.
  if (*tree_id == kEmptyTreeId)
    return std::optional<OdbObject>();
  auto tree = repo.read_object(*tree_id);
  if (!tree)
    return common::fail(std::move(tree.error()));
  if (!*tree)
    return common::fail(object_not_found(*tree_id));
  if ((*tree)->kind() != ObjectKind::kTree) {
    return common::fail("Expected object of type tree, but got " +
                        std::string(object_kind_name((*tree)->kind())));
  }
  return std::move(*tree);
}

}  // namespace

// Each success cuts one entry off the front of data_. An error changes neither data_ nor `out`, so
// a further call would fail the same way.
Result<bool> TreeEntryReader::next(TreeEntry& out) {
  if (data_.empty())
    return false;
  // "<octal mode> <name>\0<20-byte id>"
  uint32_t mode = 0;
  size_t pos = 0;
  while (pos < data_.size() && data_[pos] != ' ') {
    const char c = data_[pos];
    // At most seven octal digits pass, 21 bits in all, so the shift cannot overflow. "40000"
    // becomes 0x4000, the value is_tree_mode tests for.
    if (c < '0' || c > '7' || pos >= 7)
      return common::fail(object_parsing_failed());
    mode = mode << 3 | static_cast<uint32_t>(c - '0');
    ++pos;
  }
  if (pos == 0 || pos == data_.size())
    return common::fail(object_parsing_failed());
  const size_t name_begin = pos + 1;
  const size_t nul = data_.find('\0', name_begin);
  if (nul == std::string_view::npos || data_.size() - nul - 1 < 20) {
    return common::fail(object_parsing_failed());
  }
  out.mode = mode;
  out.name = data_.substr(name_begin, nul - name_begin);
  std::memcpy(out.id.data(), data_.data() + nul + 1, 20);
  // Drops the text before the NUL, the NUL itself and the 20 id bytes: for "100644 f" the NUL is
  // at 8, so 29 bytes go.
  data_.remove_prefix(nul + 21);
  return true;
}

Status walk_commit_tree(const Repository& repo, const ObjectId& commit,
                        const std::function<void(TrackedFile&&)>& action) {
  auto root = read_root_tree(repo, commit);
  if (!root)
    return common::fail(std::move(root.error()));
  if (!*root)
    return {};

  const OdbObject root_tree = std::move(**root);
  OdbObject subtree;
  std::deque<ObjectId> pending_trees;
  std::deque<std::string> pending_paths;
  std::string current_path;
  std::string_view tree_data = root_tree.data();
  TreeEntry entry;
  // A subtree is only queued here; its object is read when its turn comes.
  const auto push_tracked_path_component = [&](const ObjectId& tree_id) {
    // Both queues grow and shrink together, so equal positions describe the same subtree.
    // current_path already ends in the subtree's own name here.
    pending_paths.push_back(current_path);
    pending_trees.push_back(tree_id);
  };
  for (;;) {
    TreeEntryReader reader(tree_data);
    for (;;) {
      auto more = reader.next(entry);
      if (!more)
        return common::fail(std::move(more.error()));
      if (!*more)
        break;
      // Restore to the saved length, not to the last '/': a stored name may hold a '/'.
      const size_t saved = current_path.size();
      if (!current_path.empty())
        current_path += '/';
      current_path += entry.name;
      if (is_tree_mode(entry.mode)) {
        push_tracked_path_component(entry.id);
      } else {
        action(TrackedFile{entry.id, std::string(current_path), entry.mode});
      }
      current_path.resize(saved);
    }
    if (pending_trees.empty())
      return {};
    common::check(!pending_paths.empty(), "every call is matched with push_tracked_path_component");
    const ObjectId tree_id = pending_trees.front();
    pending_trees.pop_front();
    current_path = std::move(pending_paths.front());
    pending_paths.pop_front();
    // Empty data makes the next reader stop at once; leaving tree_data alone would decode the
    // previous tree again under this path.
    if (tree_id == kEmptyTreeId) {
      tree_data = {};
      continue;
    }
    subtree.reset();
    auto found = repo.read_object(tree_id);
    if (!found)
      return common::fail(std::move(found.error()));
    if (!*found)
      return common::fail(object_not_found(tree_id));
    if ((*found)->kind() != ObjectKind::kTree) {
      return common::fail("Expected object of kind tree but got " +
                          std::string(object_kind_name((*found)->kind())) + " at " +
                          to_hex(tree_id));
    }
    // The view is taken only after the move, from the object that stays alive while its entries
    // are decoded.
    subtree = std::move(**found);
    tree_data = subtree.data();
  }
}

}  // namespace dovra::git
