#include "platform/owned_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace platform {
namespace {

int open_directory(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// flock, retried when a signal interrupts the wait.
int lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// How long a parent's lock is waited for. Its holders keep it for a moment only, unless one is
// stopped (a job suspended from its shell): then the caller goes on without it.
constexpr auto kParentLockPatience = std::chrono::seconds(1);
constexpr auto kParentLockRetry = std::chrono::milliseconds(1);

// The parent's lock, shared or exclusive, held while the object lives.
class ParentLock {
 public:
  // Waits at most kParentLockPatience; an error when the lock cannot be had.
  static common::Result<ParentLock> take(const std::string& parent, bool exclusive) {
    const int fd = open_directory(parent);
    if (fd < 0)
      return common::fail_errno(errno);
    ParentLock held(File::from_native_handle(fd));
    const auto give_up = std::chrono::steady_clock::now() + kParentLockPatience;
    while (lock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up)
        return common::fail_errno(errno);
      std::this_thread::sleep_for(kParentLockRetry);
    }
    return held;
  }

 private:
  explicit ParentLock(File directory) : directory_(std::move(directory)) {}
  File directory_;  // closing the last descriptor releases the lock
};

}  // namespace

common::Result<std::optional<DirectoryLock>> DirectoryLock::try_exclusive(const std::string& path) {
  const int fd = open_directory(path);
  if (fd < 0)
    return common::fail_errno(errno);
  DirectoryLock held(File::from_native_handle(fd));
  if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::optional<DirectoryLock>();
    return common::fail_errno(errno);
  }
  return std::optional<DirectoryLock>(std::move(held));
}

common::Result<std::pair<std::string, DirectoryLock>> create_owned_directory(
    const std::string& parent, const std::function<common::Result<std::string>()>& create) {
  // Without the parent's lock (a parent that cannot be opened) the directory is still made, so
  // that `create` reports what is wrong with the parent.
  auto parent_lock = ParentLock::take(parent, /*exclusive=*/false);
  auto path = create();
  if (!path)
    return common::fail(std::move(path.error()));
  // A file system without locks leaves the directory unlocked: no cleaner can claim it either.
  auto locked = DirectoryLock::try_exclusive(*path);
  DirectoryLock lock = locked && *locked ? std::move(**locked) : DirectoryLock();
  return std::pair(std::move(*path), std::move(lock));
}

void remove_abandoned_directories(const std::string& parent,
                                  const std::function<bool(std::string_view)>& is_leftover) {
  std::vector<std::pair<std::string, DirectoryLock>> claimed;
  {
    auto parent_lock = ParentLock::take(parent, /*exclusive=*/true);
    if (!parent_lock)
      return;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
    if (dir == nullptr)
      return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || !is_leftover(name))
        continue;
      std::string path = join_path(parent, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        continue;
      auto locked = DirectoryLock::try_exclusive(path);
      if (locked && *locked)
        claimed.emplace_back(std::move(path), std::move(**locked));
    }
  }
  // Claimed under the parent's lock; removed after it, so that creators need not wait for that.
  for (auto& [path, lock] : claimed)
    remove_all_quietly(path);
}

void remove_directory_in_use(const std::string& path) noexcept {
  std::string aside = path;
  aside += ".removing";
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    remove_all_quietly(aside);
  } else {
    remove_all_quietly(path);
  }
}

}  // namespace platform
