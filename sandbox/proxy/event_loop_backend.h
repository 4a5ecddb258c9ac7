// The proxy's event loop back end, chosen when the program is built: Asio's epoll reactor by
// default, or io_uring with the CMake option ZEMBER_PROXY_IO_URING.
//
// Why io_uring is worth having: on loopback most of a new tunnel's cost is system calls and the
// kernel work behind them. With io_uring a tunnel takes about 9 system calls instead of 25 (no
// readiness registration, no empty speculative reads, submissions batched per turn of the loop),
// which cuts the proxy's CPU time per new tunnel by 15-20%.
//
// What it gives up: Asio picks its back end at compile time, so a program built for io_uring
// cannot fall back to epoll where io_uring is refused (a container whose seccomp profile blocks
// io_uring_setup, kernel.io_uring_disabled set). Such a program reports that at start-up instead
// of serving; hence epoll stays the default.
#pragma once

#include <expected>
#include <string>

namespace sandbox::proxy {

// Checks that the built-in back end can run here, before anything opens a socket (Asio would
// otherwise throw from the first socket's construction). The error text says why not.
std::expected<void, std::string> check_event_loop_backend();

}  // namespace sandbox::proxy
