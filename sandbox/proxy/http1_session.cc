#include "sandbox/proxy/http1_session.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "sandbox/proxy/body_framing.h"
#include "sandbox/proxy/http1_messages.h"
#include "sandbox/proxy/io_error.h"
#include "sandbox/proxy/proxy_handler.h"
#include "sandbox/proxy/tcp_stream.h"
#include "sandbox/proxy/tunnel.h"

namespace sandbox::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr size_t kMaxRequestHeader = 64 * 1024;
constexpr size_t kResponseBufferSize = 64 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;

// The body of the request being handled, read from the connection as the handler asks.
class Http1Body final : public BodySource {
 public:
  Http1Body(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  asio::awaitable<std::pair<error_code, size_t>> read_some(std::span<char> out) override {
    for (;;) {
      if (parser_.is_done())
        co_return std::pair{error_code{}, size_t{0}};
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      auto [ec, ignored] = co_await http::async_read_some(socket_, buffer_, parser_,
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer)
        ec = {};
      const size_t n = out.size() - parser_.get().body().size;
      if (ec)
        co_return std::pair{ec, n};
      if (n > 0)
        co_return std::pair{error_code{}, n};
    }
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
};

class Http1Interim final : public InterimSink {
 public:
  explicit Http1Interim(tcp::socket& socket) : socket_(socket) {}
  asio::awaitable<void> send_interim(unsigned status, const HeaderFields& fields) override {
    const std::string head = interim_head(status, fields);
    co_await asio::async_write(socket_, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  }

 private:
  tcp::socket& socket_;
};

asio::awaitable<error_code> write_all(tcp::socket& socket,
                                      std::span<const asio::const_buffer> pieces) {
  auto [ec, n] = co_await asio::async_write(socket, pieces, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Writes the response's body as the plan frames it; false when the connection cannot go on.
asio::awaitable<bool> write_body(tcp::socket& socket, ProxyResponse& response,
                                 ResponseFraming framing) {
  if (!response.body) {
    if (framing == ResponseFraming::kNone || response.text.empty())
      co_return true;
    const asio::const_buffer piece = asio::buffer(response.text);
    co_return !(co_await write_all(socket, std::span(&piece, 1)));
  }
  if (framing == ResponseFraming::kNone)
    co_return true;
  auto buffer = std::make_unique_for_overwrite<char[]>(kResponseBufferSize);
  BodyPieceFramer framer(framing == ResponseFraming::kChunked);
  for (;;) {
    auto [ec, n] = co_await response.body->read_some({buffer.get(), kResponseBufferSize});
    if (ec)
      co_return false;  // the origin broke off: the client must see a cut response
    const auto pieces = framer.frame(buffer.get(), n);
    if (!pieces.empty() && co_await write_all(socket, pieces))
      co_return false;
    if (n == 0)
      co_return true;
  }
}

// Closes after the proxy's last answer without losing it: the sending side ends first, and what
// the client still sends (a refused request's body) is read and dropped for a moment, since a
// close with unread data would reset the connection and could destroy the answer in flight.
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> sink;
    for (size_t total = 0; total < 4 * 1024 * 1024;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      total += n;
    }
  };
  asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(1));
  co_await (drain() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> answer_and_close(tcp::socket& socket, unsigned status,
                                       std::string_view text) {
  ProxyResponse response = text_response(status, std::string(text));
  const ResponseHeadPlan plan = plan_response(response, false, false, false);
  const std::string head = response_head(response, plan, false);
  const std::array<asio::const_buffer, 2> pieces = {asio::buffer(head),
                                                    asio::buffer(response.text)};
  co_await write_all(socket, pieces);
  co_await close_gracefully(socket);
}

// Parses what the buffer already holds of the next request head, as a read of the head would
// first do. The first read of a connection normally brings the whole head, which then needs no
// asynchronous read at all.
error_code parse_buffered_head(beast::flat_buffer& buffer, RequestParser& parser) {
  error_code ec;
  if (buffer.size() == 0)
    return ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more)
    ec = {};
  return ec;
}

}  // namespace

asio::awaitable<void> run_http1_session(tcp::socket socket, beast::flat_buffer buffer,
                                        std::shared_ptr<const ProxyState> state) {
  // TCP_NODELAY comes from the listener.

  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(boost::none);
    error_code ec = parse_buffered_head(buffer, parser);
    if (!ec && !parser.is_header_done()) {
      auto [read_error, n] = co_await http::async_read_header(socket, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
      ec = read_error;
    }
    if (ec) {
      // A connection that ends (or breaks) between or inside requests is simply closed; a head
      // that cannot be read is answered before closing.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec.category() == asio::error::get_system_category() || ec == asio::error::eof)
        co_return;
      if (ec == http::error::header_limit)
        co_await answer_and_close(socket, 431, "");
      else
        co_await answer_and_close(socket, 400, "");
      co_return;
    }
    const RequestHead& head = parser.get().base();
    if (auto fault = check_request_framing(head)) {
      co_await answer_and_close(socket, fault->status, fault->text);
      co_return;
    }

    std::optional<uint64_t> content_length;
    if (auto length = parser.content_length())
      content_length = *length;
    ProxyRequest request = make_request_view(head, parser.chunked(), content_length);
    const bool http10 = request.version == HttpVersion::kHttp10;
    const bool is_connect = request.method == "CONNECT";
    const bool is_head = request.method == "HEAD";
    bool keep_alive = parser.get().keep_alive();
    Http1Body body(socket, buffer, parser);
    Http1Interim interim(socket);
    if (request.has_body && !is_connect)
      request.body = &body;
    if (!http10)
      request.interim = &interim;

    ProxyResponse response = co_await handle_proxy_request(request, *state);

    if (response.tunnel) {
      // The connection now belongs to the tunnel, with whatever the client sent after the head.
      const std::string head_text = response_head(response, {ResponseFraming::kNone, true}, false);
      TcpStream client(std::move(socket));
      const error_code wec = co_await client.write_all(head_text);
      if (wec) {
        report_tunnel_error(state->session_id, make_error_code(ProxyIoError::kUpgradeNotCompleted));
        co_return;
      }
      client.prefetched(std::string(static_cast<const char*>(buffer.data().data()), buffer.size()));
      // An idle tunnel keeps no read buffer of the session.
      buffer.clear();
      buffer.shrink_to_fit();
      co_await run_connect_tunnel(client, *response.tunnel, state->session_id);
      co_return;
    }

    // A refused CONNECT may have tunnel bytes behind it, which must not be read as a request.
    if (is_connect)
      keep_alive = false;
    const ResponseHeadPlan plan = plan_response(response, http10, keep_alive, is_head);
    const std::string head_text = response_head(response, plan, http10);
    const asio::const_buffer head_piece = asio::buffer(head_text);
    bool ok = !(co_await write_all(socket, std::span(&head_piece, 1)));
    if (ok)
      ok = co_await write_body(socket, response, plan.framing);
    if (response.body)
      co_await response.body->finish();
    // Body bytes left unread would be taken for the next request.
    if (!ok)
      co_return;
    if (!plan.keep_alive || !parser.is_done()) {
      co_await close_gracefully(socket);
      co_return;
    }
  }
}

}  // namespace sandbox::proxy
