/*
 * Tests the SOCKS5 parsers and encoders on byte vectors, without sockets. The drive helper feeds a
 * parser a growing prefix of the input, so each table row also exercises the steps in which the
 * parser asks for more. Fixed tables cover the accepted and refused messages, and a loop over
 * mutated messages checks the rules that must hold for arbitrary input.
 */
#include "sandbox/proxy/socks5_messages.h"

#include <gtest/gtest.h>

#include <random>

namespace sandbox::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives a parser the way the session does: read exactly what it asks for, from `input`.
// Returns the message, the error, or none when the input ended first.
template <typename Message, typename Parse>
std::variant<std::monostate, Message, SocksError> drive(Parse parse, const Bytes& input,
                                                        size_t* consumed = nullptr) {
  // Starts empty, so the first call has to cope with no bytes at all and ask for some.
  Bytes seen;
  for (;;) {
    auto step = parse(std::span<const uint8_t>(seen));
    if (auto* m = std::get_if<Message>(&step)) {
      if (consumed)
        *consumed = seen.size();
      return std::move(*m);
    }
    if (auto* e = std::get_if<SocksError>(&step))
      return std::move(*e);
    const size_t need = std::get<SocksNeed>(step).total;
    // Each step must ask for more than it has seen. This is what makes the loop come to an end, as
    // `need` then grows until it passes the input's size.
    EXPECT_GT(need, seen.size());
    if (need > input.size())
      return std::monostate{};
    // Copied from the start of the input and not appended, because the parsers expect the whole
    // message on each call.
    seen.assign(input.begin(), input.begin() + static_cast<ptrdiff_t>(need));
  }
}

// Covers 0x00 offered first, last or not at all. A greeting that offers only method 2 still parses
// and yields 0xFF.
TEST(SocksGreeting, ChoosesNoAuthenticationOrRefuses) {
  struct Case {
    Bytes input;
    // An int, so that -1 can mark an error beside the real methods 0 and 0xFF.
    int method;  // -1: error
    std::string error;
  };
  const Case cases[] = {
      {{5, 1, 0}, 0, ""},
      {{5, 2, 2, 0}, 0, ""},
      {{5, 2, 0, 2}, 0, ""},
      {{5, 1, 2}, 0xFF, ""},
      {{4, 1, 0}, -1, "SOCKS protocol error: unsupported SOCKS version: 4"},
      {{5, 0}, -1, "SOCKS protocol error: no authentication methods"},
  };
  for (const Case& c : cases) {
    auto result = drive<SocksGreeting>(parse_socks_greeting, c.input);
    if (c.method >= 0) {
      ASSERT_TRUE(std::holds_alternative<SocksGreeting>(result));
      EXPECT_EQ(std::get<SocksGreeting>(result).method, c.method);
    } else {
      ASSERT_TRUE(std::holds_alternative<SocksError>(result));
      EXPECT_EQ(std::get<SocksError>(result).text(), c.error);
    }
  }
}

// The row with 0xAA in the third byte shows that the reserved byte is not checked. A name of
// length 0 is accepted and gives an empty host, and "Ab." keeps its case and its final dot.
TEST(SocksRequest, ReadsEachAddressType) {
  struct Case {
    Bytes input;
    std::string host;
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {{5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xBB}, "127.0.0.1", 443, ""},
      {{5, 1, 0xAA, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}, "localhost", 80, ""},
      {{5, 1, 0, 3, 0, 0, 80}, "", 80, ""},
      {{5, 1, 0, 3, 3, 'A', 'b', '.', 0, 80}, "Ab.", 80, ""},
      {{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB},
       "2001:db8::1",
       443,
       ""},
      {{4, 1, 0, 1}, "", 0, "SOCKS protocol error: unsupported SOCKS version in request: 4"},
      {{5, 1, 0, 2, 1, 2, 3}, "", 0, "SOCKS protocol error: unsupported address type: 2"},
      {{5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}, "", 0, "SOCKS protocol error: invalid domain encoding"},
      {{5, 1, 0, 3, 5, 'a', 0, 'b', '.', 'c', 0, 80},
       "",
       0,
       "SOCKS protocol error: control character in domain name"},
      {{5, 1, 0, 3, 2, 'a', '\n', 0, 80},
       "",
       0,
       "SOCKS protocol error: control character in domain name"},
  };
  for (const Case& c : cases) {
    size_t consumed = 0;
    auto result = drive<SocksRequest>(parse_socks_request, c.input, &consumed);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<SocksRequest>(result)) << c.host;
      const auto& request = std::get<SocksRequest>(result);
      EXPECT_EQ(request.host, c.host);
      EXPECT_EQ(request.port, c.port);
      EXPECT_EQ(request.command_code, 1);
      // The parser must have asked for the message to its last byte, port included.
      EXPECT_EQ(consumed, c.input.size());
      // The first 3 bytes are version, command and the reserved byte, which are not part of the
      // address.
      EXPECT_EQ(request.address_bytes, Bytes(c.input.begin() + 3, c.input.end()));
    } else {
      ASSERT_TRUE(std::holds_alternative<SocksError>(result)) << c.error;
      EXPECT_EQ(std::get<SocksError>(result).text(), c.error);
    }
  }
}

