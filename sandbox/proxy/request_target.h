// Where a request wants to go: authority texts split into host and port, the target of a plain
// request, and host and port written back as one text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sandbox/policy/proxy_error.h"
#include "sandbox/proxy/proxy_request.h"

namespace sandbox::proxy {

struct HostPort {
  std::string host;  // no brackets, no userinfo; may be empty
  uint16_t port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port", after trimming and dropping a userinfo part. An
// unbracketed text whose part after the last ':' is not all digits is all host. Errors are
// ProxyError kRequest: "invalid IPv6 host", "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
std::expected<HostPort, policy::ProxyError> parse_authority(std::string_view authority,
                                                            uint16_t default_port);

struct RequestTarget {
  std::string scheme;  // "http" when the request target has none
  std::string host;
  uint16_t port = 0;           // explicit, else 443 for "https" and 80 for every other scheme
  std::string path_and_query;  // "/" when the target has none
};

// The destination of a request other than CONNECT: the target's authority, else the first Host
// field ("missing host header", "failed to convert header to a str").
std::expected<RequestTarget, policy::ProxyError> request_target(const ProxyRequest& request);

// "host:port", or "[host]:port" when the host holds a ':'.
std::string format_host_port(std::string_view host, uint16_t port);

}  // namespace sandbox::proxy
