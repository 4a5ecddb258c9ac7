// The normal run of zembersandbox, after the command line: read the policy file, choose the
// network mode (starting the proxy child when a network policy is to be enforced), run the
// command, stop the proxy child, remove the policy file and exit with the command's status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sandbox/runner/proxy_launcher.h"

namespace sandbox::runner {

struct NormalRunRequest {
  std::optional<std::string> policy_path;  // the bytes as given
  std::vector<std::string> command;
  bool preflight_only = false;
};

// Never returns. A failure before the command step exits with status 1 and leaves the policy
// file in place.
[[noreturn]] void run_normal_mode(const NormalRunRequest& request);

// Terminates the proxy child (if any; without waiting for it), removes the policy file unless
// SBX_DEBUG is set (any value, empty included; failures ignored) and exits with `exit_code`.
[[noreturn]] void finish_and_exit(std::optional<ProxyChild>& proxy_child,
                                  const std::string& policy_path, int exit_code);

}  // namespace sandbox::runner
