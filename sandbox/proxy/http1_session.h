// One HTTP/1.1 client connection of the HTTP proxy listener: its requests one after another,
// until the client closes, a response ends the connection, or a CONNECT turns it into a tunnel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "sandbox/proxy/proxy_state.h"

namespace sandbox::proxy {

// `received`: bytes already read from the connection (while looking for the HTTP/2 preface); the
// session goes on reading into it.
boost::asio::awaitable<void> run_http1_session(boost::asio::ip::tcp::socket socket,
                                               boost::beast::flat_buffer received,
                                               std::shared_ptr<const ProxyState> state);

}  // namespace sandbox::proxy
