/*
 * Puts SIGPIPE and descriptors 0 to 2 into a known state, then writes to the standard streams by
 * descriptor. Both writers share write_fd, which can report a vanished reader as an error only
 * because prepare_standard_streams has run first.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

common::Status write_fd(int fd, std::string_view text) {
  static std::mutex mutexes[3];
  // Held for the whole text, since write() may take only part of it and another thread's text
  // could land between the parts. `fd` is an index here and must be 0 to 2.
  std::lock_guard lock(mutexes[fd]);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return common::fail_errno(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Written once, by prepare_standard_streams at start, before any other thread exists.
bool missing_at_start[3] = {false, false, false};

}  // namespace

void prepare_standard_streams() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      missing_at_start[fd] = true;
      // open() returns the lowest free descriptor, which is `fd` itself.
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // If opening failed for 0, that number is still free, and the pass for 1 would get 0; it is
      // closed again.
      if (null_fd >= 0 && null_fd != fd)
        ::close(null_fd);
    }
  }
}

bool standard_stream_was_missing(int fd) noexcept {
  return fd >= 0 && fd <= 2 && missing_at_start[fd];
}

common::Status write_standard_output(std::string_view text) {
  return write_fd(STDOUT_FILENO, text);
}
common::Status write_standard_error(std::string_view text) {
  return write_fd(STDERR_FILENO, text);
}

}  // namespace platform
