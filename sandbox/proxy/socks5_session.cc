/*
 * Serves one SOCKS5 client from its greeting to the end of its relay, in a single coroutine. The
 * greeting and the request are read in turn into one byte buffer; the requested host is then
 * resolved, the policy judges the name together with those addresses, and the connector gets just
 * the addresses that passed. From the request on, a refusal is written as a SOCKS reply before the
 * error goes back to the caller. The success reply has to precede the relay, because after it the
 * client socket carries raw tunnel bytes.
 */
#include "sandbox/proxy/socks5_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/std_streams.h"
#include "sandbox/policy/decision_log.h"
#include "sandbox/proxy/request_target.h"
#include "sandbox/proxy/target_connector.h"
#include "sandbox/proxy/tcp_stream.h"
#include "sandbox/proxy/tunnel.h"

namespace sandbox::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

SocksError io_failure(const error_code& ec) {
  return {SocksErrorKind::kIo, io_error_text(ec)};
}

// Reads until `parse` has a complete message, exactly as many bytes as it asks for.
template <typename Message, typename Parse>
asio::awaitable<std::variant<Message, SocksError>> read_message(tcp::socket& client,
                                                                std::vector<uint8_t>& bytes,
                                                                Parse parse) {
  // The buffer is shared between messages, so the previous one must be gone before the parser
  // first looks. The parser therefore starts on an empty span and has to answer with how much it
  // needs.
  bytes.clear();
  for (;;) {
    auto step = parse(std::span<const uint8_t>(bytes));
    if (auto* message = std::get_if<Message>(&step))
      co_return std::move(*message);
    if (auto* error = std::get_if<SocksError>(&step))
      co_return std::move(*error);
    const size_t have = bytes.size();
    // `total` counts from the start of the message: holding 2 bytes and asked for 5, the loop
    // reads 3 more. It must exceed what is held, or the read would be empty and the loop would
    // make no progress.
    bytes.resize(std::get<SocksNeed>(step).total);
    // Completes only when the whole gap is filled, so a client that closes in mid-message ends up
    // as a kIo failure. Nothing past the message is taken: tunnel bytes sent early stay in the
    // socket, where the relay finds them.
    auto [ec, n] =
        co_await asio::async_read(client, asio::buffer(bytes.data() + have, bytes.size() - have),
                                  asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return io_failure(ec);
  }
}

asio::awaitable<error_code> send(tcp::socket& client, std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Sends the reply, then fails with `error` (or with the write's error when the reply cannot go).
// Callers pass named values only: g++ 12 can destroy temporaries of a co_await expression twice.
asio::awaitable<std::expected<void, SocksError>> refuse(tcp::socket& client,
                                                        const std::vector<uint8_t>& reply,
                                                        SocksError& error) {
  if (error_code ec = co_await send(client, reply))
    co_return std::unexpected(io_failure(ec));
  co_return std::unexpected(std::move(error));
}

}  // namespace

asio::awaitable<std::expected<void, SocksError>> handle_socks_connection(tcp::socket client,
                                                                         const ProxyState& state) {
  std::vector<uint8_t> bytes;

  auto greeting = co_await read_message<SocksGreeting>(client, bytes, parse_socks_greeting);
  if (auto* error = std::get_if<SocksError>(&greeting))
    co_return std::unexpected(std::move(*error));
  const uint8_t method = std::get<SocksGreeting>(greeting).method;
  const uint8_t method_reply[] = {kSocksVersion, method};
  // Sent before the method is checked, so a client with no usable method is told so before the
  // connection ends.
  if (error_code ec = co_await send(client, method_reply))
    co_return std::unexpected(io_failure(ec));
  if (method == kNoAcceptableMethod)
    co_return std::unexpected(
        SocksError{SocksErrorKind::kProtocol, "no acceptable authentication method"});

  auto parsed = co_await read_message<SocksRequest>(client, bytes, parse_socks_request);
  if (auto* error = std::get_if<SocksError>(&parsed)) {
    // No parsed address exists to echo here. A read error takes this path as well as a malformed
    // request.
    const std::vector<uint8_t> reply = socks_failure_reply();
    co_return co_await refuse(client, reply, *error);
  }
  SocksRequest request = std::move(std::get<SocksRequest>(parsed));

  // 0x01 is CONNECT; BIND (0x02) and UDP ASSOCIATE (0x03) are turned away here, before any name
  // lookup.
  if (request.command_code != 0x01) {
    const std::vector<uint8_t> reply =
        socks_reply(SocksReply::kCommandNotSupported, request.address_bytes);
    SocksError error{SocksErrorKind::kProtocol,
                     "unsupported command: " + std::to_string(request.command_code)};
    co_return co_await refuse(client, reply, error);
  }

  const std::vector<policy::IpAddress> addresses =
      co_await state.resolver->resolve_host_ips(request.host, request.port);
  policy::PolicyDecision decision = policy::decide(*state.matcher, request.host, addresses);
  // Logged before the decision is acted on, so denials and permissions both leave a record, and a
  // permission says nothing about whether the connection then succeeded.
  policy::log_decision(*state.logger, "socks5", request.host, request.port, addresses,
                       decision.decision, decision.reason, decision.matched_rule);

  if (decision.decision == policy::Decision::kDeny) {
    const std::vector<uint8_t> reply = socks_reply(SocksReply::kNotAllowed, request.address_bytes);
    SocksError error{SocksErrorKind::kPolicyDenied,
                     request.host + ":" + std::to_string(request.port) + " denied by policy"};
    co_return co_await refuse(client, reply, error);
  }

  // Dialling the judged addresses instead of the name keeps a changed DNS answer from leading to a
  // destination the policy has not seen.
  auto [connect_error, target] =
      co_await connect_to_addresses(decision.passed_addresses, request.port, state.own_listeners);
  if (connect_error) {
    // The default also covers kNoAddress. Only the last attempt's error counts: if one address
    // refuses and the next is an own listener, the client gets kNotAllowed.
    SocksReply code = SocksReply::kHostUnreachable;
    if (connect_error == asio::error::connection_refused)
      code = SocksReply::kConnectionRefused;
    else if (connect_error == ProxyIoError::kOwnListener)
      code = SocksReply::kNotAllowed;
    const std::vector<uint8_t> reply = socks_reply(code, request.address_bytes);
    SocksError error{SocksErrorKind::kIo, "failed to connect to " +
                                              format_host_port(request.host, request.port) + ": " +
                                              io_error_text(connect_error)};
    co_return co_await refuse(client, reply, error);
  }

  error_code local_error;
  const tcp::endpoint local = target.local_endpoint(local_error);
  static constexpr uint8_t kZeroAddress[] = {0x01, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> reply =
      local_error ? socks_reply(SocksReply::kSucceeded, kZeroAddress)
                  : socks_reply(SocksReply::kSucceeded, encode_socks_address(local));
  if (error_code ec = co_await send(client, reply))
    co_return std::unexpected(io_failure(ec));

  // Both sockets change owner only now, after the last direct write to `client`.
  TcpStream client_stream(std::move(client));
  TcpStream target_stream(std::move(target));
  // The streams live in this coroutine's frame, so the relay has to be awaited here and cannot be
  // left running on its own.
  co_await relay_streams(client_stream, target_stream, RelayFailure::kEndsItsDirection);
  co_return std::expected<void, SocksError>{};
}

// Holds the shared_ptr by value because handle_socks_connection keeps only a reference: the state
// must stay alive across its suspensions.
asio::awaitable<void> socks_connection_task(tcp::socket client,
                                            std::shared_ptr<const ProxyState> state) {
  auto result = co_await handle_socks_connection(std::move(client), *state);
  if (!result) {
    (void)platform::write_standard_error("sandbox: SOCKS5 client error: " + result.error().text() +
                                         "\n");
  }
}

}  // namespace sandbox::proxy
