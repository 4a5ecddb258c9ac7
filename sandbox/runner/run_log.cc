/*
 * Turns a command into a short text and appends lines to the log file in the state folder. Debug
 * notes take the same path as ordinary lines and are then repeated on standard error.
 */
#include "sandbox/runner/run_log.h"

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/std_streams.h"

namespace sandbox::runner {

std::string clip_command_text(std::span<const std::string> command) {
  std::string text;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i > 0)
      text += ' ';
    text += command[i];
  }
  if (text.size() <= kClippedCommandBytes)
    return text;
  // The text is longer than 200 bytes here, so text[200], the first byte to drop, exists. If it
  // continues a two-byte character begun at 199, the cut moves to 199.
  size_t cut = kClippedCommandBytes;
  // Back to the start of the character that the cut falls into.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  text.resize(cut);
  return text;
}

void append_run_log(const std::string& state_folder, std::string_view line) {
  if (!platform::is_directory(state_folder))
    return;
  auto file = platform::File::open_append_private(platform::join_path(state_folder, kRunLogName));
  if (!file)
    return;
  // The line feed is joined on first, so the whole line goes out in one call.
  std::string text(line);
  text += '\n';
  (void)file->write_all(text);
  (void)file->close();
}

void debug_note(std::string_view message, const std::string& state_folder) {
  if (!platform::environment_variable("SBX_DEBUG"))
    return;
  append_run_log(state_folder, "DEBUG: " + std::string(message));
  (void)platform::write_standard_error(std::string(message) + "\n");
}

}  // namespace sandbox::runner
