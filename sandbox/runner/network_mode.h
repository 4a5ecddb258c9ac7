// How the sandboxed command may reach the network, and the proxy child's ports that the Proxy
// mode points it at.
#pragma once

#include <cstdint>

namespace sandbox::runner {

enum class NetworkMode : uint8_t {
  kDirect = 0,  // no network variables are added
  kDeny = 1,    // offline: proxy variables at a dead local port, package tools told to stay
                // offline, the stubs first on PATH
  kProxy = 2,   // the proxy variables at the proxy child's ports, the stubs first on PATH
};

// The proxy child's listeners on 127.0.0.1, from its start-up handshake.
struct ProxyPorts {
  uint16_t http_port = 0;
  uint16_t socks_port = 0;  // 0: no SOCKS5 listener
};

}  // namespace sandbox::runner
