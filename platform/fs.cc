/*
 * Wraps path-based file system calls, mostly returning errno as an error; the yes-or-no checks
 * fold every failure into false, and the quiet removals drop it. Nothing is held between calls, so
 * an answer about a path can be out of date by the time it is used.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/path_components.h"
#include "platform/file.h"

namespace platform {

Status create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec)
    return common::fail_errno(ec.value());
  return {};
}

// An existing directory is accepted with the permissions it has. For a new "a/b/c", missing "a"
// and "a/b" get ordinary permissions and only "c" gets 0700.
Status create_private_directories(const std::string& path) {
  if (is_directory(path))
    return {};
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto created = create_directories(parent.string()); !created)
      return created;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved at once, since the stat inside is_directory may overwrite errno.
    const int err = errno;
    // Made by someone else in the meantime.
    if (err == EEXIST && is_directory(path))
      return {};
    return common::fail_errno(err);
  }
  return {};
}

// Unlike create_directories, fails with EEXIST when the path is already there, so success means
// that this call made it.
Status create_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0)
    return common::fail_errno(errno);
  return {};
}

void remove_all_quietly(const std::string& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void remove_file_quietly(const std::string& path) noexcept {
  ::unlink(path.c_str());
}

Status rename_replacing(const std::string& from, const std::string& to) {
  // POSIX rename replaces an empty directory and refuses a non-empty one (ENOTEMPTY/EEXIST).
  if (::rename(from.c_str(), to.c_str()) != 0)
    return common::fail_errno(errno);
  return {};
}

// Makes created, renamed or removed entries durable; syncing a file does not by itself guarantee
// that its name in the directory survives a crash.
Status sync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return common::fail_errno(errno);
  const int rc = ::fsync(fd);
  // Kept before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0)
    return common::fail_errno(err);
  return {};
}

// Follows symbolic links, so a dangling one counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Looks at the entry itself, so a dangling symbolic link counts as present.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return common::fail_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

// Resolves symbolic links, "." and "..", so the path must exist. realpath needs room for PATH_MAX
// bytes.
Result<std::string> canonical_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr)
    return common::fail_errno(errno);
  return std::string(buffer);
}

Result<std::string> current_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr)
    return common::fail_errno(errno);
  return std::string(buffer);
}

// Only joins text: from "/work", "a/../b" becomes "/work/a/../b", with links and ".." left in
// place.
Result<std::string> absolute_path(const std::string& path) {
  if (path.starts_with('/'))
    return path;
  auto cwd = current_directory();
  if (!cwd)
    return cwd;
  return join_path(*cwd, path);
}

// An empty base adds no separator, so "" and "x" give "x" rather than the absolute "/x".
std::string join_path(const std::string& base, std::string_view name) {
  std::string joined = base;
  if (!joined.empty() && !common::is_path_separator(joined.back()))
    joined += '/';
  joined += name;
  return joined;
}

Result<std::string> read_small_file(const std::string& path, uint64_t max_bytes) {
  auto file = File::open_read(path);
  if (!file)
    return common::fail(std::move(file.error()));
  struct stat st;
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(file->native_handle(), &st) != 0)
    return common::fail_errno(errno);
  if (!S_ISREG(st.st_mode))
    return common::fail("not a regular file: " + path);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return common::fail("file too large: " + path);
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    auto n = file->read_some(std::as_writable_bytes(std::span(chunk)));
    if (!n)
      return common::fail(std::move(n.error()));
    if (*n == 0)
      break;
    // Checked again while reading, because a file can grow after fstat or report a size smaller
    // than its content. Exactly max_bytes is still accepted: 10 bytes pass a limit of 10 and fail
    // one of 9.
    if (content.size() + *n > max_bytes)
      return common::fail("file too large: " + path);
    content.append(chunk, *n);
  }
  return content;
}

}  // namespace platform
