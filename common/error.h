// Errors as values. An Error carries a message and, optionally, the error that caused it; each
// layer that passes an error on may wrap it in a context (`std::move(err).context("...")`).
// Operating-system errors keep their errno value so callers can test for a kind (for example
// EEXIST) without parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The error of a failed system call: the system's text for `errno_value`.
  static Error from_errno(int errno_value);

  // This error wrapped as the cause of a new outer error with the given message.
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno value of an operating-system error, 0 for every other error.
  int os_error() const { return os_error_; }

  // The whole chain on one line, outermost message first, joined by ": ".
  std::string chain() const;

 private:
  std::string message_;
  int os_error_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int errno_value) {
  return std::unexpected(Error::from_errno(errno_value));
}

}  // namespace common
