// Proxy mode: the proxy child of a normal run.
#pragma once

#include <expected>
#include <string_view>

#include "sandbox/policy/proxy_error.h"

namespace sandbox::proxy {

// Reads and validates the network policy, binds the SOCKS5 and HTTP proxy listeners on
// 127.0.0.1, writes the "OK {http port} {socks port}" handshake line on standard output and
// serves until the process is terminated. Returns only when start-up fails or the server ends.
std::expected<void, policy::ProxyError> run_proxy_mode(std::string_view policy_text);

}  // namespace sandbox::proxy
