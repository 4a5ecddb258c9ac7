/*
 * Turns one argument list into one mode of the process and ends it with an explicit status.
 * sandbox_main looks at the first argument, has parse_cli read the list, prints help or an error
 * if that is the result, and otherwise goes on to proxy mode, the socket forwarder or the normal
 * run. Failures found here end in fail, which writes to standard error and exits with 1; proxy
 * mode writes its ERR line before that.
 */
#include "sandbox/tool/sandbox_main.h"

#include <cstdlib>

#include "platform/std_streams.h"
#include "sandbox/policy/pages.h"
#include "sandbox/policy/proxy_error.h"
#include "sandbox/proxy/proxy_mode.h"
#include "sandbox/runner/normal_run.h"
#include "sandbox/runner/proxy_launcher.h"
#include "sandbox/tool/cli.h"

namespace sandbox::tool {
namespace {

[[noreturn]] void fail(std::string_view message) {
  (void)platform::write_standard_error("Error: " + std::string(message) + "\n");
  std::exit(1);
}

// The failure form of the start-up handshake on standard output, then the message on standard
// error.
[[noreturn]] void fail_proxy_mode(std::string_view label, std::string_view message) {
  (void)platform::write_standard_output("ERR " + std::string(label) + "\n");
  fail(message);
}

[[noreturn]] void run_proxy_mode(const Cli& cli) {
  if (!cli.policy_json)
    fail_proxy_mode("missing_policy", "--policy-json is required in proxy mode");
  // The runner that started this process may already be gone: then nobody needs this proxy.
  if (auto followed = runner::follow_launching_runner(); !followed) {
    // The text is used twice: sanitize_label turns it into the single word of the ERR line, and
    // standard error gets it in full.
    const std::string text = policy::fmt_proxy_error(
        policy::ProxyError{policy::ProxyErrorKind::kStartup, followed.error().message()});
    fail_proxy_mode(policy::sanitize_label(text), "Failed to start proxy: " + text);
  }
  auto served = proxy::run_proxy_mode(*cli.policy_json);
  if (served)
    std::exit(0);
  const std::string text = policy::fmt_proxy_error(served.error());
  fail_proxy_mode(policy::sanitize_label(text), "Failed to start proxy: " + text);
}

[[noreturn]] void run_socket_forwarder(const Cli& cli) {
  // With both options missing, the socket is the one reported.
  if (!cli.forwarder_socket)
    fail("--forwarder-socket is required in socket forwarder mode");
  if (!cli.forwarder_http_port)
    fail("--forwarder-http-port is required in socket forwarder mode");
  fail("Socket forwarder failed: Socket forwarder is only supported on Unix platforms");
}

}  // namespace

void sandbox_main(std::span<const std::string_view> args) {
  // Checked before parse_cli, which would take such a word as the start of the command. args[1]
  // exists only from two arguments on.
  if (args.size() >= 2) {
    for (std::string_view word : {"git-ssh-dial", "socks-connect"}) {
      if (args[1] == word)
        fail(std::string(word) + " is only supported on macOS and Linux");
    }
  }

  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    (void)(exit->to_standard_output ? platform::write_standard_output(exit->text)
                                    : platform::write_standard_error(exit->text));
    std::exit(exit->status);
  }
  Cli& cli = std::get<Cli>(parsed);

  // Tested first, so proxy mode wins when both mode flags are given.
  if (cli.run_proxy)
    run_proxy_mode(cli);
  if (cli.run_socket_forwarder)
    run_socket_forwarder(cli);
  // --run-linux-inner and --linux-network-mode are accepted and never looked at.
  runner::run_normal_mode(
      runner::NormalRunRequest{std::move(cli.policy), std::move(cli.command), cli.preflight_only});
}

}  // namespace sandbox::tool
