// ByteStream over a connected TCP socket. Bytes that arrived before the hand-over (read past a
// CONNECT request's head) are served first.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/byte_stream.h"

namespace sandbox::proxy {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket, std::string prefetched = {});

  size_t read_available(std::span<char> buffer, error_code& ec) override;
  boost::asio::awaitable<error_code> wait_readable() override;
  boost::asio::awaitable<error_code> write_all(std::span<const char> data) override;
  boost::asio::awaitable<error_code> shutdown_send() override;
  void abort() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string prefetched_;
  size_t prefetched_offset_ = 0;
};

}  // namespace sandbox::proxy
