// Error codes of the proxy's own I/O conditions, and the one display form of an I/O error that
// every message of the proxy uses.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace sandbox::proxy {

using boost::system::error_code;

enum class ProxyIoError {
  kNoAddress = 1,        // "could not resolve to any address"
  kOwnListener,          // the destination is one of this proxy's own listeners
  kEarlyEof,             // the peer ended before a message was complete
  kUpgradeNotCompleted,  // the client went away before its CONNECT answer was sent
};

const boost::system::error_category& proxy_io_category();
error_code make_error_code(ProxyIoError e);

// A system error as the system's message, " (os error ", the code and ")"; any other error as
// its own message.
std::string io_error_text(const error_code& ec);

// The error of the last failed system call (errno).
error_code last_system_error();

// Errors that concern only the one connection an accept produced.
bool is_connection_only_accept_error(const error_code& ec);
// The process or the system has run out of descriptors.
bool is_descriptor_exhaustion(const error_code& ec);

}  // namespace sandbox::proxy

template <>
struct boost::system::is_error_code_enum<sandbox::proxy::ProxyIoError> : std::true_type {};
