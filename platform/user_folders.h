// Folders of the current user.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The user's profile (home) folder: $HOME when it is set and not empty, else the home folder of
// the user database's entry for the process's user; none when neither gives one.
std::optional<std::string> profile_folder();

}  // namespace platform
