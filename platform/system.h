// Machine and process facts (POSIX implementation in system.cc).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace platform {

uint32_t process_id();
// A 64-bit number from the system's cryptographically strong random source.
uint64_t random_u64();
// Number of logical processors, 0 when it cannot be had.
uint32_t logical_processor_count();
// Total physical memory in bytes, 0 when the query fails.
uint64_t total_physical_memory();
// Raises the soft limit of open files to the hard limit (best effort).
void raise_open_file_limit() noexcept;

// The full path of the running program's file.
common::Result<std::string> current_executable_path();
// The system's message for an error code, then " (os error {code})", as errors of the system are
// shown to users: "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace platform
