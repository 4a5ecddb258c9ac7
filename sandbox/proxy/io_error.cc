/*
 * Carries the proxy's own failures in the same error_code type as system errors, by way of a Boost
 * error category, and turns either kind into display text. Callers make a code from a ProxyIoError
 * and pass it on like any other. The text function and the accept checks look at the category as
 * well as the number, because one value can mean different things in two categories.
 */
#include "sandbox/proxy/io_error.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace sandbox::proxy {
namespace {

// error_category's destructor is protected and non-virtual by design; the one instance is static.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ProxyIoCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "proxy"; }
  std::string message(int value) const override {
    switch (static_cast<ProxyIoError>(value)) {
      case ProxyIoError::kNoAddress:
        return "could not resolve to any address";
      case ProxyIoError::kOwnListener:
        return "refusing to connect to the proxy's own listener";
      case ProxyIoError::kEarlyEof:
        return "early eof";
      case ProxyIoError::kUpgradeNotCompleted:
        return "operation was canceled: upgrade expected but not completed";
    }
    return "proxy error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& proxy_io_category() {
  static const ProxyIoCategory category;
  return category;
}

error_code make_error_code(ProxyIoError e) {
  return {static_cast<int>(e), proxy_io_category()};
}

std::string io_error_text(const error_code& ec) {
  // ECONNREFUSED, 111 on Linux, becomes "Connection refused (os error 111)".
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  // Asio keeps eof in a category of its own, so it gets past the test above; the text matches that
  // of kEarlyEof.
  if (ec == boost::asio::error::eof)
    return "early eof";
  return ec.message();
}

error_code last_system_error() {
  return {errno, boost::system::system_category()};
}

bool is_connection_only_accept_error(const error_code& ec) {
  const int v = ec.value();
  // kNoAddress has the value 1, as EPERM has on Linux; without the category test it would pass for
  // an accept error.
  return ec.category() == boost::system::system_category() &&
         (v == ECONNABORTED || v == ECONNREFUSED || v == ECONNRESET || v == EPROTO || v == EPERM ||
          v == EINTR || v == EAGAIN);
}

bool is_descriptor_exhaustion(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
          ec.value() == ENOMEM);
}

}  // namespace sandbox::proxy
