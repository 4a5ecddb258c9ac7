// The client of one plain request: a new connection to the origin server at the addresses the
// decision passed, the request head, the client's body streamed on while the response is read,
// interim (1xx) responses passed back, and the final response handed over with its body still
// to be read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sandbox/policy/ip_address.h"
#include "sandbox/proxy/proxy_request.h"
#include "sandbox/proxy/target_connector.h"
#include "sandbox/proxy/upstream_request.h"

namespace sandbox::proxy {

// The final response, whose body (if any) streams from the origin as the caller reads it; or the
// text of the failure before a response head arrived ("error trying to connect: ...",
// "connection closed before message completed", ...).
boost::asio::awaitable<std::expected<ProxyResponse, std::string>> exchange_with_origin(
    ProxyRequest& request, const UpstreamRequest& upstream,
    std::span<const policy::IpAddress> addresses, uint16_t port, const OwnListeners& own);

}  // namespace sandbox::proxy
