// What the HTTP proxy does with one request, whichever protocol it came over: CONNECT is
// decided, logged and connected, and answered 200 with the target for the tunnel; every other
// method is decided, logged and sent on to the origin server. Every outcome is a response: the
// handler never fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "sandbox/proxy/proxy_request.h"
#include "sandbox/proxy/proxy_state.h"

namespace sandbox::proxy {

boost::asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest& request,
                                                           const ProxyState& state);

boost::asio::awaitable<ProxyResponse> handle_connect(ProxyRequest& request,
                                                     const ProxyState& state);
boost::asio::awaitable<ProxyResponse> forward_http_request(ProxyRequest& request,
                                                           const ProxyState& state);

}  // namespace sandbox::proxy
