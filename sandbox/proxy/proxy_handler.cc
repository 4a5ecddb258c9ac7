/*
 * Answers one request in a fixed order: find the destination, resolve it, decide on the name
 * together with its addresses, log the decision, and only then connect. CONNECT ends with an open
 * socket in the response's tunnel, other methods with what the origin exchange returned. Each step
 * that fails ends the coroutine early with a text response, such as 400 for an unusable target,
 * 403 for a denied one and 502 for a CONNECT target that cannot be reached.
 */
#include "sandbox/proxy/proxy_handler.h"

#include "platform/std_streams.h"
#include "sandbox/policy/decision_log.h"
#include "sandbox/policy/pages.h"
#include "sandbox/proxy/request_target.h"
#include "sandbox/proxy/target_connector.h"
#include "sandbox/proxy/upstream_client.h"
#include "sandbox/proxy/upstream_request.h"

namespace sandbox::proxy {

namespace asio = boost::asio;
using policy::Decision;
using policy::DecisionReason;

// The coroutine holds both arguments by reference, so the caller must keep them alive until it has
// finished, across every wait for a lookup or a connection.
asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest& request,
                                                    const ProxyState& state) {
  if (request.method == "CONNECT")
    co_return co_await handle_connect(request, state);
  co_return co_await forward_http_request(request, state);
}

asio::awaitable<ProxyResponse> handle_connect(ProxyRequest& request, const ProxyState& state) {
  if (request.authority.empty())
    co_return text_response(400, "Missing CONNECT authority");
  auto destination = parse_authority(request.authority, 443);
  if (!destination)
    co_return text_response(400, policy::fmt_proxy_error(destination.error()));

  const std::vector<policy::IpAddress> addresses =
      co_await state.resolver->resolve_host_ips(destination->host, destination->port);
  policy::PolicyDecision decision = policy::decide(*state.matcher, destination->host, addresses);
  // Logging has to come before the deny branch, which moves matched_rule out of the decision.
  policy::log_decision(*state.logger, "connect", destination->host, destination->port, addresses,
                       decision.decision, decision.reason, decision.matched_rule);
  if (decision.decision == Decision::kDeny) {
    co_return text_response(
        403, policy::blocked_body(destination->host, destination->port, decision.reason,
                                  std::move(decision.matched_rule)));
  }

  // Takes passed_addresses, not the full lookup result: a name may resolve to some addresses the
  // policy refuses, and the connection must not reach those.
  auto [ec, target] = co_await connect_to_addresses(decision.passed_addresses, destination->port,
                                                    state.own_listeners);
  if (ec) {
    // The same text goes to standard error and to the client. A failed write is ignored, so it
    // cannot change the answer.
    const std::string text = io_error_text(ec);
    (void)platform::write_standard_error("sandbox: CONNECT target connection failed (session=" +
                                         state.session_id + "): " + text + "\n");
    co_return text_response(502, "Failed to connect to target: " + text);
  }
  ProxyResponse response;
  response.status = 200;
  response.tunnel = std::make_unique<TcpStream>(std::move(target));
  co_return response;
}

asio::awaitable<ProxyResponse> forward_http_request(ProxyRequest& request,
                                                    const ProxyState& state) {
  auto target = request_target(request);
  if (!target)
    co_return text_response(400, policy::fmt_proxy_error(target.error()));

  // A target with the scheme "https" ends here with 403, before any lookup, which is why the log
  // entry has an empty address list and no matched rule.
  if (target->scheme != "http") {
    policy::log_decision(*state.logger, target->scheme, target->host, target->port, {},
                         Decision::kDeny, DecisionReason::kUnsupportedProtocol, std::nullopt);
    co_return text_response(
        403, policy::blocked_body(target->host, target->port, DecisionReason::kUnsupportedProtocol,
                                  std::nullopt));
  }

  const std::vector<policy::IpAddress> addresses =
      co_await state.resolver->resolve_host_ips(target->host, target->port);
  policy::PolicyDecision decision = policy::decide(*state.matcher, target->host, addresses);
  policy::log_decision(*state.logger, target->scheme, target->host, target->port, addresses,
                       decision.decision, decision.reason, decision.matched_rule);
  if (decision.decision == Decision::kDeny) {
    co_return text_response(403, policy::blocked_body(target->host, target->port, decision.reason,
                                                      std::move(decision.matched_rule)));
  }

  // Built only after the decision, so a denied host gets 403 even if its request could not be
  // rebuilt, and a 400 from here still leaves a decision in the log.
  auto upstream = build_upstream_request(request, *target);
  if (!upstream)
    co_return text_response(400, policy::fmt_proxy_error(upstream.error()));

  auto response = co_await exchange_with_origin(request, *upstream, decision.passed_addresses,
                                                target->port, state.own_listeners);
  if (!response)
    co_return text_response(400, std::move(response.error()));
  co_return std::move(*response);
}

}  // namespace sandbox::proxy
