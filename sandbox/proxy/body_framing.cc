/*
 * Describes each piece as buffers over the caller's bytes, constant text and the framer's own size
 * line, so the body's bytes are not copied.
 */
#include "sandbox/proxy/body_framing.h"

#include <cstdio>

namespace sandbox::proxy {

std::span<const boost::asio::const_buffer> BodyPieceFramer::frame(const char* data, size_t n) {
  size_t count = 0;
  if (!chunked_) {
    if (n > 0)
      pieces_[count++] = boost::asio::buffer(data, n);
  } else if (n == 0) {
    // The 5 leaves out the literal's closing NUL.
    pieces_[count++] = boost::asio::buffer("0\r\n\r\n", 5);
  } else {
    // For n = 26 this writes "1a" and CRLF, so len is 4.
    const int len = std::snprintf(size_line_.data(), size_line_.size(), "%zx\r\n", n);
    pieces_[count++] = boost::asio::buffer(size_line_.data(), static_cast<size_t>(len));
    pieces_[count++] = boost::asio::buffer(data, n);
    pieces_[count++] = boost::asio::buffer("\r\n", 2);
  }
  return std::span(pieces_.data(), count);
}

}  // namespace sandbox::proxy
