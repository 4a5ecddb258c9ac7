#include "dovra/tool/memory_limit.h"

#include <algorithm>

#include "platform/system.h"

namespace dovra::tool {

uint64_t default_memory_limit_mb_for(uint64_t total_physical_bytes) {
  const uint64_t quarter = std::max<uint64_t>(total_physical_bytes >> 2, kMinMemoryLimitMb << 20);
  return quarter >> 20;
}

uint64_t default_memory_limit_mb() {
  return default_memory_limit_mb_for(platform::total_physical_memory());
}

const std::string& default_memory_limit_text() {
  static const std::string text = std::to_string(default_memory_limit_mb());
  return text;
}

common::Result<uint64_t> parse_memory_limit(std::string_view text) {
  if (text.empty())
    return common::fail("cannot parse integer from empty string");
  if (text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return common::fail("invalid digit found in string");
  uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return common::fail("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10)
      too_large = true;
    value = value * 10 + digit;
  }
  if (too_large)
    return common::fail("number too large to fit in target type");
  return value;
}

}  // namespace dovra::tool
