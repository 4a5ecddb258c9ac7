// HTTP/1.1 on the client side of the proxy: the checks of a request head's framing, the request
// view made of a parsed head, and the response heads the proxy writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "sandbox/proxy/proxy_request.h"

namespace sandbox::proxy {

using RequestHead = boost::beast::http::request_header<boost::beast::http::fields>;

// A request whose body could be read two ways is refused, since the next hop might read it the
// other way (request smuggling): Transfer-Encoding together with Content-Length, several
// Transfer-Encoding or Content-Length fields, Transfer-Encoding in HTTP/1.0, or a coding list
// other than "chunked" alone (501 when it ends in chunked, 400 otherwise).
struct FramingFault {
  unsigned status;
  std::string_view text;
};
std::optional<FramingFault> check_request_framing(const RequestHead& head);

// The view of a parsed head: method, target split into scheme, authority and path, version and
// the fields (names in lower case, the framing fields left out); `body_chunked` and
// `content_length` come from the parser.
ProxyRequest make_request_view(const RequestHead& head, bool body_chunked,
                               std::optional<uint64_t> content_length);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), computed once a second.
std::string_view http_date();

// How the proxy frames a response body towards an HTTP/1.x client.
enum class ResponseFraming : uint8_t { kNone, kContentLength, kChunked, kUntilClose };

struct ResponseHeadPlan {
  ResponseFraming framing = ResponseFraming::kNone;
  bool keep_alive = true;  // the connection can serve another request afterwards
};

// Writes the status line, the fields (a Date field added when missing), the framing fields and a
// Connection field when the connection's persistence differs from the version's default.
ResponseHeadPlan plan_response(const ProxyResponse& response, bool http10, bool keep_alive,
                               bool request_is_head);
std::string response_head(const ProxyResponse& response, const ResponseHeadPlan& plan, bool http10);
// "HTTP/1.1 100 Continue" and its fields.
std::string interim_head(unsigned status, const HeaderFields& fields);

}  // namespace sandbox::proxy
