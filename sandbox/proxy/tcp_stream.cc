#include "sandbox/proxy/tcp_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace sandbox::proxy {

namespace asio = boost::asio;

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::string prefetched)
    : socket_(std::move(socket)), prefetched_(std::move(prefetched)) {
  // Reads and writes are tried at once and waited for only when the socket cannot take them.
  // The accept loop and the connector have normally done this already (Asio remembers it).
  if (!socket_.non_blocking()) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
}

size_t TcpStream::take_prefetched(std::span<char> buffer) {
  const size_t n = std::min(buffer.size(), prefetched_.size() - prefetched_offset_);
  std::memcpy(buffer.data(), prefetched_.data() + prefetched_offset_, n);
  prefetched_offset_ += n;
  if (prefetched_offset_ == prefetched_.size()) {
    prefetched_.clear();
    prefetched_.shrink_to_fit();
    prefetched_offset_ = 0;
  }
  return n;
}

size_t TcpStream::read_available(std::span<char> buffer, error_code& ec) {
  ec = {};
  if (prefetched_offset_ < prefetched_.size())
    return take_prefetched(buffer);
  const size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  if (ec == asio::error::eof) {
    ec = {};
    read_ended_ = true;
    return 0;
  }
  return n;
}

asio::awaitable<std::pair<error_code, size_t>> TcpStream::read_some(std::span<char> buffer) {
  if (prefetched_offset_ < prefetched_.size())
    co_return std::pair{error_code{}, take_prefetched(buffer)};
  // With epoll, Asio 1.81 tries the read at once (it skips that only after a read found the end
  // of the stream, not after a short one, so a direction whose peer has not answered yet pays
  // one read that says "nothing yet") and then waits for the next readiness event without
  // registering anything again. With io_uring the same try is followed by a poll request.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    read_ended_ = true;
    co_return std::pair{error_code{}, size_t{0}};
  }
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> TcpStream::write_all(std::span<const char> data) {
  error_code ec;
  // The common case: the socket takes everything at once, without a trip through the scheduler.
  const size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
  if (ec && ec != asio::error::would_block)
    co_return ec;
  data = data.subspan(ec ? 0 : n);
  if (data.empty())
    co_return error_code{};
  auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

asio::awaitable<error_code> TcpStream::shutdown_send() {
  error_code ec;
  if (read_ended_) {
    // Both directions are over: closing sends the same end of stream (nothing unread is left
    // to turn it into a reset) and spares the separate shutdown.
    socket_.close(ec);
    co_return error_code{};
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec == asio::error::not_connected)
    ec = {};
  co_return ec;
}

void TcpStream::abort() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace sandbox::proxy
