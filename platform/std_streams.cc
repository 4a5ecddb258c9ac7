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

}  // namespace

void prepare_standard_streams() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is `fd` itself.
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd)
        ::close(null_fd);
    }
  }
}

common::Status write_standard_output(std::string_view text) {
  return write_fd(STDOUT_FILENO, text);
}
common::Status write_standard_error(std::string_view text) {
  return write_fd(STDERR_FILENO, text);
}

}  // namespace platform
