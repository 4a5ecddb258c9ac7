// The error of proxy mode, shared by the proxy and by the runner that launches it.
#pragma once

#include <cstdint>
#include <string>

namespace sandbox::policy {

enum class ProxyErrorKind : uint8_t { kIo = 0, kStartup = 1, kPolicy = 2, kRequest = 3 };

struct ProxyError {
  ProxyErrorKind kind;
  std::string message;
};

// The kind's prefix ("proxy io error: ", "proxy startup failed: ", "proxy policy error: ",
// "proxy request error: ") followed by the message.
std::string fmt_proxy_error(const ProxyError& error);

}  // namespace sandbox::policy
