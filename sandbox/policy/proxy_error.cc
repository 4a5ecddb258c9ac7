/*
 * Renders a ProxyError as text: the kind selects a prefix, and the message follows it unchanged,
 * even when empty.
 */
#include "sandbox/policy/proxy_error.h"

namespace sandbox::policy {

std::string fmt_proxy_error(const ProxyError& error) {
  // Doubles as the fallback: a value outside the four enumerators matches no case and keeps this
  // prefix.
  std::string_view prefix = "proxy io error: ";
  switch (error.kind) {
    case ProxyErrorKind::kIo:
      break;
    case ProxyErrorKind::kStartup:
      prefix = "proxy startup failed: ";
      break;
    case ProxyErrorKind::kPolicy:
      prefix = "proxy policy error: ";
      break;
    case ProxyErrorKind::kRequest:
      prefix = "proxy request error: ";
      break;
  }
  std::string text(prefix);
  text += error.message;
  return text;
}

}  // namespace sandbox::policy
