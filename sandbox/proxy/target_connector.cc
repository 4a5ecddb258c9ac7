#include "sandbox/proxy/target_connector.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sandbox/proxy/nonblocking_socket.h"

namespace sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using policy::IpAddress;

bool OwnListeners::contains(const IpAddress& address, uint16_t port) const {
  if (port == 0 || (port != http_port && port != socks_port))
    return false;
  const IpAddress plain = address.unmapped();
  return plain == IpAddress::v4({127, 0, 0, 1});
}

asio::ip::address to_asio_address(const IpAddress& address) {
  const auto bytes = address.bytes();
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return asio::ip::address_v4(v4);
  }
  asio::ip::address_v6::bytes_type v6;
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

namespace {

// Opens `socket` (non-blocking, TCP_NODELAY) and connects it. The connection is started and then
// asked about again: on loopback the handshake is normally complete by the time the first call
// returns, and the second call says so without a trip through the event loop (Asio's
// asynchronous connect would wait for writability, then poll and read SO_ERROR). Otherwise
// the socket is waited on until it is writable and asked again.
asio::awaitable<error_code> open_and_connect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  error_code ec = open_nonblocking(socket, endpoint.protocol());
  if (!ec)
    socket.set_option(tcp::no_delay(true), ec);
  if (ec)
    co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), endpoint.size()) == 0)
    co_return error_code{};
  if (errno != EINPROGRESS && errno != EINTR)
    co_return last_system_error();
  for (;;) {
    if (::connect(fd, endpoint.data(), endpoint.size()) == 0 || errno == EISCONN)
      co_return error_code{};
    if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR)
      co_return last_system_error();
    auto [wait_error] =
        co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_error)
      co_return wait_error;
  }
}

}  // namespace

asio::awaitable<std::pair<error_code, tcp::socket>> connect_to_addresses(
    std::span<const IpAddress> addresses, uint16_t port, const OwnListeners& own) {
  auto executor = co_await asio::this_coro::executor;
  error_code last = make_error_code(ProxyIoError::kNoAddress);
  for (const IpAddress& address : addresses) {
    if (own.contains(address, port)) {
      last = make_error_code(ProxyIoError::kOwnListener);
      continue;
    }
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(to_asio_address(address), port);
    const error_code ec = co_await open_and_connect(socket, endpoint);
    if (!ec)
      co_return std::pair{error_code{}, std::move(socket)};
    last = ec;
  }
  co_return std::pair{last, tcp::socket(executor)};
}

}  // namespace sandbox::proxy
