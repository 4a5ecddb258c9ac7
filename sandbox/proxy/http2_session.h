// One HTTP/2 client connection of the HTTP proxy listener (prior knowledge, no TLS): every
// stream is a request of its own, served as its own task; a CONNECT stream becomes a tunnel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/proxy_state.h"

namespace sandbox::proxy {

// `received`: the bytes already read from the connection (the client preface).
boost::asio::awaitable<void> run_http2_session(boost::asio::ip::tcp::socket socket,
                                               std::string received,
                                               std::shared_ptr<const ProxyState> state);

}  // namespace sandbox::proxy