TEST(SocksRequest, UnsupportedAddressTypeIsRefusedWithoutReadingFurther) {
  // The parser decides on the four head bytes alone.
  auto step = parse_socks_request(Bytes{5, 1, 0, 2});
  ASSERT_TRUE(std::holds_alternative<SocksError>(step));
}

// The domain address passed to socks_reply comes back unchanged behind the three head bytes 5, 7,
// 0.
TEST(SocksReply, EncodesRepliesAndAddresses) {
  EXPECT_EQ(socks_failure_reply(), (Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  const Bytes address{3, 1, 'a', 0, 80};
  EXPECT_EQ(socks_reply(SocksReply::kCommandNotSupported, address),
            (Bytes{5, 7, 0, 3, 1, 'a', 0, 80}));
  using boost::asio::ip::make_address;
  EXPECT_EQ(encode_socks_address({make_address("127.0.0.1"), 0x1234}),
            (Bytes{1, 127, 0, 0, 1, 0x12, 0x34}));
  Bytes v6 = encode_socks_address({make_address("::1"), 80});
  // The layout is ATYP at 0, the address at 1 to 16 and the port at 17 and 18. Index 16 is
  // therefore the final 1 of ::1, and index 18 the low byte of port 80.
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], 4);
  EXPECT_EQ(v6[16], 1);
  EXPECT_EQ(v6[18], 80);
}

// Mutations of valid messages never crash the parsers, never ask for fewer bytes than they have
// seen, and anything they accept round-trips its own address bytes.
TEST(SocksParsers, SurviveMutatedInput) {
  // Each seed is a greeting followed directly by a request, one per address type. The first splits
  // into the 4 bytes 5, 2, 0, 2 and a 10-byte IPv4 request.
  const Bytes seeds[] = {
      {5, 2, 0, 2, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80},
      {5, 1, 0, 5, 1, 0, 3, 4, 'a', '.', 'b', 'c', 1, 187},
      {5, 1, 0, 5, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22},
  };
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    Bytes input = seeds[iteration % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // `at` may equal the size. Inserting there appends and resizing changes nothing, but
      // overwriting and erasing need a byte to exist, hence their bounds checks.
      const size_t at = rng() % (input.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < input.size())
            input[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          input.insert(input.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        case 2:
          if (at < input.size())
            input.erase(input.begin() + static_cast<ptrdiff_t>(at));
          break;
        default:
          input.resize(at);
      }
    }
    size_t consumed = 0;
    auto greeting = drive<SocksGreeting>(parse_socks_greeting, input, &consumed);
    // A refused or cut-off greeting leaves no known place where the request would start.
    if (!std::holds_alternative<SocksGreeting>(greeting))
      continue;
    // The request begins right after the bytes the greeting used, which may be more or fewer than
    // in the seed once the method count has been changed.
    const Bytes rest(input.begin() + static_cast<ptrdiff_t>(consumed), input.end());
    size_t request_size = 0;
    auto request = drive<SocksRequest>(parse_socks_request, rest, &request_size);
    if (auto* r = std::get_if<SocksRequest>(&request)) {
      ASSERT_EQ(r->address_bytes,
                Bytes(rest.begin() + 3, rest.begin() + static_cast<ptrdiff_t>(request_size)));
      // Holds for all address types: IP addresses are written as printable text, and names with
      // control characters are refused.
      for (char ch : r->host)
        ASSERT_GE(static_cast<unsigned char>(ch), 0x20);
    }
  }
}

}  // namespace
}  // namespace sandbox::proxy
