/*
 * Derives the default limit from physical memory, with the arithmetic kept apart from the system
 * query.
 */
#include "dovra/tool/memory_limit.h"

#include <algorithm>

#include "dovra/postings/spillable_index.h"
#include "platform/system.h"

namespace dovra::tool {

uint64_t default_memory_limit_mb_for(uint64_t total_physical_bytes) {
  // The minimum is applied in bytes, before the final shift drops any part of a megabyte.
  const uint64_t quarter =
      std::max<uint64_t>(total_physical_bytes >> 2, postings::kMinMemoryLimitMb << 20);
  return quarter >> 20;
}

uint64_t default_memory_limit_mb() {
  return default_memory_limit_mb_for(platform::total_physical_memory());
}

const std::string& default_memory_limit_text() {
  static const std::string text = std::to_string(default_memory_limit_mb());
  return text;
}

}  // namespace dovra::tool
