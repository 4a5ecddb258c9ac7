/*
 * Sends one request to the origin on a connection of its own and turns the answer into a
 * ProxyResponse. exchange_with_origin connects, writes the head, starts a pump that feeds the
 * client's body, and meanwhile reads response heads until a final one arrives. Socket, parser and
 * read buffer sit in an Exchange shared by the pump and the OriginBody that goes out with the
 * response. The pump borrows the request's body by reference, so that body must stay alive until
 * finish() has ended or exchange_with_origin has returned a failure.
 */
#include "sandbox/proxy/upstream_client.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/ascii.h"
#include "sandbox/proxy/async_event.h"
#include "sandbox/proxy/body_framing.h"

namespace sandbox::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr size_t kMaxResponseHeader = 64 * 1024;
constexpr size_t kPumpBufferSize = 16 * 1024;

// One upstream connection and what reads and writes it: the response parser, and the task that
// streams the client's request body to the origin while the response is read.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // pump_done_ takes its executor from socket_, so socket_ must stay declared before it.
  explicit Exchange(tcp::socket socket)
      : socket_(std::move(socket)), pump_done_(socket_.get_executor()) {}

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }
  http::response_parser<http::buffer_body>& parser() { return *parser_; }
  // A Beast parser handles one message, so each response head needs a new one; buffer_ stays, as
  // it may already hold the start of the next message. The body limit is lifted because the body
  // is streamed, not stored. An answer to HEAD may announce a length without a body, and
  // skip(true) keeps the parser from waiting for it.
  void new_parser(bool head_request) {
    parser_.emplace();
    parser_->header_limit(kMaxResponseHeader);
    parser_->body_limit(boost::none);
    if (head_request)
      parser_->skip(true);
  }

  void start_pump(BodySource& body, UpstreamFraming framing) {
    // Set before the task is spawned, so that stop_pump() waits even for a pump that has not run
    // yet.
    pump_running_ = true;
    asio::co_spawn(socket_.get_executor(), pump(shared_from_this(), body, framing),
                   asio::bind_cancellation_slot(pump_cancel_.slot(), asio::detached));
  }

  // Stops feeding the request body and waits until the pump has let go of it.
  asio::awaitable<void> stop_pump() {
    if (!pump_running_)
      co_return;
    pump_cancel_.emit(asio::cancellation_type::terminal);
    while (pump_running_)
      (void)co_await pump_done_.wait();
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  static asio::awaitable<void> pump(std::shared_ptr<Exchange> self, BodySource& body,
                                    UpstreamFraming framing) {
    // Cancellation ends the waits with an error; it must not throw past the flag below.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto buffer = std::make_unique_for_overwrite<char[]>(kPumpBufferSize);
    BodyPieceFramer framer(framing == UpstreamFraming::kChunked);
    for (;;) {
      auto [ec, n] = co_await body.read_some({buffer.get(), kPumpBufferSize});
      if (ec) {
        // The client's body broke off: the origin must not take a shortened request as whole.
        self->close();
        break;
      }
      // The end of the body (n is 0) goes through the framer too, before the loop ends, so that
      // any closing piece it returns is still sent.
      const auto pieces = framer.frame(buffer.get(), n);
      if (!pieces.empty()) {
        auto [wec, written] =
            co_await asio::async_write(self->socket_, pieces, asio::as_tuple(asio::use_awaitable));
        if (wec)
          break;  // the origin stopped reading; its response tells the rest
      }
      if (n == 0)
        break;
    }
    // Every break out of the loop comes here; the flag must fall before the notice, since
    // stop_pump() tests it again on waking.
    self->pump_running_ = false;
    self->pump_done_.notify();
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  asio::cancellation_signal pump_cancel_;
  bool pump_running_ = false;
  AsyncEvent pump_done_;
};

class OriginBody final : public ResponseBody {
 public:
  explicit OriginBody(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~OriginBody() override { exchange_->close(); }

  // Returns zero bytes without an error only at the end of the body, so a read that yields no body
  // bytes, such as one that took in just a chunk header, is repeated.
  asio::awaitable<std::pair<error_code, size_t>> read_some(std::span<char> out) override {
    auto& parser = exchange_->parser();
    for (;;) {
      if (parser.is_done())
        co_return std::pair{error_code{}, size_t{0}};
      parser.get().body().data = out.data();
      parser.get().body().size = out.size();
      auto [ec, ignored] = co_await http::async_read_some(
          exchange_->socket(), exchange_->buffer(), parser, asio::as_tuple(asio::use_awaitable));
      // need_buffer means that out is full, not that the read failed.
      if (ec == http::error::need_buffer)
        ec = {};
      // The parser lowers size to the room left: with 4096 offered and 1000 left, n is 3096.
      const size_t n = out.size() - parser.get().body().size;
      if (ec)
        co_return std::pair{ec, n};
      if (n > 0)
        co_return std::pair{error_code{}, n};
    }
  }

  // The pump goes first: once this ends, it no longer touches the request's body.
  asio::awaitable<void> finish() override {
    co_await exchange_->stop_pump();
    exchange_->close();
  }

 private:
  std::shared_ptr<Exchange> exchange_;
};

// Lower-case names are what end_to_end_fields() compares with; repeated fields such as Set-Cookie
// stay separate and in order.
HeaderFields response_fields(const http::response_parser<http::buffer_body>& parser) {
  HeaderFields fields;
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& ch : name)
      ch = common::ascii_lower(ch);
    fields.push_back({std::move(name), std::string(field.value())});
  }
  return fields;
}

