// Connects to a destination at the addresses its policy decision passed, one after another in
// their order, never looking the name up again.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/policy/ip_address.h"
#include "sandbox/proxy/io_error.h"

namespace sandbox::proxy {

// The proxy's own listening ports on 127.0.0.1: a destination that is one of them would send
// the request back into the proxy, round and round.
struct OwnListeners {
  uint16_t http_port = 0;
  uint16_t socks_port = 0;

  bool contains(const policy::IpAddress& address, uint16_t port) const;
};

boost::asio::ip::address to_asio_address(const policy::IpAddress& address);

// The first connection that succeeds, a non-blocking socket with TCP_NODELAY set. When every
// attempt fails, the last attempt's error; no
// address at all is ProxyIoError::kNoAddress; only own listeners is ProxyIoError::kOwnListener.
boost::asio::awaitable<std::pair<error_code, boost::asio::ip::tcp::socket>> connect_to_addresses(
    std::span<const policy::IpAddress> addresses, uint16_t port, const OwnListeners& own);

}  // namespace sandbox::proxy
