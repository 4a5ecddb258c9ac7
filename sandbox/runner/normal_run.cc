/*
 * Carries one run from the policy file to the process exit. run_normal_mode reads and parses the
 * policy, settles the network mode, starts the proxy child if that mode needs it, and runs the
 * command. Errors in the request or the policy leave through fail_early; once the command step has
 * been tried, control leaves through finish_and_exit, which also cleans up. Both call std::exit,
 * which does not destroy the local objects of the calling functions, so cleanup that matters has
 * to be done explicitly before it.
 */
#include "sandbox/runner/normal_run.h"

#include <cstdlib>
#include <memory>

#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/std_streams.h"
#include "platform/system.h"
#include "sandbox/policy/decision_log.h"
#include "sandbox/policy/json_value.h"
#include "sandbox/policy/policy_file.h"
#include "sandbox/runner/network_mode.h"
#include "sandbox/runner/sandboxed_command.h"

namespace sandbox::runner {
namespace {

// The whole file; the error carries the system's code.
common::Result<std::string> read_whole_file(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file)
    return std::unexpected(file.error());
  std::string content;
  std::byte chunk[65536];
  for (;;) {
    auto n = file->read_some(chunk);
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      return content;
    content.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Called only before the proxy child can exist, so there is no process to stop here.
[[noreturn]] void fail_early(const std::string& message) {
  (void)platform::write_standard_error("Error: " + message + "\n");
  std::exit(1);
}

// Debug events of the runner go to the decision log only, while SBX_DEBUG is set.
class DebugEvents {
 public:
  DebugEvents(bool debug, std::shared_ptr<policy::DecisionLogger> logger)
      : debug_(debug), logger_(std::move(logger)) {}

  void emit(std::string message) const {
    if (debug_ && logger_)
      policy::log_debug_event(*logger_, std::move(message));
  }

 private:
  bool debug_;
  std::shared_ptr<policy::DecisionLogger> logger_;  // open until the process ends
};

}  // namespace

void finish_and_exit(std::optional<ProxyChild>& proxy_child, const std::string& policy_path,
                     int exit_code) {
  // Explicit, because releasing a ProxyChild does not stop its process.
  if (proxy_child)
    proxy_child->process.terminate();
  if (!platform::environment_variable("SBX_DEBUG"))
    platform::remove_file_quietly(policy_path);
  std::exit(exit_code);
}

void run_normal_mode(const NormalRunRequest& request) {
  if (request.command.empty())
    fail_early("No command specified to execute");
  if (!request.policy_path)
    fail_early("--policy is required");
  const std::string& policy_path = *request.policy_path;

  auto bytes = read_whole_file(policy_path);
  if (!bytes) {
    fail_early("Failed to read policy file " + common::to_utf8_lossy(policy_path) + ": " +
               platform::os_error_text(bytes.error().os_error()));
  }
  auto policy_file = policy::parse_policy_file(*bytes);
  if (!policy_file)
    fail_early("Failed to parse policy file: " + policy_file.error());
  // The same bytes as a generic value, for the decision log's path; null when unreadable.
  const policy::JsonValue generic = policy::parse_json_value(*bytes);

  const bool debug = platform::environment_variable("SBX_DEBUG").has_value();
  const std::string session_id = policy::generate_session_id();
  std::shared_ptr<policy::DecisionLogger> logger;
  // Without a log path the logger stays null, and DebugEvents::emit then drops its messages.
  if (auto log_path = policy::decision_log_path_of(generic))
    logger = policy::open_decision_logger(std::move(*log_path), session_id);
  const DebugEvents events(debug, logger);

  std::optional<std::string> network_policy_text;
  if (policy_file->network_policy)
    network_policy_text = policy::write_compact_json(*policy_file->network_policy);

  const bool network_access = policy::allows_network(policy_file->sandbox);
  // Provisional: kDirect can still become kProxy or kDeny below, while kDeny is final because the
  // proxy step requires network access.
  NetworkMode mode = network_access ? NetworkMode::kDirect : NetworkMode::kDeny;
  std::optional<ProxyChild> proxy_child;
  std::optional<ProxyPorts> ports;

  // A preflight run starts no proxy child, even with a network policy; its mode stays as chosen
  // above.
  if (!request.preflight_only && network_policy_text && network_access) {
    auto launched = launch_proxy_child(*network_policy_text, session_id);
    if (launched) {
      events.emit("network proxy started (http_port=" + std::to_string(launched->ports.http_port) +
                  ", socks_port=" + std::to_string(launched->ports.socks_port) + ")");
      // The ports are copied before the whole ProxyChild is moved out of `launched`.
      ports = launched->ports;
      proxy_child = std::move(*launched);
      mode = NetworkMode::kProxy;
    } else {
      const std::string text = policy::fmt_proxy_error(launched.error());
      events.emit("failed to start network proxy: " + text);
      (void)platform::write_standard_error("Error: Failed to start network proxy: " + text + "\n");
      // A proxy that fails to start does not end the run. With strict set the command runs with
      // kDeny, otherwise with kDirect; `ports` stays empty in both cases.
      if (policy_file->network_policy_strict) {
        (void)platform::write_standard_error(
            "sandbox: policy strict enabled; network access disabled\n");
        events.emit("policy strict enabled; forcing network mode to deny");
        mode = NetworkMode::kDeny;
      } else {
        events.emit("policy strict disabled; falling back to direct network access");
        mode = NetworkMode::kDirect;
      }
    }
  }

  // Only a warning: the mode is already kDeny, and the command still runs.
  if (!network_access && network_policy_text) {
    (void)platform::write_standard_error(
        "sandbox: network policy provided but network_access is false\n");
    events.emit("network policy provided while sandbox network_access=false");
  }

  auto code = run_sandboxed_command(policy_file->sandbox, request.command, request.preflight_only,
                                    mode, ports);
  if (!code) {
    (void)platform::write_standard_error(
        "Error: Failed to apply sandbox: " + code.error().message() + "\n");
    // Does not return, so the line after this block is reached only when `code` holds a value.
    finish_and_exit(proxy_child, policy_path, 1);
  }
  finish_and_exit(proxy_child, policy_path, *code);
}

}  // namespace sandbox::runner
