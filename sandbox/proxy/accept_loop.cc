#include "sandbox/proxy/accept_loop.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/std_streams.h"
#include "sandbox/proxy/io_error.h"
#include "sandbox/proxy/nonblocking_socket.h"

namespace sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor, std::string error_prefix,
                                      std::function<void(tcp::socket)> on_accept) {
  asio::steady_timer pause(acceptor.get_executor());
  error_code ec;
  acceptor.non_blocking(true, ec);
  for (;;) {
    // Take every connection already waiting before going back to the scheduler: one accept per
    // turn of the event loop would make a burst of clients queue behind all other work. Each
    // socket comes non-blocking (sessions only ever wait through the event loop).
    for (;;) {
      tcp::socket socket = accept_nonblocking(acceptor, ec);
      if (ec)
        break;
      on_accept(std::move(socket));
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
      if (!wait_error)
        continue;
      ec = wait_error;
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
