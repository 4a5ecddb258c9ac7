// Connection handling of the proxy.
//
// What: every connection of the HTTP proxy listener and of the SOCKS5 listener becomes one
// session object that reads top to bottom: read a request, decide, log, answer, relay, close.
// The HTTP listener serves HTTP/1.1 and, when a connection opens with the HTTP/2 client preface,
// HTTP/2 on the same port (prior knowledge, no TLS). Both HTTP sessions turn each request into
// one ProxyRequest view and hand it to handle_proxy_request, so CONNECT and plain forwarding
// exist once; both turn an allowed CONNECT into a ByteStream (the whole TCP connection, or the
// one HTTP/2 stream), so one relay serves HTTP/1.1 CONNECT, HTTP/2 CONNECT and SOCKS5.
//
// Why this way: everything runs on one thread with one io_context, as C++20 coroutines, so no
// session needs a lock and each reads like the protocol it speaks. The only blocking work, host
// lookups, runs on a few threads of its own (HostResolver) and posts results back. The relay
// reads what has arrived without waiting first and waits only when nothing has, in a read of a
// small buffer (2 KiB per direction), which spares a separate wait; a busy direction grows its
// buffer up to 256 KiB. A new tunnel costs few system calls: sockets are non-blocking from the
// call that makes them (accept4, socket) and leave the epoll set when closed, without calls of
// their own (nonblocking_socket.h), TCP_NODELAY comes from the listener, and a loopback connect
// is confirmed without a trip through the event loop. HTTP/2 CONNECT streams give flow control
// credit back only for bytes the target has taken, so a slow target cannot make the proxy buffer
// without bound. Connections are made only to the addresses the policy decision passed, never to
// one of the proxy's own listeners.
//
// What it gives up: one thread is one core; the proxy relays with read and write, not splice;
// upstream connections are never reused; there are no time-outs (a silent client keeps its
// session until it goes away); plain requests that arrive over HTTP/2 go upstream as HTTP/1.1.
#include "sandbox/proxy/http_server.h"

#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "sandbox/proxy/http1_session.h"
#include "sandbox/proxy/http2_session.h"

namespace sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace beast = boost::beast;

namespace {
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFirstRead = 4096;
}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket,
                                            std::shared_ptr<const ProxyState> state) {
  // One read normally brings the whole first request (or the whole preface); it is handed to
  // the session in the buffer the session goes on reading into, which parses it before reading
  // again. The listener hands over connections whose first bytes have arrived, so the read is
  // tried at once and waits through the event loop only when it finds nothing.
  beast::flat_buffer received;
  std::string_view seen;
  do {
    const auto space = received.prepare(kFirstRead - seen.size());
    error_code ec;
    size_t n = socket.read_some(space, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, n) = co_await socket.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    }
    if (ec)
      co_return;
    received.commit(n);
    seen = std::string_view(static_cast<const char*>(received.data().data()), received.size());
  } while (seen.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(seen));
  if (seen.starts_with(kHttp2Preface))
    co_await run_http2_session(std::move(socket), std::string(seen), std::move(state));
  else
    co_await run_http1_session(std::move(socket), std::move(received), std::move(state));
}

}  // namespace sandbox::proxy
