// The command's arguments as one Windows command line: each argument quoted so that the
// standard Windows argument parsing gives back exactly that argument, joined by single blanks.
// A POSIX launch passes the argument list as it is; the quoted line still names the command in
// the diagnostics of a failed start.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sandbox::runner {

// An argument that is empty or holds a double quote or a Unicode white-space character goes
// between double quotes; inside, a run of n backslashes before a double quote becomes 2n + 1
// backslashes and the quote, a run before the closing quote 2n backslashes, other runs stay.
// Any other argument is copied unchanged, backslashes and all.
std::string quote_windows_argument(std::string_view argument);

// The quoted arguments joined by single blanks (no terminator).
std::string windows_command_line(std::span<const std::string> arguments);

}  // namespace sandbox::runner
