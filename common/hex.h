// Hexadecimal text: lower-case digits of bytes (object ids, digests, escapes) and the value of a
// digit read in either case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// Two lower-case hexadecimal digits per byte, high nibble first.
inline std::string to_hex(std::span<const uint8_t> bytes) {
  std::string text(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return text;
}

// The value (0 to 15) of a hexadecimal digit in either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace common
