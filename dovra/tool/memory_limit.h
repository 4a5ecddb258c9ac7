// The memory limit of a build, in megabytes (units of 1048576 bytes): its default, a quarter of
// the machine's physical memory, and the strict reading of the command-line value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovra::tool {

// The smallest limit a build uses; a smaller one is raised to it.
inline constexpr uint64_t kMinMemoryLimitMb = 64;

// A quarter of `total_physical_bytes` in whole megabytes, never below kMinMemoryLimitMb.
uint64_t default_memory_limit_mb_for(uint64_t total_physical_bytes);
// The same for this machine, asking the system every time.
uint64_t default_memory_limit_mb();
// The decimal text of default_memory_limit_mb(), computed once per process: the query is slow
// on some systems.
const std::string& default_memory_limit_text();

// An optional '+', then one or more decimal digits, at most 2^64 - 1. Nothing else: no sign,
// space, radix prefix or saturation.
common::Result<uint64_t> parse_memory_limit(std::string_view text);

}  // namespace dovra::tool
