// The whole life of one zembersandbox process: two first-argument words that this platform does
// not serve, the command line, then exactly one mode:
//   proxy mode (--run-proxy)                 the proxy child of a normal run, until terminated
//   socket-forwarder (--run-socket-forwarder) not served here: checks its options, then fails
//   the normal run                            everything else (sandbox/runner/normal_run.h)
// Every path ends the process with an explicit status: 1 after the first-argument words and the
// program's own failures, 2 after a command-line error, 0 after help or a proxy mode that ended
// without error, and the command's status after a normal run.
#pragma once

#include <span>
#include <string_view>

namespace sandbox::tool {

[[noreturn]] void sandbox_main(std::span<const std::string_view> args);

}  // namespace sandbox::tool
