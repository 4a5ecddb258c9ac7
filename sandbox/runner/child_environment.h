// The command's environment: a copy of the runner's own, with pager defaults and the variables
// of the network mode. The runner's own process environment is never changed.
//
//   Direct  nothing about the network.
//   Deny    SBX_NONET_ACTIVE=1; the proxy variables (where unset) at the dead address
//           http://127.0.0.1:9; package tools (pip, npm, cargo) told to stay offline; git's ssh
//           refused and its protocols emptied (where unset).
//   Proxy   every proxy variable, upper and lower case, at the proxy child's loopback ports;
//           NO_PROXY and no_proxy the loopback names merged with the previous NO_PROXY;
//           __ZEMBER_SANDBOX_ENV_RESTORE a shell line that sets those variables again; git's ssh
//           refused and its protocols limited to http and https (where unset).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sandbox/runner/environment_block.h"
#include "sandbox/runner/host_forms.h"
#include "sandbox/runner/network_mode.h"

namespace sandbox::runner {

// Variable name to value; names compared exactly, case included ("Path" and "PATH" are two).
using ChildEnvironment = std::map<std::string, std::string, std::less<>>;

// Shapes the environment from `runner_entries` ("NAME=value", the runner's environment in the
// system's order). Fails with "Proxy ports missing for network policy" in Proxy mode without
// ports.
common::Result<ChildEnvironment> shape_child_environment(
    NetworkMode mode, const std::optional<ProxyPorts>& ports,
    std::span<const std::string> runner_entries, const HostForms& forms);

// The same from the process's own environment, in the host's forms.
common::Result<ChildEnvironment> shape_child_environment(NetworkMode mode,
                                                         const std::optional<ProxyPorts>& ports);

// Whether a value names the Unix null device ("/dev/null", or "\\\\dev\\\\null" with four
// backslashes each), ignoring white space around it and ASCII case.
bool names_unix_null_device(std::string_view value);

// The loopback names and the pieces of `previous_no_proxy` (split at ',', trimmed, empty ones
// dropped), without exact duplicates, sorted by their bytes and joined by ','.
std::string merged_no_proxy(const std::optional<std::string>& previous_no_proxy);

// "builtin export {name}='{value}'" for each pair, joined by "; "; a single quote in a value is
// written '\''.
std::string restore_text(std::span<const EnvEntry> pairs);

}  // namespace sandbox::runner
