#include "sandbox/proxy/nonblocking_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Asio keeps a socket's mode in the implementation object that basic_socket holds as a protected
// member. A derived class may name that member, and the member pointer so formed reaches it in
// any socket.
struct SocketState : tcp::socket {
  static auto& of(tcp::socket& socket) {
    return (socket.*&SocketState::impl_).get_implementation().state_;
  }
};

// Gives `fd` (a non-blocking socket this process made and shares with no other descriptor) to
// `socket`, telling Asio both facts: it need not switch the mode, and closing the descriptor
// takes it out of the epoll set.
error_code adopt(tcp::socket& socket, const tcp& protocol, int fd) {
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::of(socket);
  state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  state &= static_cast<ops::state_type>(~ops::possible_dup);
  return ec;
}

}  // namespace

tcp::socket accept_nonblocking(tcp::acceptor& acceptor, error_code& ec) {
  tcp::socket socket(acceptor.get_executor());
  sockaddr_storage peer{};
  for (;;) {
    socklen_t length = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ec = adopt(socket, peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
      return socket;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
      continue;
    ec = last_system_error();
    return socket;
  }
}

error_code open_nonblocking(tcp::socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          protocol.protocol());
  if (fd < 0)
    return last_system_error();
  return adopt(socket, protocol, fd);
}

}  // namespace sandbox::proxy
