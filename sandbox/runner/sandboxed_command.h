// The frame of a normal run: shape the command's environment, prepare the stub folder, the state
// folder and the run log, start the command with the runner's standard streams and nothing else,
// wait for it without a time limit and return its exit status. A preflight run does every
// preparation and returns 0 where the command would start.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "sandbox/policy/policy_file.h"
#include "sandbox/runner/network_mode.h"

namespace sandbox::runner {

// The command's exit status (a command killed by a signal: 128 plus the signal number, as shells
// report it), or the runner's own failure as a one-line message. `command` is not empty; its
// first element names the program. `ports` is present in mode Proxy.
common::Result<int> run_sandboxed_command(const policy::SandboxPolicy& policy,
                                          std::span<const std::string> command, bool preflight,
                                          NetworkMode mode, const std::optional<ProxyPorts>& ports);

}  // namespace sandbox::runner
