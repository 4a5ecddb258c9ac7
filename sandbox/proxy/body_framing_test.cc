/*
 * Checks the framer by joining the buffers it returns into one string and comparing that with the
 * expected bytes, for short pieces, the empty end piece and one of 256 KiB.
 */
#include "sandbox/proxy/body_framing.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sandbox::proxy {
namespace {

std::string wire_form(BodyPieceFramer& framer, std::string_view piece) {
  // The bytes are copied out here because the next frame() call on the same framer overwrites its
  // size line and buffer list.
  std::string out;
  for (const auto& buffer : framer.frame(piece.data(), piece.size()))
    out.append(static_cast<const char*>(buffer.data()), buffer.size());
  return out;
}

TEST(BodyPieceFramerTest, FramesEachPieceAndTheEnd) {
  struct Case {
    bool chunked;
    std::string_view piece;
    std::string_view wire;
  };
  const Case cases[] = {
      {true, "hello", "5\r\nhello\r\n"},
      {true, std::string_view("0123456789abcdef0123456789", 26),
       "1a\r\n0123456789abcdef0123456789\r\n"},
      {true, "", "0\r\n\r\n"},
      {false, "hello", "hello"},
      {false, "", ""},
  };
  for (const Case& c : cases) {
    BodyPieceFramer framer(c.chunked);
    EXPECT_EQ(wire_form(framer, c.piece), c.wire) << c.chunked << " " << c.piece;
  }
}

TEST(BodyPieceFramerTest, LargePieceHasItsSizeInHex) {
  const std::string piece(256 * 1024, 'x');
  BodyPieceFramer framer(true);
  const std::string wire = wire_form(framer, piece);
  // 256 * 1024 is 262144, or 0x40000: five digits and CRLF make 7 bytes.
  EXPECT_EQ(wire.substr(0, 7), "40000\r\n");
  EXPECT_EQ(wire.size(), 7 + piece.size() + 2);
}

}  // namespace
}  // namespace sandbox::proxy
