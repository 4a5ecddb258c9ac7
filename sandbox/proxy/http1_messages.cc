/*
 * Checks HTTP/1.x request heads, turns them into the proxy's own request view, and writes response
 * heads as text. On the request side check_request_framing is the one that looks at the raw
 * framing fields; make_request_view drops them and relies on what the parser found. On the
 * response side plan_response decides framing and persistence, and response_head writes the fields
 * that fit that plan, so both must be given the same response and http10 value. The only state
 * kept between calls is the date text, one per thread.
 */
#include "sandbox/proxy/http1_messages.h"

#include <chrono>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "common/ascii.h"

namespace sandbox::proxy {
namespace {

namespace http = boost::beast::http;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty())
    return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front()))
    return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Names and values go out unchanged, so they must not contain line breaks.
void append_fields(std::string& out, const HeaderFields& fields) {
  for (const HeaderField& field : fields) {
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
}

std::string_view reason_of(const ProxyResponse& response) {
  if (!response.reason.empty())
    return response.reason;
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  return {reason.data(), reason.size()};
}

}  // namespace

// Only the last value of each framing field is kept, which is enough because a repeated field is
// refused whatever its values are.
std::optional<FramingFault> check_request_framing(const RequestHead& head) {
  size_t transfer_encodings = 0;
  size_t content_lengths = 0;
  std::string_view coding;
  std::string_view length;
  for (const auto& field : head) {
    if (field.name() == http::field::transfer_encoding) {
      ++transfer_encodings;
      coding = {field.value().data(), field.value().size()};
    } else if (field.name() == http::field::content_length) {
      ++content_lengths;
      length = {field.value().data(), field.value().size()};
    }
  }
  // A list such as "5, 5" in one field is the same as two fields, so a comma is refused too, even
  // when the numbers agree.
  if (content_lengths > 1 || length.find(',') != std::string_view::npos)
    return FramingFault{400, "ambiguous Content-Length"};
  if (transfer_encodings == 0)
    return std::nullopt;
  if (head.version() < 11)
    return FramingFault{400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (content_lengths > 0)
    return FramingFault{400, "Transfer-Encoding together with Content-Length"};
  if (transfer_encodings > 1)
    return FramingFault{400, "several Transfer-Encoding fields"};
  coding = trim_ows(coding);
  if (common::ascii_iequals(coding, "chunked"))
    return std::nullopt;
  // Only the last coding matters here: "gzip, chunked" has the tail "chunked" and gives 501, while
  // "chunked, gzip" has the tail "gzip" and gives 400.
  const size_t comma = coding.rfind(',');
  if (comma != std::string_view::npos &&
      common::ascii_iequals(trim_ows(coding.substr(comma + 1)), "chunked"))
    return FramingFault{501, "unsupported transfer coding"};
  return FramingFault{400, "unsupported transfer coding"};
}

ProxyRequest make_request_view(const RequestHead& head, bool body_chunked,
                               std::optional<uint64_t> content_length) {
  ProxyRequest request;
  request.method = std::string(head.method_string());
  request.version = head.version() >= 11 ? HttpVersion::kHttp11 : HttpVersion::kHttp10;

  const std::string_view target(head.target().data(), head.target().size());
  const size_t scheme_end = target.find("://");
  if (!target.empty() && target.front() == '/') {
    request.path_and_query = std::string(target);
  } else if (target == "*") {
    request.path_and_query = "*";
  } else if (scheme_end != std::string_view::npos && valid_scheme(target.substr(0, scheme_end))) {
    std::string scheme(target.substr(0, scheme_end));
    for (char& ch : scheme)
      ch = common::ascii_lower(ch);
    request.scheme = std::move(scheme);
    const std::string_view rest = target.substr(scheme_end + 3);
    const size_t path_start = rest.find_first_of("/?#");
    request.authority = std::string(rest.substr(0, path_start));
    if (path_start != std::string_view::npos) {
      std::string_view path = rest.substr(path_start);
      path = path.substr(0, path.find('#'));
      request.path_and_query = path.front() == '?' ? "/" + std::string(path) : std::string(path);
    }
  } else {
    // The "a.test:443" of a CONNECT ends here, and so does any text that fits none of the forms
    // above; it is not checked at this point.
    request.authority = std::string(target);
  }

  for (const auto& field : head) {
    if (field.name() == http::field::transfer_encoding ||
        field.name() == http::field::content_length)
      continue;
    std::string name(field.name_string());
    for (char& ch : name)
      ch = common::ascii_lower(ch);
    request.headers.push_back({std::move(name), std::string(field.value())});
  }

  request.content_length = body_chunked ? std::nullopt : content_length;
  // "Content-Length: 0" leaves content_length at 0 but has_body false, so a stated length does not
  // imply a body.
  request.has_body = body_chunked || (content_length && *content_length > 0);
  return request;
}

// The view points into this thread's buffer, which a later call on the same thread may overwrite:
// copy the text to keep it, as response_head does.
std::string_view http_date() {
  static thread_local std::time_t cached_second = 0;
  static thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return text;
}

ResponseHeadPlan plan_response(const ProxyResponse& response, bool http10, bool keep_alive,
                               bool request_is_head) {
  ResponseHeadPlan plan;
  plan.keep_alive = keep_alive;
  const bool no_content = response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
  // A response without a body stream carries its content in text, whose size is known.
  const bool length_known = !response.body || response.body_length;
  if (no_content || request_is_head || response.bodiless)
    plan.framing = ResponseFraming::kNone;
  else if (length_known)
    plan.framing = ResponseFraming::kContentLength;
  else if (!http10)
    plan.framing = ResponseFraming::kChunked;
  else
    plan.framing = ResponseFraming::kUntilClose;
  // The client recognises the end of such a body only by the connection closing, so the caller's
  // wish to keep it open is overruled.
  if (plan.framing == ResponseFraming::kUntilClose)
    plan.keep_alive = false;
  return plan;
}

std::string response_head(const ProxyResponse& response, const ResponseHeadPlan& plan,
                          bool http10) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_of(response);
  head += "\r\n";
  // A date that the response already carries is kept, so that the head does not end up with two.
  if (find_header(response.headers, "date") == nullptr) {
    head += "date: ";
    head += http_date();
    head += "\r\n";
  }
  append_fields(head, response.headers);
  // The length is written even when the plan sends no body, so the answer to a HEAD request states
  // the size a GET would have had.
  const std::optional<uint64_t> length =
      response.body ? response.body_length : std::optional<uint64_t>(response.text.size());
  // HTTP forbids Content-Length in 1xx and 204 responses and in the 200 that opens a tunnel, where
  // the bytes after the head belong to the tunnel.
  const bool may_have_length = response.status != 204 && response.status >= 200 &&
                               !(response.status == 200 && response.tunnel);
  if (plan.framing == ResponseFraming::kChunked) {
    head += "transfer-encoding: chunked\r\n";
  } else if (length && may_have_length && plan.framing != ResponseFraming::kUntilClose) {
    head += "content-length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  if (!plan.keep_alive && !http10)
    head += "connection: close\r\n";
  if (plan.keep_alive && http10)
    head += "connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

// The final response has its own head later, so this one gets no date, framing or connection
// field.
std::string interim_head(unsigned status, const HeaderFields& fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  append_fields(head, fields);
  head += "\r\n";
  return head;
}

}  // namespace sandbox::proxy
