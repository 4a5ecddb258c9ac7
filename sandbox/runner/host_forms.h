// Where the command's environment and launch differ between Windows, whose forms the steps of a
// run are written for, and the POSIX system the runner is built on here. Each difference is one
// field; the steps take a HostForms, so that both forms stay tested while only kHostForms runs.
#pragma once

#include <array>
#include <string_view>

namespace sandbox::runner {

struct HostForms {
  // Separator of PATH (and PATHEXT) lists.
  char path_list_separator;
  // Whether the first PATH piece is compared with the stub folder without regard to ASCII case
  // (Windows paths ignore case; POSIX paths do not).
  bool path_ignores_case;
  // Whether values naming the Unix null device become "NUL".
  bool rewrites_null_device;
  // Whether PATHEXT is rewritten so that batch files come first (only Windows has PATHEXT).
  bool has_script_extensions;
  // The stub programs that refuse a network tool: their file name suffixes, their content and
  // whether they must be marked executable.
  std::array<std::string_view, 2> stub_suffixes;
  size_t stub_suffix_count;
  std::string_view stub_content;
  bool stubs_executable;
};

inline constexpr HostForms kWindowsForms{
    .path_list_separator = ';',
    .path_ignores_case = true,
    .rewrites_null_device = true,
    .has_script_extensions = true,
    .stub_suffixes = {".bat", ".cmd"},
    .stub_suffix_count = 2,
    .stub_content = "@echo off\r\nexit /b 1\r\n",
    .stubs_executable = false,
};
// A stub is a shell script named after the tool itself.
inline constexpr HostForms kPosixForms{
    .path_list_separator = ':',
    .path_ignores_case = false,
    .rewrites_null_device = false,
    .has_script_extensions = false,
    .stub_suffixes = {"", ""},
    .stub_suffix_count = 1,
    .stub_content = "#!/bin/sh\nexit 1\n",
    .stubs_executable = true,
};

#ifdef _WIN32
inline constexpr const HostForms& kHostForms = kWindowsForms;
#else
inline constexpr const HostForms& kHostForms = kPosixForms;
#endif

}  // namespace sandbox::runner
