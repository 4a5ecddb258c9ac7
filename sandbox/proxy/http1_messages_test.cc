/*
 * Tests the head handling on text that has gone through the real Beast parser. parse_head produces
 * the framing verdict and the request view, which the tests compare with tables or pass on through
 * request_target to build_upstream_request. The response test instead builds a response directly
 * and checks the text of its head. The last test mutates valid heads at random and checks the
 * shape of each upstream head that results.
 */
#include "sandbox/proxy/http1_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "sandbox/proxy/request_target.h"
#include "sandbox/proxy/upstream_request.h"

namespace sandbox::proxy {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// When ok is false the other members keep their defaults. When fault is set the request is filled
// in all the same, so a test must look at ok and fault before it relies on the request.
struct Parsed {
  bool ok = false;
  std::optional<FramingFault> fault;
  ProxyRequest request;
};

// Parses a request head the way the session does, and makes its view.
Parsed parse_head(std::string_view text) {
  Parsed parsed;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  // Without eager parsing the parser stops after the head and leaves body bytes alone.
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = 0;
  // One put() may take only part of the text, so the rest is offered again until the head is
  // complete. A head that is cut short ends in an error or with the parser not done, and the n ==
  // 0 test keeps the loop from spinning.
  while (used < text.size() && !parser.is_header_done()) {
    const size_t n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec || n == 0)
      break;
    used += n;
  }
  if (ec || !parser.is_header_done())
    return parsed;
  parsed.ok = true;
  parsed.fault = check_request_framing(parser.get().base());
  std::optional<uint64_t> length;
  // Beast returns a boost::optional, which has to be turned into the std::optional that
  // make_request_view takes.
  if (auto l = parser.content_length())
    length = *l;
  parsed.request = make_request_view(parser.get().base(), parser.chunked(), length);
  return parsed;
}

TEST(MakeRequestView, SplitsEachTargetForm) {
  struct Case {
    std::string head;
    std::string scheme, authority, path;
  };
  const Case cases[] = {
      {"GET http://a.test:81/x?y HTTP/1.1\r\n\r\n", "http", "a.test:81", "/x?y"},
      {"GET HTTP://A.test HTTP/1.1\r\n\r\n", "http", "A.test", ""},
      {"GET http://a.test?q HTTP/1.1\r\n\r\n", "http", "a.test", "/?q"},
      {"GET https://u@a.test/ HTTP/1.1\r\n\r\n", "https", "u@a.test", "/"},
      {"GET /only/path HTTP/1.1\r\nHost: h\r\n\r\n", "", "", "/only/path"},
      {"CONNECT a.test:443 HTTP/1.1\r\n\r\n", "", "a.test:443", ""},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "", "", "*"},
      {"GET ftp://f.test/file HTTP/1.1\r\n\r\n", "ftp", "f.test", "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Parsed parsed = parse_head(c.head);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.request.scheme, c.scheme);
    EXPECT_EQ(parsed.request.authority, c.authority);
    EXPECT_EQ(parsed.request.path_and_query, c.path);
  }
}

// The two equal Content-Length fields get through the parser, as the check of parsed.ok shows, so
// their 400 comes from check_request_framing itself. "Chunked " with a capital and a trailing
// space is accepted because the comparison trims and ignores case.
TEST(CheckRequestFraming, AcceptsOneClearFramingOnly) {
  struct Case {
    std::string fields;
    unsigned status;  // 0: accepted
  };
  const Case cases[] = {
      {"", 0},
      {"Content-Length: 5\r\n", 0},
      {"Transfer-Encoding: chunked\r\n", 0},
      {"Transfer-Encoding: Chunked \r\n", 0},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Parsed parsed = parse_head("POST /x HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.fault ? parsed.fault->status : 0u, c.status);
  }
}

TEST(BuildUpstreamRequest, KeepsEndToEndFieldsAndFramesTheBodyItself) {
  Parsed parsed = parse_head(
      "POST http://a.test:8080/p?q HTTP/1.1\r\nHost: other.test\r\nAccept: one\r\nAccept: two\r\n"
      "Proxy-Authorization: Basic x\r\nProxy-Connection: keep-alive\r\nConnection: X-Drop\r\n"
      "X-Drop: 1\r\nTE: trailers\r\nUpgrade: h2c\r\nKeep-Alive: 5\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(parsed.ok);
  ASSERT_FALSE(parsed.fault);
  auto target = request_target(parsed.request);
  ASSERT_TRUE(target);
  auto upstream = build_upstream_request(parsed.request, *target);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(upstream->framing, UpstreamFraming::kChunked);
  // The host is the one in the request target, not "other.test" from the Host field. X-Drop is
  // gone because the Connection field names it, and transfer-encoding and connection are written
  // anew rather than copied.
  EXPECT_EQ(upstream->head,
            "POST /p?q HTTP/1.1\r\nhost: a.test:8080\r\naccept: one\r\nexpect: 100-continue\r\n"
            "transfer-encoding: chunked\r\nconnection: close\r\n\r\n");
}

TEST(BuildUpstreamRequest, RefusesHostsThatAreNoUriAuthority) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "invalid uri character"}, {"a\"b", "invalid uri character"},
      {"a<b", "invalid uri character"}, {"a/b", "invalid uri character"},
      {"a%b", "invalid authority"},     {"a[b", "invalid authority"},
  };
  for (const auto& [host, message] : cases) {
    ProxyRequest request;
    request.method = "GET";
    auto result = build_upstream_request(request, RequestTarget{"http", host, 80, "/"});
    ASSERT_FALSE(result) << host;
    EXPECT_EQ(result.error().message, message);
  }
  ProxyRequest request;
  request.method = "GET";
  // An IPv6 address is given without brackets and must gain them in the host field, or its colons
  // could not be told from the one before the port.
  auto v6 = build_upstream_request(request, RequestTarget{"http", "::1", 80, "/"});
  ASSERT_TRUE(v6);
  EXPECT_THAT(v6->head, HasSubstr("host: [::1]:80\r\n"));
}

