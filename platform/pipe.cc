/*
 * Creates a pipe whose descriptors are close-on-exec from the start, so that no concurrent spawn
 * inherits them, and hands the reading one (index 0) and the writing one (index 1) to a File each.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

common::Result<Pipe> create_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return common::fail_errno(errno);
  return Pipe{File::from_native_handle(fds[0]), File::from_native_handle(fds[1])};
}

}  // namespace platform
