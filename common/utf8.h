// UTF-8 checks and repair.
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

}  // namespace common