TEST(ResponseHead, FramesForTheClientsVersion) {
  ProxyResponse text = text_response(403, "page");
  // The flags are http10, keep_alive and request_is_head. HTTP/1.1 kept open and HTTP/1.0 closing
  // are the defaults of their versions and need no connection field; HTTP/1.0 kept open has to say
  // so.
  const auto plan = plan_response(text, false, true, false);
  const std::string head = response_head(text, plan, false);
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(head, HasSubstr("content-type: text/plain\r\ncontent-length: 4\r\n"));
  EXPECT_THAT(head, HasSubstr("date: "));
  EXPECT_THAT(head, Not(HasSubstr("connection:")));
  const auto closing = plan_response(text, true, false, false);
  EXPECT_THAT(response_head(text, closing, true), Not(HasSubstr("connection:")));
  EXPECT_THAT(response_head(text, plan_response(text, true, true, false), true),
              HasSubstr("connection: keep-alive\r\n"));
}

// Mutated request heads never crash the head handling, and whatever is sent upstream is one
// well-formed head: no field can smuggle a line break in, and the framing is ours.
TEST(RequestHeadHandling, SurvivesMutatedHeads) {
  const std::string seeds[] = {
      "GET http://a.test:81/x?y HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nConnection: x\r\nX: 1\r\n\r\n",
      "PUT http://[::1]:8/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\nCookie: a=b\r\n\r\n",
      "CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: x\r\n\r\n",
  };
  const std::string_view alphabet =
      ":/ \r\n\t@[]%?#,;=\"\x00\x7f\x80\xff"
      "09azAZ";
  // The fixed seed makes the same program produce the same heads on each run, so a failure can be
  // repeated.
  std::mt19937 rng(424242);
  size_t built = 0;
  for (int iteration = 0; iteration < 30000; ++iteration) {
    std::string text = seeds[iteration % 4];
    // Four edits can erase at most 12 bytes, far fewer than the shortest seed has, so text is
    // never empty and the modulo by text.size() below is valid.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is valid for inserting at the end; overwriting and
      // erasing need a character there and skip that case.
      const size_t at = rng() % (text.size() + 1);
      const char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0:
          if (at < text.size())
            text[at] = ch;
          break;
        case 1:
          text.insert(text.begin() + static_cast<ptrdiff_t>(at), ch);
          break;
        case 2:
          if (at < text.size())
            text.erase(at, 1 + rng() % 3);
          break;
        default:
          text.insert(at, text.substr(rng() % text.size(), rng() % 16));
      }
    }
    Parsed parsed = parse_head(text);
    // A refusal is a good outcome for a damaged head, so the iteration just ends; only heads that
    // pass each step are checked further.
    if (!parsed.ok || parsed.fault || parsed.request.method == "CONNECT")
      continue;
    auto target = request_target(parsed.request);
    if (!target)
      continue;
    auto upstream = build_upstream_request(parsed.request, *target);
    if (!upstream)
      continue;
    ++built;
    const std::string& head = upstream->head;
    ASSERT_TRUE(head.ends_with("\r\n\r\n")) << text;
    // Leaves off the CRLF of the closing blank line. What remains is a run of lines that each end
    // in CRLF, so the loop can insist that none is empty.
    const std::string_view lines(head.data(), head.size() - 2);
    size_t start = 0;
    while (start < lines.size()) {
      const size_t end = lines.find("\r\n", start);
      ASSERT_NE(end, std::string_view::npos);
      const std::string_view line = lines.substr(start, end - start);
      // The line was cut at the first CRLF, so what this can still find is a CR or LF standing
      // alone, which some servers take as a line end.
      ASSERT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << text;
      // An empty line here would end the head early, and the fields after it would be read as
      // body.
      ASSERT_FALSE(line.empty()) << text;
      start = end + 2;
    }
    // Both searches give the same position when the field occurs once, and npos when it is absent;
    // they differ only for a repeated field. The leading line feed ties the match to the start of
    // a line, so "x-content-length:" would not count.
    ASSERT_EQ(head.find("\ntransfer-encoding:"), head.rfind("\ntransfer-encoding:")) << text;
    ASSERT_EQ(head.find("\ncontent-length:"), head.rfind("\ncontent-length:")) << text;
    ASSERT_EQ(head.find("\nproxy-authorization:"), std::string::npos) << text;
    ASSERT_EQ(head.find("\nproxy-connection:"), std::string::npos) << text;
  }
  // Without a minimum the test would also pass if nearly all heads were refused and the checks
  // above hardly ran.
  EXPECT_GT(built, 1000u);
}

}  // namespace
}  // namespace sandbox::proxy
