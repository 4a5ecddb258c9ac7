// The default memory limit of a build, in megabytes (units of 1048576 bytes): a quarter of the
// machine's physical memory. The command-line value is read by common::parse_decimal_u64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovra::tool {

// A quarter of `total_physical_bytes` in whole megabytes, never below the postings index's
// minimum (postings::kMinMemoryLimitMb).
uint64_t default_memory_limit_mb_for(uint64_t total_physical_bytes);
// The same for this machine, asking the system every time.
uint64_t default_memory_limit_mb();
// The decimal text of default_memory_limit_mb(), computed once per process: the query is slow
// on some systems.
const std::string& default_memory_limit_text();

}  // namespace dovra::tool
