/*
 * Builds the head of the request sent to the origin and picks the framing of its body.
 * build_upstream_request checks the target's authority, writes the request line and host from the
 * target, copies the client's fields that end_to_end_fields lets through, and then adds length,
 * coding and connection fields of its own. The client's versions of those are dropped, so the head
 * states the framing chosen here. Field names are compared byte by byte and must arrive in lower
 * case.
 */
#include "sandbox/proxy/upstream_request.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"

namespace sandbox::proxy {
namespace {

using policy::ProxyError;
using policy::ProxyErrorKind;

constexpr std::array<std::string_view, 10> kConnectionFields = {
    "connection", "keep-alive",     "proxy-connection", "te",  "trailer", "transfer-encoding",
    "upgrade",    "http2-settings", "content-length",   "host"};

// The comma-separated names a Connection field lists, in lower case.
void add_listed_names(std::string_view value, std::vector<std::string>& names) {
  // For "close, X-Foo" the first token ends at 5, the second starts at 6 and gives x-foo, and
  // start becomes 13, past the size of 12. Empty items, as in "a,,b", are skipped.
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos)
      end = value.size();
    std::string_view token = value.substr(start, end - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
      token.remove_suffix(1);
    if (!token.empty()) {
      std::string name(token);
      for (char& ch : name)
        ch = common::ascii_lower(ch);
      names.push_back(std::move(name));
    }
    start = end + 1;
  }
}

bool is_unreserved_or_sub_delim(unsigned char ch) {
  // Spaces, control characters and bytes above 127 match nothing here, so authority_fault()
  // refuses a host that holds a line break before it reaches the head.
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
    return true;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(ch)) != std::string_view::npos;
}

// Checks an authority as a URI parser would: only URI characters, no path, query or fragment,
// balanced brackets around an IPv6 host, one port colon, no '%' outside brackets.
std::optional<std::string> authority_fault(std::string_view authority) {
  for (unsigned char ch : authority) {
    if (ch == '/' || ch == '?' || ch == '#')
      return "invalid uri character";
    if (!is_unreserved_or_sub_delim(ch) && ch != ':' && ch != '[' && ch != ']' && ch != '%' &&
        ch != '@')
      return "invalid uri character";
  }
  if (authority.empty())
    return "invalid authority";
  // [::1]:443 has two colons inside and one outside and passes; ::1:443 without brackets has three
  // outside and is refused, since host and port could not be told apart.
  size_t colons_outside = 0;
  size_t colons_inside = 0;
  bool inside = false;
  bool seen_close = false;
  for (char ch : authority) {
    if (ch == '[') {
      if (inside || seen_close)
        return "invalid authority";
      inside = true;
    } else if (ch == ']') {
      if (!inside)
        return "invalid authority";
      inside = false;
      seen_close = true;
    } else if (ch == ':') {
      ++(inside ? colons_inside : colons_outside);
    } else if (ch == '%' && !inside) {
      return "invalid authority";
    }
  }
  // Eight colons are the most an IPv6 address can hold, as in 1:2:3:4:5:6:7::.
  if (inside || colons_outside > 1 || colons_inside > 8)
    return "invalid authority";
  return std::nullopt;
}

}  // namespace

HeaderFields end_to_end_fields(const HeaderFields& fields, bool is_request) {
  // Names are gathered before any field is judged, as Connection may follow a field it lists: with
  // "connection: x-trace", an x-trace field is dropped wherever it stands.
  std::vector<std::string> listed;
  for (const HeaderField& field : fields) {
    if (field.name == "connection" || field.name == "proxy-connection")
      add_listed_names(field.value, listed);
  }
  HeaderFields kept;
  kept.reserve(fields.size());
  for (const HeaderField& field : fields) {
    if (std::find(kConnectionFields.begin(), kConnectionFields.end(), field.name) !=
        kConnectionFields.end())
      continue;
    // These credentials are meant for the proxy, not the origin.
    if (is_request && field.name == "proxy-authorization")
      continue;
    if (std::find(listed.begin(), listed.end(), field.name) != listed.end())
      continue;
    kept.push_back(field);
  }
  return kept;
}

std::expected<UpstreamRequest, ProxyError> build_upstream_request(const ProxyRequest& request,
                                                                  const RequestTarget& target) {
  const std::string authority = format_host_port(target.host, target.port);
  if (auto fault = authority_fault(authority))
    return std::unexpected(ProxyError{ProxyErrorKind::kRequest, std::move(*fault)});

  UpstreamRequest upstream;
  upstream.head_request = request.method == "HEAD";
  const bool http10 = request.version == HttpVersion::kHttp10;

  std::string& head = upstream.head;
  head.reserve(256);
  head += request.method;
  head += ' ';
  head += target.path_and_query;
  head += http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  head += "host: ";
  head += authority;
  head += "\r\n";

  // One value per name, the first; HTTP/2 clients may split Cookie into several fields, which
  // HTTP/1.1 needs joined.
  const HeaderFields fields = end_to_end_fields(request.headers, /*is_request=*/true);
  // The views point into fields, which must stay unchanged while they are used.
  std::vector<std::string_view> written;
  for (const HeaderField& field : fields) {
    if (std::find(written.begin(), written.end(), field.name) != written.end())
      continue;
    written.push_back(field.name);
    head += field.name;
    head += ": ";
    // Cookies a=1 and b=2 become one line, "cookie: a=1; b=2", at the place of the first; the
    // others are then skipped as already written.
    if (field.name == "cookie" && request.version == HttpVersion::kHttp2) {
      bool first = true;
      for (const HeaderField& cookie : fields) {
        if (cookie.name != "cookie")
          continue;
        if (!first)
          head += "; ";
        head += cookie.value;
        first = false;
      }
    } else {
      head += field.value;
    }
    head += "\r\n";
  }

  // A known length wins over chunking, so the head never states both. A length of 0 is still
  // written, but with kNoBody exchange_with_origin starts no pump.
  if (request.content_length) {
    upstream.framing =
        *request.content_length > 0 ? UpstreamFraming::kContentLength : UpstreamFraming::kNoBody;
    head += "content-length: " + std::to_string(*request.content_length) + "\r\n";
  } else if (request.has_body) {
    // A body of unknown length only comes from HTTP/1.1 chunked or HTTP/2 requests.
    upstream.framing = UpstreamFraming::kChunked;
    head += "transfer-encoding: chunked\r\n";
  }
  // The connection serves this one request.
  if (!http10)
    head += "connection: close\r\n";
  head += "\r\n";
  return upstream;
}

}  // namespace sandbox::proxy
