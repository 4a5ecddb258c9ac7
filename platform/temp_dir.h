// Uniquely named directories for one run's scratch files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Creates a new directory `base`/`prefix` + `random_chars` characters drawn uniformly from
// A-Z, a-z and 0-9, without creating parents. A name that exists already is retried with a new
// one, up to `max_attempts` names; then it fails with "too many temporary files exist at path "
// and the quoted base. Any other failure is the system's message, " at path " and the quoted
// path of the directory that could not be made. Returns the new directory's path.
common::Result<std::string> create_temp_directory(const std::string& base, std::string_view prefix,
                                                  size_t random_chars, uint32_t max_attempts);

// The same with the random part of each attempt's name given by `next_suffix`.
common::Result<std::string> create_temp_directory(const std::string& base, std::string_view prefix,
                                                  uint32_t max_attempts,
                                                  const std::function<std::string()>& next_suffix);

}  // namespace platform
