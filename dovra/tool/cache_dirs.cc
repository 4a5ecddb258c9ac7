/*
 * Picks the cache directory, makes a locked spill directory inside it, and clears out what dead
 * builds left there. A build run makes the calls in that order: the clearing comes last, when the
 * run already holds the lock on its own directory. No state is kept here between the calls.
 */
#include "dovra/tool/cache_dirs.h"

#include "common/quoted_text.h"
#include "common/utf8.h"
#include "dovra/git/repository.h"
#include "dovra/index/disk_index.h"
#include "platform/fs.h"
#include "platform/owned_dir.h"
#include "platform/temp_dir.h"

namespace dovra::tool {

common::Error path_not_utf8(std::string_view what, std::string_view path) {
  return common::Error(std::string(what) + " is not valid UTF-8: " + common::quote_path(path));
}

common::Result<std::string> resolve_cache_dir(const std::optional<std::string>& cache_path,
                                              const std::string& worktree) {
  // Returned before git is touched, so the worktree need not be a repository here.
  if (cache_path)
    return *cache_path;
  std::string common_dir;
  {
    auto repo = git::Repository::open(worktree);
    if (!repo)
      return common::fail("failed to open Git repository: " + repo.error().message());
    common_dir = repo->common_git_dir();
  }
  // Linked worktrees and paths through symbolic links must all end at one directory, hence the
  // canonical form.
  auto canonical = platform::canonical_path(common_dir);
  if (!canonical)
    return common::fail(std::move(canonical.error()));
  std::string dir = platform::join_path(platform::join_path(*canonical, "zember"), "dovra");
  // Tested before the creation, so that a refused path leaves no new directory behind.
  if (!common::is_valid_utf8(dir))
    return common::fail(path_not_utf8("cache path", dir));
  if (auto created = platform::create_directories(dir); !created) {
    return common::fail(std::move(created.error()));
  }
  return dir;
}

common::Result<postings::SpillDir> create_spill_dir(const std::string& cache_dir) {
  // Made absolute first, so the spill path still holds if the working directory changes later.
  auto base = platform::absolute_path(cache_dir);
  if (!base)
    return common::fail(std::move(base.error()));
  auto created = platform::create_owned_directory(*base, [&] {
    return platform::create_temp_directory(*base, kSpillDirPrefix, kSpillDirRandomChars,
                                           kSpillDirMaxAttempts);
  });
  if (!created)
    return common::fail(std::move(created.error()));
  return postings::SpillDir(std::move(created->first), std::move(created->second));
}

void remove_abandoned_build_dirs(const std::string& cache_dir) {
  platform::remove_abandoned_directories(cache_dir, [](std::string_view name) {
    return name.starts_with(kSpillDirPrefix) || index::is_writer_scratch_name(name);
  });
}

}  // namespace dovra::tool