std::string response_failure(const error_code& ec) {
  // Beast reports end_of_stream for a close before the first byte of a message and partial_message
  // for one in its middle. What is neither a close nor a system error is left to the last line,
  // such as a head the parser rejects.
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message)
    return "connection closed before message completed";
  if (ec.category() == asio::error::get_system_category())
    return "error reading response: " + io_error_text(ec);
  return "invalid HTTP response: " + ec.message();
}

}  // namespace

asio::awaitable<std::expected<ProxyResponse, std::string>> exchange_with_origin(
    ProxyRequest& request, const UpstreamRequest& upstream,
    std::span<const policy::IpAddress> addresses, uint16_t port, const OwnListeners& own) {
  auto [connect_error, socket] = co_await connect_to_addresses(addresses, port, own);
  if (connect_error)
    co_return std::unexpected("error trying to connect: " + io_error_text(connect_error));
  auto exchange = std::make_shared<Exchange>(std::move(socket));

  auto [write_error, written] = co_await asio::async_write(
      exchange->socket(), asio::buffer(upstream.head), asio::as_tuple(asio::use_awaitable));
  if (write_error)
    co_return std::unexpected("error writing request: " + io_error_text(write_error));
  // The body runs alongside the reading below, since an origin may answer 100 or refuse before it
  // has taken the whole body.
  if (upstream.framing != UpstreamFraming::kNoBody && request.body != nullptr)
    exchange->start_pump(*request.body, upstream.framing);

  std::string failure;
  for (;;) {
    exchange->new_parser(upstream.head_request);
    auto& parser = exchange->parser();
    auto [ec, n] = co_await http::async_read_header(exchange->socket(), exchange->buffer(), parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failure = response_failure(ec);
      break;
    }
    const unsigned status = parser.get().result_int();
    // Tested before the 1xx range, which would take it for an interim answer and wait for another
    // head, though 101 ends HTTP on the connection.
    if (status == 101) {
      failure = "unexpected 101 Switching Protocols response";
      break;
    }
    if (status >= 100 && status < 200) {
      // An interim answer (100 Continue, 103 Early Hints): pass it on, then read the next head.
      if (request.interim != nullptr) {
        const HeaderFields fields = end_to_end_fields(response_fields(parser), false);
        co_await request.interim->send_interim(status, fields);
      }
      continue;
    }

    ProxyResponse response;
    response.status = status;
    response.reason = std::string(parser.get().reason());
    response.headers = end_to_end_fields(response_fields(parser), /*is_request=*/false);
    response.bodiless = upstream.head_request || status == 204 || status == 304;
    // end_to_end_fields() dropped Content-Length, so the length travels here, also for a HEAD
    // answer that has no body.
    if (auto length = parser.content_length())
      response.body_length = *length;
    if (!response.bodiless && parser.is_done())
      response.body_length = 0;
    response.body = std::make_unique<OriginBody>(exchange);
    co_return response;
  }
  co_await exchange->stop_pump();
  exchange->close();
  co_return std::unexpected(std::move(failure));
}

}  // namespace sandbox::proxy
