// The request that goes to the origin server for an allowed plain request: origin-form target,
// the client's end-to-end header fields, a Host field naming the target, and framing of our
// own. Fields that describe the client's connection to the proxy (hop-by-hop fields, RFC 9110
// 7.6.1) and the client's framing never go upstream, so a request cannot be read one way by the
// proxy and another way by the origin.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/policy/proxy_error.h"
#include "sandbox/proxy/proxy_request.h"
#include "sandbox/proxy/request_target.h"

namespace sandbox::proxy {

// The fields that belong to one connection: Connection and the names it lists, Keep-Alive,
// Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade, HTTP2-Settings, and Content-Length
// (every hop frames its body itself). Proxy-Authorization is meant for this proxy and is dropped
// from requests as well.
HeaderFields end_to_end_fields(const HeaderFields& fields, bool is_request);

enum class UpstreamFraming : uint8_t {
  kNoBody,         // nothing follows the head
  kContentLength,  // the head says how long the body is
  kChunked,        // the body's length is known only at its end
};

struct UpstreamRequest {
  std::string head;  // request line, fields and the empty line
  UpstreamFraming framing = UpstreamFraming::kNoBody;
  bool head_request = false;  // the response to HEAD has no body whatever its fields say
};

// The Host value is format_host_port(target); it must be a valid URI authority ("invalid uri
// character", "invalid authority"). A request that arrived over HTTP/2 goes upstream as
// HTTP/1.1 (its Cookie fields joined again), HTTP/1.0 and HTTP/1.1 keep their version.
std::expected<UpstreamRequest, policy::ProxyError> build_upstream_request(
    const ProxyRequest& request, const RequestTarget& target);

}  // namespace sandbox::proxy
