#include "common/error.h"

#include <cstring>

namespace common {

Error Error::from_errno(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  Error error{std::string(text)};
  error.os_error_ = errno_value;
  return error;
}

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* cause = this->cause(); cause != nullptr; cause = cause->cause()) {
    text += ": ";
    text += cause->message();
  }
  return text;
}

}  // namespace common
