// The relay between two byte streams: both directions at once on the calling task, each passing
// its end of stream on as a half close, until both directions have ended.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "sandbox/proxy/byte_stream.h"

namespace sandbox::proxy {

enum class RelayFailure {
  kEndsRelay,         // the first error of either direction ends both (CONNECT tunnels)
  kEndsItsDirection,  // an error ends its own direction only and is not reported (SOCKS5)
};

// Returns the error that ended the relay (always none for kEndsItsDirection).
boost::asio::awaitable<error_code> relay_streams(ByteStream& first, ByteStream& second,
                                                 RelayFailure failure);

// The relay of an allowed CONNECT: a failure is written on standard error as
// "sandbox: CONNECT tunnel error (session={}): proxy request error: {}".
boost::asio::awaitable<void> run_connect_tunnel(ByteStream& client, ByteStream& target,
                                                const std::string& session_id);

// Writes the failure line of a tunnel that never started or that broke off.
void report_tunnel_error(const std::string& session_id, const error_code& ec);

}  // namespace sandbox::proxy
