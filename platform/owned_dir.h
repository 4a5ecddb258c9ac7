// Directories that one running process owns, such as a build's scratch directories, and the
// removal of those whose owner is gone.
//
// Ownership. The owner holds an exclusive lock on its directory for as long as it uses it. The
// system drops the lock when the process ends, however it ends (a kill included), so a later
// process can tell a leftover (nobody holds its lock) from a directory in use. A process id in
// the name could not tell them apart: ids get reused.
//
// Creating and claiming. A new directory exists for a moment before its creator has locked it.
// Creators therefore hold the parent directory's lock shared from before the directory is made
// until it is locked, and a cleaner holds it exclusively while it claims leftovers: a cleaner
// never takes a directory that its creator has not locked yet. Both wait for the parent's lock
// for a second at most (its holder may be a suspended process): then a creator goes on without
// it, and a cleaner leaves the leftovers for the next one.
//
// POSIX: flock on the directories themselves, so no lock file is left anywhere; the locks are
// advisory and only bind processes that follow these rules. A Win32 form would hold an open
// handle on the directory that shares no deletion.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "platform/file.h"

namespace platform {

// A lock on a directory, held while the object lives.
class DirectoryLock {
 public:
  DirectoryLock() = default;  // holds nothing

  // The exclusive lock of `path` (a directory, not a symbolic link to one); none when another
  // holder has it. Does not wait.
  static common::Result<std::optional<DirectoryLock>> try_exclusive(const std::string& path);

  bool held() const { return directory_.is_open(); }

 private:
  explicit DirectoryLock(File directory) : directory_(std::move(directory)) {}
  File directory_;  // closing the last descriptor releases the lock
};

// A new directory made by `create` (which returns its path) inside `parent`, locked by this
// process before any cleaner can see it unlocked. The lock goes with the returned object; it is
// empty where the file system has no locks. Fails only when `create` does.
common::Result<std::pair<std::string, DirectoryLock>> create_owned_directory(
    const std::string& parent, const std::function<common::Result<std::string>()>& create);

// Removes every directory of `parent` whose name `is_leftover` accepts and whose lock no process
// holds, with everything in it. Symbolic links are left alone. Errors are ignored: what cannot be
// removed now is tried again by the next call.
void remove_abandoned_directories(const std::string& parent,
                                  const std::function<bool(std::string_view)>& is_leftover);

// Removes a directory that other threads of this process may still be writing into: it is first
// renamed to `path` + ".removing", so that no new file lands in it, and then removed. Errors are
// ignored. For a process that is about to end.
void remove_directory_in_use(const std::string& path) noexcept;

}  // namespace platform
