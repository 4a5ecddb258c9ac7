/*
 * Turns the destination of a request into scheme, host, port and path, and writes host and port
 * back as one text. request_target picks the authority, or the Host field when there is none, and
 * hands it to parse_authority, which trims it, drops the userinfo and leaves the port digits to
 * parse_port. Failures are returned as kRequest errors, and the first one ends the work.
 */
#include "sandbox/proxy/request_target.h"

#include <charconv>

namespace sandbox::proxy {
namespace {

using policy::ProxyError;
using policy::ProxyErrorKind;

std::unexpected<ProxyError> request_error(std::string message) {
  return std::unexpected(ProxyError{ProxyErrorKind::kRequest, std::move(message)});
}

// Unicode white space at either end (the ASCII ones, NEL, NBSP and the other spaces of the
// White_Space property), over UTF-8.
size_t leading_space(std::string_view s) {
  auto c = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty())
    return 0;
  if (c(0) == ' ' || (c(0) >= 0x09 && c(0) <= 0x0D))
    return 1;
  if (s.size() >= 2 && c(0) == 0xC2 && (c(1) == 0x85 || c(1) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    // The three bytes are packed into one number so that a range is a plain comparison: E2 80 83
    // becomes 0xE28083, which lies between 0xE28080 and 0xE2808A.
    const uint32_t v = (c(0) << 16) | (c(1) << 8) | c(2);
    if (v == 0xE19A80 || (v >= 0xE28080 && v <= 0xE2808A) || v == 0xE280A8 || v == 0xE280A9 ||
        v == 0xE280AF || v == 0xE2819F || v == 0xE38080)
      return 3;
  }
  return 0;
}

size_t trailing_space(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    // The space must fill the tail exactly. For the tail " x" leading_space gives 1 and not 2, so
    // a blank in front of other text is not taken for a trailing one.
    if (leading_space(tail) == len)
      return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = leading_space(s))
    s.remove_prefix(n);
  while (size_t n = trailing_space(s))
    s.remove_suffix(n);
  return s;
}

std::expected<uint16_t, ProxyError> parse_port(std::string_view text) {
  if (text.empty())
    return request_error("cannot parse integer from empty string");
  // One leading '+' is allowed, so "+80" gives 80. A lone "+" is then reported as an invalid
  // digit, not as an empty string.
  if (text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return request_error("invalid digit found in string");
  uint32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9')
      return request_error("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    // Testing after each digit keeps value at 65535 or less before the next step, so it reaches at
    // most 655359 and cannot overflow, however long the text is.
    if (value > 65535)
      return request_error("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

// True for an empty text. That sends "example.com:" on to parse_port, which refuses it, while
// "example.com:8x" stays a host as a whole.
bool all_digits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9')
      return false;
  }
  return true;
}

bool is_header_text(std::string_view value) {
  for (unsigned char ch : value) {
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E))
      return false;
  }
  return true;
}

}  // namespace

std::expected<HostPort, ProxyError> parse_authority(std::string_view authority,
                                                    uint16_t default_port) {
  std::string_view text = trim(authority);
  // The last '@' counts, so "a@b@myhost:81" leaves "myhost:81".
  if (const size_t at = text.rfind('@'); at != std::string_view::npos)
    text.remove_prefix(at + 1);

  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return request_error("invalid IPv6 host");
    HostPort result{std::string(text.substr(1, close - 1)), default_port};
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      auto port = parse_port(rest.substr(1));
      if (!port)
        return std::unexpected(port.error());
      result.port = *port;
    }
    return result;
  }

  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !all_digits(text.substr(colon + 1)))
    return HostPort{std::string(text), default_port};
  auto port = parse_port(text.substr(colon + 1));
  if (!port)
    return std::unexpected(port.error());
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::expected<RequestTarget, ProxyError> request_target(const ProxyRequest& request) {
  RequestTarget target;
  target.scheme = request.scheme.empty() ? "http" : request.scheme;

  std::string_view authority = request.authority;
  if (authority.empty()) {
    const std::string* host = find_header(request.headers, "host");
    if (host == nullptr)
      return request_error("missing host header");
    if (!is_header_text(*host))
      return request_error("failed to convert header to a str");
    authority = *host;
  }

  // Chosen after the scheme has got its fallback, so a request without a scheme gets port 80.
  const uint16_t default_port = target.scheme == "https" ? 443 : 80;
  auto host_port = parse_authority(authority, default_port);
  if (!host_port)
    return std::unexpected(host_port.error());
  target.host = std::move(host_port->host);
  target.port = host_port->port;

  // An authority without a scheme has no path of its own, so "/" is used. When the host came from
  // the Host field, request.authority is empty and the path is kept.
  const bool authority_form = !request.authority.empty() && request.scheme.empty();
  const std::string_view path = request.path_and_query;
  target.path_and_query = std::string(authority_form || path.empty() ? "/" : path);
  return target;
}

std::string format_host_port(std::string_view host, uint16_t port) {
  std::string text;
  // The 8 extra bytes cover two brackets, the colon and up to five port digits.
  text.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace sandbox::proxy
