// The request/response view that the HTTP/1.1 and HTTP/2 sessions produce and consume, so that
// the handlers of CONNECT and of plain requests exist once for both protocols.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sandbox/proxy/io_error.h"
#include "sandbox/proxy/tcp_stream.h"

namespace sandbox::proxy {

// (TcpStream: the connected target of an allowed CONNECT)

enum class HttpVersion : uint8_t { kHttp10, kHttp11, kHttp2 };

// Names are held in lower case.
struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

// The first value of `name` (lower case), none when absent.
const std::string* find_header(const HeaderFields& headers, std::string_view name);

// A message body read in pieces; 0 bytes means the body has ended.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::pair<error_code, size_t>> read_some(
      std::span<char> buffer) = 0;
};

// What a handler may send to the client before the final answer (1xx responses).
class InterimSink {
 public:
  virtual ~InterimSink() = default;
  virtual boost::asio::awaitable<void> send_interim(unsigned status,
                                                    const HeaderFields& headers) = 0;
};

struct ProxyRequest {
  std::string method;
  std::string scheme;          // empty when the target has none
  std::string authority;       // empty when the target has none
  std::string path_and_query;  // empty when the target has none
  HttpVersion version = HttpVersion::kHttp11;
  HeaderFields headers;  // without the fields that frame the body
  // The body: absent, of a known length, or of a length known only at its end.
  bool has_body = false;
  std::optional<uint64_t> content_length;
  BodySource* body = nullptr;      // owned by the session; null when there is no body
  InterimSink* interim = nullptr;  // null when the client cannot take 1xx responses
};

// An upstream response body; finish() stops whatever still feeds the upstream request and
// waits until it has let go of the client's request body.
class ResponseBody : public BodySource {
 public:
  virtual boost::asio::awaitable<void> finish() = 0;
};

struct ProxyResponse {
  unsigned status = 200;
  std::string reason;                   // the origin's reason phrase; empty for the standard one
  HeaderFields headers;                 // without hop-by-hop and framing fields
  std::string text;                     // the whole body when `body` is null
  std::unique_ptr<ResponseBody> body;   // a streamed body
  std::optional<uint64_t> body_length;  // of a streamed body, when known in advance
  bool bodiless = false;                // an answer to HEAD, or a 204 or 304
  std::unique_ptr<TcpStream> tunnel;    // an allowed CONNECT: the connected target
};

// 403, 400 and 502 answers: "content-type: text/plain" and the text as body.
ProxyResponse text_response(unsigned status, std::string text);

}  // namespace sandbox::proxy
