// The accept loop of a listener: it never ends by itself.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace sandbox::proxy {

// Accepts connections forever and hands each to `on_accept`. A failure that concerns only the
// arriving connection (aborted, refused, reset) is skipped; any other failure (for example no
// descriptor left) pauses accepting for one second, so the loop never spins. When
// `error_prefix` is not empty, every failure is written on standard error after it.
boost::asio::awaitable<void> run_accept_loop(
    boost::asio::ip::tcp::acceptor acceptor, std::string error_prefix,
    std::function<void(boost::asio::ip::tcp::socket)> on_accept);

}  // namespace sandbox::proxy
