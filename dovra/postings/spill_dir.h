// The directory that holds one build's spill segments. It has exactly one owner at a time (the
// tool, then the postings index, then the merged postings); the last owner removes it with
// everything in it. A process that stops on a broken invariant or a termination signal removes
// it too. While it lives, it holds the directory's lock (platform/owned_dir.h), so that other
// builds can tell it from the leftover of a build that was killed.
#pragma once

#include <memory>
#include <string>

#include "common/fatal.h"
#include "platform/owned_dir.h"

namespace dovra::postings {

class SpillDir {
 public:
  // Takes over `path` (absolute); `keep` leaves the directory on disk when released.
  explicit SpillDir(std::string path, bool keep = false);
  // Takes over `path` (absolute) and the lock that marks it as in use.
  SpillDir(std::string path, platform::DirectoryLock lock);
  SpillDir(SpillDir&& other) noexcept = default;
  SpillDir& operator=(SpillDir&& other) noexcept;
  SpillDir(const SpillDir&) = delete;
  SpillDir& operator=(const SpillDir&) = delete;
  // Removes the directory recursively unless kept or moved from; errors are ignored.
  ~SpillDir();

  const std::string& path() const { return path_; }
  bool keep() const { return keep_; }

 private:
  void release() noexcept;

  std::string path_;
  bool keep_ = false;
  // Released after the directory is removed, so that it is never seen unlocked while it exists.
  platform::DirectoryLock lock_;
  // Empty once moved from (or when kept): only an owner removes the directory.
  std::unique_ptr<common::FatalCleanup> fatal_cleanup_;
};

}  // namespace dovra::postings
