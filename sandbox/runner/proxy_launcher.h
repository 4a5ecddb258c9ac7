// The proxy child: this program started again in proxy mode, with the network policy on its
// command line ("--run-proxy", "--policy-json", the policy's compact JSON text) and the run's
// session id in ZEMBER_SANDBOX_SESSION_ID. It answers with one line on its standard output:
// "OK {http port} {socks port}" once its listeners are bound, or "ERR {label}" when proxy mode
// fails. A reader thread hands that first line to the launching thread, which waits at most
// five seconds.
//
// The child's standard input is the null device and its standard error the runner's while
// SBX_DEBUG is set (else the null device); it holds no other descriptor of the runner. It ends
// when terminated, and also when the runner ends in any other way (killed, for example): the
// launcher passes its own process id in ZEMBER_SANDBOX_RUNNER_PID, and the child binds its life
// to that process (follow_launching_runner) before it opens anything.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "sandbox/policy/proxy_error.h"
#include "sandbox/runner/network_mode.h"
#include "sandbox/runner/startup_channel.h"

namespace sandbox::runner {

inline constexpr std::chrono::milliseconds kProxyStartupTimeout{5000};
inline constexpr const char* kSessionIdVariable = "ZEMBER_SANDBOX_SESSION_ID";
inline constexpr const char* kRunnerIdVariable = "ZEMBER_SANDBOX_RUNNER_PID";

// A running proxy child with its ports. Releasing it does not stop the process; terminate()
// does.
struct ProxyChild {
  platform::Process process;
  ProxyPorts ports;
};

// Starts this program as the proxy child and reads its handshake. Failures: kIo when the own
// executable cannot be found; kStartup with the system's error text when the child cannot be
// started, "proxy startup timeout", the read error, the port parser's error, the child's "ERR"
// label, or "proxy startup handshake failed". A child that was started is terminated on every
// failure.
std::expected<ProxyChild, policy::ProxyError> launch_proxy_child(std::string_view policy_json,
                                                                 std::string_view session_id);

// The same with the program and its argument list given, and the time to wait for the line.
std::expected<ProxyChild, policy::ProxyError> launch_proxy_process(
    const std::string& program, std::vector<std::string> arguments, std::string_view session_id,
    std::chrono::milliseconds timeout);

// The ports of a handshake line, or the error the line gives: white space (Unicode) trimmed at
// both ends; "OK " then one or two decimal ports (further words ignored; socks_port 0 when only
// one); else "ERR " then a label (sanitised again); anything else, the empty line included, is
// "proxy startup handshake failed".
std::expected<ProxyPorts, policy::ProxyError> read_handshake_line(std::string_view line);

// The first line of the child's output (line feed included, empty at the end of the output), or
// the error text of reading it.
using StartupMessage = std::expected<std::string, std::string>;

// The reader thread's body: reads the first line from `read_end`, sends it, closes the pipe.
void forward_proxy_output(platform::File read_end, StartupChannel<StartupMessage>::Sender sender);

// In proxy mode, before anything else: when ZEMBER_SANDBOX_RUNNER_PID names the process that
// started this one, this process is killed when that process ends. Fails when the runner has
// already ended (the caller should then end at once); does nothing when the variable is absent.
common::Status follow_launching_runner();

}  // namespace sandbox::runner
