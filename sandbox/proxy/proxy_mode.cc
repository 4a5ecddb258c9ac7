#include "sandbox/proxy/proxy_mode.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/std_streams.h"
#include "platform/system.h"
#include "sandbox/policy/decision_log.h"
#include "sandbox/policy/network_policy.h"
#include "sandbox/proxy/accept_loop.h"
#include "sandbox/proxy/event_loop_backend.h"
#include "sandbox/proxy/http_server.h"
#include "sandbox/proxy/io_error.h"
#include "sandbox/proxy/proxy_state.h"
#include "sandbox/proxy/socks5_session.h"

namespace sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using policy::ProxyError;
using policy::ProxyErrorKind;

namespace {

constexpr int kListenBacklog = 128;

std::unexpected<ProxyError> io_error(std::string message) {
  return std::unexpected(ProxyError{ProxyErrorKind::kIo, std::move(message)});
}

// Every client of both listeners speaks first (a request, the HTTP/2 preface, a SOCKS5
// greeting), so where the system can, a connection is handed to accept() only once its first
// bytes are there: its first read then finds them instead of waiting for them through the event
// loop (about 6% more new tunnels per second). One that stays silent for a second is handed over
// anyway.
void defer_accept_until_data(tcp::acceptor& acceptor, error_code& ec) {
#if defined(TCP_DEFER_ACCEPT)
  const int seconds = 1;
  if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                   sizeof seconds) != 0)
    ec = last_system_error();
#else
  (void)acceptor;
  (void)ec;
#endif
}

// A listener on 127.0.0.1 with a port the system chooses. Its connections send without Nagle's
// delay (the proxy writes whole answers and relays what it has at once): the accepted sockets
// inherit TCP_NODELAY from the listener, which spares setting it on each of them.
std::expected<tcp::acceptor, error_code> bind_loopback_listener(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(tcp::no_delay(true), ec);
  if (!ec)
    defer_accept_until_data(acceptor, ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(kListenBacklog, ec);
  if (ec)
    return std::unexpected(ec);
  return acceptor;
}

}  // namespace

// The start-up handshake, the one line proxy mode writes on standard output:
//
//   "OK {http port} {socks port}\n"
//
// ASCII, both ports unsigned 16-bit decimal without leading zeros, separated by one blank, a
// single line feed at the end. It is written once both listeners are bound and before any
// connection is served. When proxy mode fails instead, the program's entry writes
// "ERR {sanitized error text}\n" in its place (or after it, when serving fails later).
std::expected<void, ProxyError> write_ready_line(uint16_t http_port, uint16_t socks_port) {
  const std::string line =
      "OK " + std::to_string(http_port) + " " + std::to_string(socks_port) + "\n";
  if (auto written = platform::write_standard_output(line); !written)
    return io_error(written.error().chain());
  return {};
}

std::expected<void, ProxyError> run_proxy_server(policy::ProxyConfig config, asio::io_context& io) {
  const bool debug = platform::environment_variable("SBX_DEBUG").has_value();
  std::optional<std::string> session_from_env =
      platform::environment_variable("ZEMBER_SANDBOX_SESSION_ID");
  std::string session_id = session_from_env && common::is_valid_utf8(*session_from_env)
                               ? std::move(*session_from_env)
                               : policy::generate_session_id();

  auto matcher = policy::build_policy_matcher(
      config.deny, config.allow, config.default_action == policy::DefaultAction::kDeny);
  if (!matcher)
    return std::unexpected(ProxyError{ProxyErrorKind::kPolicy, matcher.error().text()});

  std::optional<std::string> log_path;
  if (config.logging)
    log_path = config.logging->decision_log_path;
  std::shared_ptr<policy::DecisionLogger> logger =
      policy::open_decision_logger(std::move(log_path), session_id);
  if (debug) {
    policy::log_debug_event(*logger, "proxy server starting (session_id=" + session_id +
                                         ", allow_rules=" + std::to_string(config.allow.size()) +
                                         ", deny_rules=" + std::to_string(config.deny.size()) +
                                         ")");
  }

  auto socks_listener = bind_loopback_listener(io);
  if (!socks_listener)
    return io_error("SOCKS IO error: " + io_error_text(socks_listener.error()));
  error_code ec;
  const uint16_t socks_port = socks_listener->local_endpoint(ec).port();
  if (ec)
    return io_error("SOCKS IO error: " + io_error_text(ec));

  auto http_listener = bind_loopback_listener(io);
  if (!http_listener)
    return io_error(io_error_text(http_listener.error()));
  const uint16_t http_port = http_listener->local_endpoint(ec).port();
  if (ec)
    return io_error(io_error_text(ec));

  auto state = std::make_shared<ProxyState>();
  state->session_id = session_id;
  state->matcher = std::move(*matcher);
  state->logger = logger;
  state->resolver = std::make_shared<HostResolver>();
  state->own_listeners = {http_port, socks_port};
  std::shared_ptr<const ProxyState> shared_state = state;

  asio::co_spawn(io,
                 run_accept_loop(std::move(*socks_listener), "sandbox: SOCKS5 accept error: ",
                                 [&io, shared_state](tcp::socket socket) {
                                   asio::co_spawn(
                                       io, socks_connection_task(std::move(socket), shared_state),
                                       asio::detached);
                                 }),
                 asio::detached);

  if (auto ready = write_ready_line(http_port, socks_port); !ready)
    return ready;
  if (debug) {
    policy::log_debug_event(*logger, "proxy server ready (http_port=" + std::to_string(http_port) +
                                         ", socks_port=" + std::to_string(socks_port) + ")");
  }

  asio::co_spawn(io,
                 run_accept_loop(std::move(*http_listener), "",
                                 [&io, shared_state](tcp::socket socket) {
                                   asio::co_spawn(
                                       io, serve_http_connection(std::move(socket), shared_state),
                                       asio::detached);
                                 }),
                 asio::detached);
  io.run();
  return {};
}

std::expected<void, ProxyError> run_proxy_mode(std::string_view policy_text) {
  platform::prepare_standard_streams();
  auto config = policy::load_proxy_config(policy_text);
  if (!config)
    return std::unexpected(config.error());
  // A thousand open tunnels take two thousand descriptors.
  platform::raise_open_file_limit();
  if (auto backend = check_event_loop_backend(); !backend)
    return std::unexpected(ProxyError{ProxyErrorKind::kStartup, std::move(backend.error())});
  // One thread runs the event loop and is the only one that touches a socket or a timer; the
  // host lookup threads only post their results. So the event loop needs no lock around each
  // socket's operations (a lock and an unlock at every start and completion), only around its
  // queue of handlers.
  asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  return run_proxy_server(std::move(*config), io);
}

}  // namespace sandbox::proxy
