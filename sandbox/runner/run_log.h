// The run log: a plain-text file in the state folder ".zember-sandbox" of the user's profile
// folder, appended to by every normal run and never truncated or rotated here. The folder is the
// owner's only and the log readable by its owner only: it holds command lines.
//
// Lines, UTF-8, each ended by one line feed, with no time stamp and no run identifier:
//   START: {command}
//   SUCCESS: {command}
//   FAILURE: {command} (exit code {code})     code as a signed decimal
//   DEBUG: {note}                              only while SBX_DEBUG is set
// {command} is the arguments joined by single blanks, unquoted, cut to at most 200 bytes.
// Several runners may append at the same time: each line is one append, and no lock is taken.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sandbox::runner {

inline constexpr std::string_view kStateFolderName = ".zember-sandbox";
inline constexpr std::string_view kRunLogName = "run.log";
inline constexpr size_t kClippedCommandBytes = 200;

// The arguments joined by single blanks, cut to its first 200 bytes, or fewer where the cut
// would split a character.
std::string clip_command_text(std::span<const std::string> command);

// Appends `line` and a line feed to the run log when `state_folder` is a folder (links
// followed); every failure is ignored.
void append_run_log(const std::string& state_folder, std::string_view line);

// While SBX_DEBUG is set (any value, empty included; looked up at every call): "DEBUG: {message}"
// to the run log, and the message on standard error.
void debug_note(std::string_view message, const std::string& state_folder);

}  // namespace sandbox::runner
