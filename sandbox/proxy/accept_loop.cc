#include "sandbox/proxy/accept_loop.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/std_streams.h"
#include "sandbox/proxy/io_error.h"

namespace sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor, std::string error_prefix,
                                      std::function<void(tcp::socket)> on_accept) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      on_accept(std::move(socket));
      continue;
    }
    if (!error_prefix.empty())
      (void)platform::write_standard_error(error_prefix + io_error_text(ec) + "\n");
    if (is_connection_only_accept_error(ec))
      continue;
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace sandbox::proxy
