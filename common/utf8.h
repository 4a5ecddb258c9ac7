// UTF-8 checks, repair and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length in bytes (1 to 4) of the well-formed sequence that `text` starts with; 0 when `text` is
// empty or starts with an ill-formed sequence.
size_t utf8_sequence_length(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one replacement per maximal
// ill-formed subpart, as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view text);

// Appends the UTF-8 encoding (one to four bytes) of `code_point`, which must be at most U+10FFFF;
// surrogate code points are encoded as they are, not refused.
inline void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace common
