// Lower-case hexadecimal text of bytes: object ids, digests, escapes.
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

}  // namespace common
