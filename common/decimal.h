// Strict reading of unsigned decimal numbers from the command line and the environment.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace common {

// An optional '+', then one or more decimal digits, at most 2^64 - 1. Nothing else: no sign,
// space, radix prefix or saturation. The errors read "cannot parse integer from empty string",
// "invalid digit found in string" and "number too large to fit in target type".
Result<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace common
