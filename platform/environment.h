// The process environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The value of the environment variable `name`, none when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Every entry of the process environment as the system holds it ("NAME=value"; the bytes need
// not be UTF-8), in the system's order.
std::vector<std::string> environment_entries();

}  // namespace platform
