// ByteStream over a connected TCP socket. Bytes that arrived before the hand-over (read past a
// CONNECT request's head) are served first.
//
// The socket is expected with TCP_NODELAY already set: accepted sockets inherit it from their
// listener, and connect_to_addresses sets it before connecting (one system call less per socket
// than setting it again here).
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/byte_stream.h"

namespace sandbox::proxy {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket, std::string prefetched = {});

  size_t read_available(std::span<char> buffer, error_code& ec) override;
  boost::asio::awaitable<std::pair<error_code, size_t>> read_some(std::span<char> buffer) override;
  boost::asio::awaitable<error_code> write_all(std::span<const char> data) override;
  boost::asio::awaitable<error_code> shutdown_send() override;
  void abort() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Bytes to serve before anything read from the socket.
  void prefetched(std::string bytes) {
    prefetched_ = std::move(bytes);
    prefetched_offset_ = 0;
  }

 private:
  size_t take_prefetched(std::span<char> buffer);

  boost::asio::ip::tcp::socket socket_;
  std::string prefetched_;
  size_t prefetched_offset_ = 0;
  bool read_ended_ = false;  // the peer's end of the stream has been read
};

}  // namespace sandbox::proxy
