// The SOCKS5 messages of RFC 1928 that the front end reads and writes: the greeting, the
// request and the reply. Only the method "no authentication" (0x00) and the command CONNECT
// are served; the address types are IPv4 (0x01), domain name (0x03) and IPv6 (0x04).
//
// Reading: each parse function looks at the bytes read so far and says either how many bytes
// the message needs in all (read exactly that many more; nothing past the message is read),
// or what the message says, or why it is refused.
//
// Reply layout: 0x05, REP, 0x00, then an address: the request's own address bytes (ATYP,
// address, port), or the proxy's end of the target connection as 0x01 + 4 bytes + port or
// 0x04 + 16 bytes + port (ports big-endian).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace sandbox::proxy {

enum class SocksErrorKind : uint8_t { kIo = 0, kProtocol = 1, kPolicyDenied = 2 };

struct SocksError {
  SocksErrorKind kind;
  std::string message;
  // "SOCKS IO error: ", "SOCKS protocol error: " or "SOCKS policy denied: " and the message.
  std::string text() const;
};

struct SocksNeed {
  size_t total;  // bytes the message takes in all, at least those seen so far plus one
};

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kNoAuthentication = 0x00;
inline constexpr uint8_t kNoAcceptableMethod = 0xFF;

// The greeting VER, NMETHODS, METHODS: the method chosen (0x00 when offered, else 0xFF).
struct SocksGreeting {
  uint8_t method;
};
std::variant<SocksNeed, SocksGreeting, SocksError> parse_socks_greeting(
    std::span<const uint8_t> bytes);

struct SocksRequest {
  uint8_t command_code = 0;
  std::string host;  // dotted IPv4, the domain name as received, or the RFC 5952 IPv6 text
  uint16_t port = 0;
  std::vector<uint8_t> address_bytes;  // ATYP, address and port exactly as received
};
// A domain name must be valid UTF-8 without control characters: the system resolver would cut
// a name at a NUL and look up another one.
std::variant<SocksNeed, SocksRequest, SocksError> parse_socks_request(
    std::span<const uint8_t> bytes);

enum class SocksReply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
};

std::vector<uint8_t> socks_reply(SocksReply reply, std::span<const uint8_t> address_bytes);
// The REP 1 reply of a request that could not be read: address 0.0.0.0, port 0.
std::vector<uint8_t> socks_failure_reply();
// ATYP, address and port of an endpoint (7 bytes for IPv4, 19 for IPv6).
std::vector<uint8_t> encode_socks_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace sandbox::proxy
