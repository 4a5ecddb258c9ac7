/*
 * Runs one command from start to finish: it shapes the environment, prepares the state folder,
 * logs the start, spawns the process, waits and logs the outcome. Each step returns early on
 * failure, so the order decides what a failed run leaves behind: a failure before the START line
 * leaves no trace in the log, and a later one can leave START without an outcome.
 */
#include "sandbox/runner/sandboxed_command.h"

#include <vector>

#include "common/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "platform/system.h"
#include "platform/user_folders.h"
#include "sandbox/runner/child_environment.h"
#include "sandbox/runner/command_line.h"
#include "sandbox/runner/deny_bin.h"
#include "sandbox/runner/environment_block.h"
#include "sandbox/runner/run_log.h"

namespace sandbox::runner {
namespace {

// The flags the Windows start-up record carries (STARTF_USESTDHANDLES), named in the note of a
// failed start.
constexpr unsigned kStartupFlags = 0x100;
// The error code of a standard stream that is not there.
constexpr int kBadDescriptor = 9;

}  // namespace

common::Result<int> run_sandboxed_command(const policy::SandboxPolicy& policy,
                                          std::span<const std::string> command, bool preflight,
                                          NetworkMode mode,
                                          const std::optional<ProxyPorts>& ports) {
  auto env = shape_child_environment(mode, ports);
  if (!env)
    return std::unexpected(env.error());
  // This comes before the entries are copied out of *env, so whatever the call changes there still
  // reaches the command. Direct mode skips it.
  if (mode != NetworkMode::kDirect) {
    if (auto stubs = apply_deny_bin(*env, kHostForms); !stubs)
      return std::unexpected(stubs.error());
  }

  const std::string working_directory = policy::working_directory(policy);
  const std::optional<std::string> profile = platform::profile_folder();
  if (!profile)
    return common::fail("Could not determine home directory");
  const std::string state_folder = platform::join_path(*profile, kStateFolderName);
  if (auto created = platform::create_private_directories(state_folder); !created)
    return common::fail(platform::os_error_text(created.error().os_error()));

  // Clipped once, so the START line and the outcome line carry the same text.
  const std::string clipped = clip_command_text(command);
  append_run_log(state_folder, "START: " + clipped);
  if (mode == NetworkMode::kProxy) {
    debug_note(
        "sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel "
        "egress block)",
        state_folder);
  }
  // A preflight run has already written its START line, and returns without a matching SUCCESS or
  // FAILURE.
  if (preflight)
    return 0;

  std::vector<EnvEntry> entries(env->begin(), env->end());
  sort_env_entries(entries);
  platform::SpawnRequest request;
  request.program = command.front();
  // The argument list includes the program as its first element; command.front() would be
  // undefined on an empty command.
  request.arguments.assign(command.begin(), command.end());
  request.environment.reserve(entries.size());
  for (const auto& [name, value] : entries)
    request.environment.push_back(name + "=" + value);
  request.working_directory = working_directory;

  // The command shares the runner's three standard streams; one that the runner was started
  // without (it has held the null device since) cannot be handed on.
  for (int fd = 0; fd <= 2; ++fd) {
    // Checked before the spawn, so no process exists yet when this fails.
    if (platform::standard_stream_was_missing(fd))
      return common::fail("GetStdHandle failed: " + std::to_string(kBadDescriptor));
  }

  auto process = platform::Process::spawn(request);
  if (!process) {
    const int code = process.error().os_error();
    // The full details go only to the debug note, while the caller gets just the error code. The
    // log receives no FAILURE line, because the command never ran.
    debug_note("CreateProcessW failed: " + std::to_string(code) + " (" + process.error().message() +
                   ") | cwd=" + working_directory + " | cmd=" + windows_command_line(command) +
                   " | env_u16_len=" + std::to_string(environment_block(entries).size()) +
                   " | si_flags=" + std::to_string(kStartupFlags),
               state_folder);
    return common::fail("CreateProcessW failed: " + std::to_string(code));
  }

  auto status = process->wait();
  if (!status)
    return common::fail("WaitForSingleObject failed: " + std::to_string(status.error().os_error()));
  // A command killed by signal 9 gives 137, which is logged as "(exit code 137)" and returned
  // unchanged. A failure of the command is therefore an ordinary result here, not an error.
  const int code = status->shell_status();
  if (code == 0)
    append_run_log(state_folder, "SUCCESS: " + clipped);
  else
    append_run_log(state_folder,
                   "FAILURE: " + clipped + " (exit code " + std::to_string(code) + ")");
  return code;
}

}  // namespace sandbox::runner
