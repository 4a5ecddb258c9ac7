/*
 * Builds the value digit by digit in a uint64_t and returns failures as error values.
 */
#include "common/decimal.h"

namespace common {

Result<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty())
    return fail("cannot parse integer from empty string");
  if (text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return fail("invalid digit found in string");
  uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return fail("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(c - '0');
    // True exactly when value * 10 + digit would pass UINT64_MAX. The scan goes on, so a later bad
    // character still takes precedence.
    if (value > (UINT64_MAX - digit) / 10)
      too_large = true;
    value = value * 10 + digit;
  }
  if (too_large)
    return fail("number too large to fit in target type");
  return value;
}

}  // namespace common
