#include "sandbox/proxy/target_connector.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    auto [ec] = co_await socket.async_connect(tcp::endpoint(to_asio_address(address), port),
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec)
      co_return std::pair{error_code{}, std::move(socket)};
    last = ec;
  }
  co_return std::pair{last, tcp::socket(executor)};
}

}  // namespace sandbox::proxy
