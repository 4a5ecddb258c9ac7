// The breadth-first walk of a commit's tree: every entry that is not a tree (regular and
// executable files, symbolic links, submodule links) becomes a `TrackedFile`, all entries of a
// tree before the entries of its subtrees, subtrees in the order they were met. The walk reads
// only tree objects; the blobs are left to whoever receives the files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dovra/git/repository.h"
#include "dovra/object_id.h"

namespace dovra::git {

struct TrackedFile {
  ObjectId object_id;
  // '/'-separated bytes relative to the walked repository's root; not validated.
  std::string path;
  // The tree entry's mode: tells a submodule link, whose object is not in this repository.
  uint32_t mode = 0;
};

// The id of the tree without entries, which is treated as present in every repository.
inline constexpr ObjectId kEmptyTreeId = {0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e,
                                          0xb9, 0xa0, 0x60, 0x0e, 0x54, 0xbf, 0x8d,
                                          0x69, 0x28, 0x8f, 0xbe, 0x49, 0x04};

// True for a tree entry's mode that names a subtree ("40000", and the zero-padded "040000").
inline bool is_tree_mode(uint32_t mode) {
  return (mode & 0x7000) == 0x4000;
}

// True for a tree entry's mode that names a submodule's commit ("160000").
inline bool is_submodule_link_mode(uint32_t mode) {
  return (mode & 0170000) == 0160000;
}

struct TreeEntry {
  uint32_t mode;
  std::string_view name;
  ObjectId id;
};

// Decodes the entries of a raw tree object one after another.
class TreeEntryReader {
 public:
  explicit TreeEntryReader(std::string_view data) : data_(data) {}
  // Stores the next entry in `out`: true, or false at the end; malformed data is an error
  // ("object parsing failed").
  Result<bool> next(TreeEntry& out);

 private:
  std::string_view data_;
};

// Walks the tree of `commit` with `repo` (the calling thread's handle) and hands every file to
// `action`, in walk order, on the calling thread.
Status walk_commit_tree(const Repository& repo, const ObjectId& commit,
                        const std::function<void(TrackedFile&&)>& action);

}  // namespace dovra::git
