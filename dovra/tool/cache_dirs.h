// Where a build keeps its files. The cache directory holds one index directory per commit; by
// default it lies inside the repository's common git directory, so every worktree of one
// repository shares it. The spill directory is a fresh directory inside it for one run's spill
// segments, removed with them when its last owner lets it go.
//
// Leftovers. A build that is killed leaves its spill directory, and the index writer's staging
// directory when it was writing. Every build holds the lock of its own directories
// (platform/owned_dir.h), and removes those of builds that no longer run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dovra/postings/spill_dir.h"

namespace dovra::tool {

inline constexpr std::string_view kSpillDirPrefix = "dovra-spill-";
inline constexpr size_t kSpillDirRandomChars = 6;
inline constexpr uint32_t kSpillDirMaxAttempts = 65536;

// The error for a path that is not valid UTF-8: the result line, which names the index
// directory, could not show it. `what` says which path it is ("cache path").
common::Error path_not_utf8(std::string_view what, std::string_view path);

// `cache_path` unchanged when given (not tested, created or made absolute); otherwise
// <canonical common git directory>/zember/dovra of the repository at `worktree` (opened without
// searching parents), created if missing. A default path that is not valid UTF-8 is refused.
common::Result<std::string> resolve_cache_dir(const std::optional<std::string>& cache_path,
                                              const std::string& worktree);

// A new "dovra-spill-XXXXXX" directory inside `cache_dir`, with an absolute path even when
// `cache_dir` is relative, locked while it lives.
common::Result<postings::SpillDir> create_spill_dir(const std::string& cache_dir);

// Removes the spill, staging and set-aside directories in `cache_dir` that no running build
// holds. Errors are ignored.
void remove_abandoned_build_dirs(const std::string& cache_dir);

}  // namespace dovra::tool
