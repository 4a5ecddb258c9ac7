// A byte stream as the tunnel sees it: read what has arrived, wait for more, write, end the
// sending side. A TCP socket and an HTTP/2 CONNECT stream implement it, so one relay serves
// HTTP/1.1 CONNECT, HTTP/2 CONNECT and SOCKS5.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sandbox/proxy/io_error.h"

namespace sandbox::proxy {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads what has already arrived, without waiting: the number of bytes read (0 at the end of
  // the stream), or the error boost::asio::error::would_block when nothing is there yet.
  virtual size_t read_available(std::span<char> buffer, error_code& ec) = 0;
  // Waits until something has arrived, then reads it: the number of bytes read (0 at the end of
  // the stream), or an error.
  virtual boost::asio::awaitable<std::pair<error_code, size_t>> read_some(
      std::span<char> buffer) = 0;
  // Writes all of `data`; returns once the stream has taken it.
  virtual boost::asio::awaitable<error_code> write_all(std::span<const char> data) = 0;
  // Ends the sending side once everything written has gone out (a TCP half close; the end of
  // an HTTP/2 stream). A peer that is no longer connected counts as shut down.
  virtual boost::asio::awaitable<error_code> shutdown_send() = 0;
  // Ends every pending and future operation with an error (used when the other direction of a
  // relay failed).
  virtual void abort() = 0;
};

}  // namespace sandbox::proxy
