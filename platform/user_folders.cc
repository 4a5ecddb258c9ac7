/*
 * Finds the home folder from the environment first and falls back to the user database.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/environment.h"

namespace platform {

std::optional<std::string> profile_folder() {
  if (auto home = environment_variable("HOME"); home && !home->empty())
    return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed size to suggest; 16 KiB is then the start.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles until it reaches 1 MiB.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  // `pw_dir` points into `buffer`, so it is copied out.
  return std::string(found->pw_dir);
}

}  // namespace platform
