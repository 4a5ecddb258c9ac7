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
  error_code ignored;
  acceptor.non_blocking(true, ignored);
  // Every session only ever waits through the event loop, so its socket is made non-blocking
  // once, here: Asio would otherwise switch it on its first wait, and a tunnel would switch it
  // again, a system call each.
  auto hand_over = [&on_accept](tcp::socket socket) {
    error_code not_switched;  // a socket left blocking is still served: Asio switches it
    socket.non_blocking(true, not_switched);
    on_accept(std::move(socket));
  };
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      hand_over(std::move(socket));
      // Take every connection already waiting before going back to the scheduler: one accept
      // per turn of the event loop would make a burst of clients queue behind all other work.
      for (;;) {
        tcp::socket next = acceptor.accept(ec);
        if (ec)
          break;
        hand_over(std::move(next));
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again)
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
