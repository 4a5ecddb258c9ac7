#include "sandbox/proxy/event_loop_backend.h"

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

#include <liburing.h>

#include <cerrno>
#include <cstring>

// Asio 1.81 creates its ring with io_uring_queue_init(entries, ring, 0) and has no way to pass
// set-up flags, so this definition takes the place of liburing's (the program's own symbol wins
// over the shared library's). It adds cooperative task running: without it the kernel
// interrupts the proxy's thread for every completion (a signal-like notification on its next
// system call), which costs more than the readiness events io_uring saves. The one thread that
// waits on the ring is the one that submits, the case the flag is made for; the scheduler's
// wake-ups from the resolver's threads are no-ops that complete at once. Kernels older than 5.19
// do not know the flags and get the plain ring.
extern "C" int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  io_uring_params params{};
  params.flags = flags | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  const int result = io_uring_queue_init_params(entries, ring, &params);
  if (result != -EINVAL)
    return result;
  params = io_uring_params{};
  params.flags = flags;
  return io_uring_queue_init_params(entries, ring, &params);
}

namespace sandbox::proxy {

std::expected<void, std::string> check_event_loop_backend() {
  io_uring ring;
  const int result = io_uring_queue_init(1, &ring, 0);
  if (result < 0) {
    return std::unexpected(std::string("io_uring is not available (") + std::strerror(-result) +
                           "); this zembersandbox was built for it (ZEMBER_PROXY_IO_URING=ON), "
                           "build with ZEMBER_PROXY_IO_URING=OFF to use epoll");
  }
  io_uring_queue_exit(&ring);
  return {};
}

}  // namespace sandbox::proxy

#else

namespace sandbox::proxy {

std::expected<void, std::string> check_event_loop_backend() {
  return {};  // epoll is always there
}

}  // namespace sandbox::proxy

#endif
