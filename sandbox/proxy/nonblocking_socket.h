// Sockets that are non-blocking from the system call that makes them (accept4, socket with
// SOCK_NONBLOCK), handed to Asio as if Asio had opened them itself.
//
// Why: Asio would switch each socket to non-blocking with a call of its own, and it takes a
// descriptor it did not open for one that may share its open file with another descriptor, so
// closing it first removes it from the epoll set with one more call. The descriptors made here
// share their file with nothing (close-on-exec, never duplicated), so closing removes them from
// the epoll set by itself: an accepted connection costs two system calls less, an outgoing one
// one less.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/io_error.h"

namespace sandbox::proxy {

// Accepts one connection that is already waiting on `acceptor` (itself non-blocking). `ec` is
// boost::asio::error::would_block when none is left; a connection that broke off while it waited
// is skipped, as Asio's asynchronous accept does.
boost::asio::ip::tcp::socket accept_nonblocking(boost::asio::ip::tcp::acceptor& acceptor,
                                                error_code& ec);

// Opens `socket` (closed) as a non-blocking TCP socket of `protocol`.
error_code open_nonblocking(boost::asio::ip::tcp::socket& socket,
                            const boost::asio::ip::tcp& protocol);

}  // namespace sandbox::proxy
