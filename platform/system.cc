/*
 * Answers questions about the running process and its machine from the kernel and the standard
 * library, and raises the process's limit on open files.
 */
#include "platform/system.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace platform {

uint32_t process_id() {
  return static_cast<uint32_t>(::getpid());
}

uint64_t random_u64() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  while (filled < sizeof value) {
    // May give fewer bytes than asked or be interrupted, so the loop goes on from `filled`. If the
    // first call fails for another reason, the result is 0.
    const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;  // no random source: keep what we have; callers only need distinct names
    }
    filled += static_cast<size_t>(n);
  }
  return value;
}

uint32_t logical_processor_count() {
  // The standard lets this be 0 when the count is unknown, so callers must handle 0.
  return std::thread::hardware_concurrency();
}

uint64_t total_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0)
    return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

void raise_open_file_limit() noexcept {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  if (limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

common::Result<std::string> current_executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0)
    return common::fail_errno(errno);
  // readlink cuts a long path without an error and adds no terminator, so a full buffer may hold a
  // shortened path and counts as too long.
  if (static_cast<size_t>(n) == sizeof buffer)
    return common::fail_errno(ENAMETOOLONG);
  return std::string(buffer, static_cast<size_t>(n));
}

std::string os_error_text(int code) {
  return common::Error::from_errno(code).message() + " (os error " + std::to_string(code) + ")";
}

}  // namespace platform
