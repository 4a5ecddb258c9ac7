/*
 * Reads the SOCKS5 greeting and request from the bytes received so far and builds the replies. The
 * parsers keep no state: each call starts again at the first byte, and a SocksNeed result tells
 * the caller how long the buffer must be before the next call. The address bytes kept in a
 * SocksRequest can be handed back to socks_reply, which puts the three head bytes in front of
 * them.
 */
#include "sandbox/proxy/socks5_messages.h"

#include <array>

#include "common/utf8.h"
#include "sandbox/policy/ip_address.h"

namespace sandbox::proxy {

namespace {

constexpr uint8_t kAtypIpv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIpv6 = 0x04;

SocksError protocol_error(std::string message) {
  return {SocksErrorKind::kProtocol, std::move(message)};
}

// Bytes from 0x80 up pass, as they belong to multi-byte characters once the UTF-8 check has
// succeeded.
bool has_control_character(std::span<const uint8_t> name) {
  for (uint8_t ch : name) {
    if (ch < 0x20 || ch == 0x7F)
      return true;
  }
  return false;
}

}  // namespace

std::string SocksError::text() const {
  // Indexed by the numeric value of SocksErrorKind, so the order here must follow that enum.
  static constexpr const char* kPrefixes[] = {
      "SOCKS IO error: ", "SOCKS protocol error: ", "SOCKS policy denied: "};
  return kPrefixes[static_cast<size_t>(kind)] + message;
}

std::variant<SocksNeed, SocksGreeting, SocksError> parse_socks_greeting(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < 2)
    return SocksNeed{2};
  if (bytes[0] != kSocksVersion)
    return protocol_error("unsupported SOCKS version: " + std::to_string(bytes[0]));
  const size_t method_count = bytes[1];
  if (method_count == 0)
    return protocol_error("no authentication methods");
  // The bytes 5, 2 alone ask for 4: two head bytes and two methods.
  if (bytes.size() < 2 + method_count)
    return SocksNeed{2 + method_count};
  for (uint8_t method : bytes.subspan(2, method_count)) {
    if (method == kNoAuthentication)
      return SocksGreeting{kNoAuthentication};
  }
  // Not an error here: the caller gets 0xFF as the method, which it can still send to the client.
  return SocksGreeting{kNoAcceptableMethod};
}

std::variant<SocksNeed, SocksRequest, SocksError> parse_socks_request(
    std::span<const uint8_t> bytes) {
  // The four head bytes settle the version and the address type, so a request with an unknown type
  // is refused before its address is asked for.
  if (bytes.size() < 4)
    return SocksNeed{4};
  if (bytes[0] != kSocksVersion)
    return protocol_error("unsupported SOCKS version in request: " + std::to_string(bytes[0]));

  const uint8_t atyp = bytes[3];
  size_t address_length = 0;
  size_t address_offset = 4;
  switch (atyp) {
    case kAtypIpv4:
      address_length = 4;
      break;
    case kAtypIpv6:
      address_length = 16;
      break;
    case kAtypDomain:
      // A domain name carries its length in a fifth byte, so the full size is known only after one
      // more step.
      if (bytes.size() < 5)
        return SocksNeed{5};
      address_length = bytes[4];
      address_offset = 5;
      break;
    default:
      return protocol_error("unsupported address type: " + std::to_string(atyp));
  }
  // The last 2 bytes are the port. An IPv4 request takes 4 + 4 + 2 = 10 bytes, an IPv6 one 22, and
  // a nine-letter name 5 + 9 + 2 = 16.
  const size_t total = address_offset + address_length + 2;
  if (bytes.size() < total)
    return SocksNeed{total};

  SocksRequest request;
  // Kept without a check, so that an unsupported command can be answered with the request's own
  // address.
  request.command_code = bytes[1];
  const std::span<const uint8_t> address = bytes.subspan(address_offset, address_length);
  if (atyp == kAtypIpv4) {
    std::array<uint8_t, 4> v4;
    std::copy(address.begin(), address.end(), v4.begin());
    request.host = policy::IpAddress::v4(v4).to_string();
  } else if (atyp == kAtypIpv6) {
    std::array<uint8_t, 16> v6;
    std::copy(address.begin(), address.end(), v6.begin());
    request.host = policy::IpAddress::v6(v6).to_string();
  } else {
    const std::string_view name(reinterpret_cast<const char*>(address.data()), address.size());
    if (!common::is_valid_utf8(name))
      return protocol_error("invalid domain encoding");
    if (has_control_character(address))
      return protocol_error("control character in domain name");
    request.host = std::string(name);
  }
  // Big-endian: 0x01 0xBB gives 256 + 187 = 443.
  request.port = static_cast<uint16_t>((bytes[total - 2] << 8) | bytes[total - 1]);
  // Starts at ATYP, offset 3, and so includes the length byte of a domain name.
  request.address_bytes.assign(bytes.begin() + 3, bytes.begin() + static_cast<ptrdiff_t>(total));
  return request;
}

std::vector<uint8_t> socks_reply(SocksReply reply, std::span<const uint8_t> address_bytes) {
  std::vector<uint8_t> out;
  out.reserve(3 + address_bytes.size());
  out.push_back(kSocksVersion);
  out.push_back(static_cast<uint8_t>(reply));
  out.push_back(0x00);
  out.insert(out.end(), address_bytes.begin(), address_bytes.end());
  return out;
}

std::vector<uint8_t> socks_failure_reply() {
  static constexpr uint8_t kZeroAddress[] = {kAtypIpv4, 0, 0, 0, 0, 0, 0};
  return socks_reply(SocksReply::kGeneralFailure, kZeroAddress);
}

std::vector<uint8_t> encode_socks_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::vector<uint8_t> out;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    out.push_back(kAtypIpv4);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(kAtypIpv6);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // High byte first: port 0x1234 is written as 0x12, 0x34.
  out.push_back(static_cast<uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<uint8_t>(endpoint.port() & 0xFF));
  return out;
}

}  // namespace sandbox::proxy
