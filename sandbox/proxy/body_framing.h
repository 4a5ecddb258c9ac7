// A body that the proxy passes on piece by piece (a response to its client, a request body to
// the origin) goes out as it is or in chunked coding, whatever framing it arrived with: the
// proxy frames every message it sends anew.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>

namespace sandbox::proxy {

// The wire form of one piece read from a body: the piece itself, or in chunked coding its size
// line, the piece and CRLF; the empty piece that ends the body becomes the last chunk (and
// nothing when not chunked). The size line lives in the framer: keep it until the write of the
// returned buffers has completed.
class BodyPieceFramer {
 public:
  explicit BodyPieceFramer(bool chunked) : chunked_(chunked) {}

  std::span<const boost::asio::const_buffer> frame(const char* data, size_t n);

 private:
  bool chunked_;
  std::array<char, 24> size_line_;
  std::array<boost::asio::const_buffer, 3> pieces_;
};

}  // namespace sandbox::proxy
