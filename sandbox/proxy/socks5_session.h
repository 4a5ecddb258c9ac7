// The SOCKS5 front end: one task per client (greeting, request, decision, connection, relay).
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/proxy_state.h"
#include "sandbox/proxy/socks5_messages.h"

namespace sandbox::proxy {

// The exchange with one client up to the end of its relay.
boost::asio::awaitable<std::expected<void, SocksError>> handle_socks_connection(
    boost::asio::ip::tcp::socket client, const ProxyState& state);

// Runs handle_socks_connection and writes its failure on standard error as
// "sandbox: SOCKS5 client error: {}".
boost::asio::awaitable<void> socks_connection_task(boost::asio::ip::tcp::socket client,
                                                   std::shared_ptr<const ProxyState> state);

}  // namespace sandbox::proxy
