// The submodule commits that HEAD records, for indexing beside the main commit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dovra/git/repository.h"
#include "dovra/object_id.h"

namespace dovra::git {

// The smallest length accepted for an existing index file; a shorter one is a truncated file.
inline constexpr uint64_t kMinGitIndexFileBytes = 32;

struct SubmoduleCommit {
  // As configured, relative to the worktree, with its '/' separators; valid UTF-8.
  std::string path;
  // The commit that HEAD's tree records at `path`.
  ObjectId commit;
};

// True when a configured submodule path is safe to join onto the worktree: relative, no drive
// or two-separator prefix, no empty, ".", ".." or ".git" component.
bool is_safe_submodule_path(std::string_view path);

// Every submodule of the repository's configuration (.gitmodules of the worktree, else of the
// index, else of HEAD's tree) whose path holds a submodule entry in HEAD's tree, in the order of
// the configuration, each path once (a path that a later section names again is left out).
// Submodules with a missing, unsafe or non-UTF-8 path, or no entry in HEAD, are left out
// silently; only a truncated index file and an unreadable configuration fail.
Result<std::vector<SubmoduleCommit>> list_submodule_commits(const Repository& repo);

}  // namespace dovra::git
