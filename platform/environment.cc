/*
 * Copies environment values and entries into strings the caller owns, so later changes to the
 * environment don't affect them; a variable set to nothing still yields a value.
 */
#include "platform/environment.h"

#include <cstdlib>

extern char** environ;

namespace platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

}  // namespace platform
