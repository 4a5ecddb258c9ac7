// The HTTP proxy listener's connections: HTTP/2 by prior knowledge, HTTP/1.1 otherwise.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/proxy_state.h"

namespace sandbox::proxy {

// Looks at the first bytes for the HTTP/2 client preface and runs the connection's session.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const ProxyState> state);

}  // namespace sandbox::proxy
