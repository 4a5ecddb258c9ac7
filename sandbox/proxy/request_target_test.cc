/*
 * Checks the parsing and formatting of request targets with tables. Each row holds an input, the
 * expected parts and an error text that is empty for success, and one loop per table branches on
 * that text, so a new case needs only a new row. SCOPED_TRACE puts the row into failure messages,
 * because the assertions are shared by all rows of a table.
 */
#include "sandbox/proxy/request_target.h"

#include <gtest/gtest.h>

namespace sandbox::proxy {
namespace {

// In a failing row host and port are not compared, so they stay empty and 0.
struct AuthorityCase {
  std::string_view text;
  std::string_view host;
  uint16_t port;
  std::string_view error;  // empty: success
};

TEST(ParseAuthority, SplitsHostAndPortOrFails) {
  // All rows are parsed with 443 as the default port, so a 443 here means that the text gave no
  // port. The last row puts a two-byte space before the host and a three-byte one after it, which
  // covers both multi-byte branches of the trimming.
  const AuthorityCase cases[] = {
      {"example.com", "example.com", 443, ""},
      {"example.com:8443", "example.com", 8443, ""},
      {"  example.com:81 \t", "example.com", 81, ""},
      {"user:pw@myhost:81", "myhost", 81, ""},
      {"a@b@myhost:81", "myhost", 81, ""},
      {"x@", "", 443, ""},
      {"[::1]", "::1", 443, ""},
      {"[::1]:8080", "::1", 8080, ""},
      {"[::1]junk", "::1", 443, ""},
      {"[]", "", 443, ""},
      {"[::1", "", 0, "invalid IPv6 host"},
      {"[::1]:", "", 0, "cannot parse integer from empty string"},
      {"[::1]:+80", "::1", 80, ""},
      {"[::1]:+", "", 0, "invalid digit found in string"},
      {"[::1]:-1", "", 0, "invalid digit found in string"},
      {"example.com:65536", "", 0, "number too large to fit in target type"},
      {"example.com:65535", "example.com", 65535, ""},
      {"example.com:", "", 0, "cannot parse integer from empty string"},
      {"example.com:8x", "example.com:8x", 443, ""},
      {"fe80::1a", "fe80::1a", 443, ""},
      {"::1", ":", 1, ""},
      {"", "", 443, ""},
      {":80", "", 80, ""},
      {"\xC2\xA0host:1\xE3\x80\x80", "host", 1, ""},
  };
  for (const AuthorityCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_authority(c.text, 443);
    if (c.error.empty()) {
      // Must come before the fields are read, since using the value of a failed result is
      // undefined. The error after << is evaluated only when the check fails, which is when there
      // is one.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, policy::ProxyErrorKind::kRequest);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// `expected` is left default-constructed in rows that name an error.
struct TargetCase {
  const char* name;
  ProxyRequest request;
  RequestTarget expected;
  std::string_view error;
};

// Takes the target already split into its parts. Header names must be given in lower case, because
// find_header compares them exactly.
ProxyRequest make_request(std::string scheme, std::string authority, std::string path,
                          HeaderFields headers = {}) {
  ProxyRequest request;
  request.method = "GET";
  request.scheme = std::move(scheme);
  request.authority = std::move(authority);
  request.path_and_query = std::move(path);
  request.headers = std::move(headers);
  return request;
}

TEST(RequestTarget, FindsSchemeHostPortAndPath) {
  // The rows vary which of scheme, authority and Host field are present. With both an authority
  // "a.test:81" and a Host "b.test:82" the result is a.test and 81.
  const TargetCase cases[] = {
      {"absolute http",
       make_request("http", "example.com", "/a?b"),
       {"http", "example.com", 80, "/a?b"},
       ""},
      {"absolute https without path",
       make_request("https", "example.com", ""),
       {"https", "example.com", 443, "/"},
       ""},
      {"origin form with host",
       make_request("", "", "/x", {{"host", "example.com:8080"}}),
       {"http", "example.com", 8080, "/x"},
       ""},
      {"authority beats host",
       make_request("http", "a.test:81", "/", {{"host", "b.test:82"}}),
       {"http", "a.test", 81, "/"},
       ""},
      {"authority form", make_request("", "a.test:81", ""), {"http", "a.test", 81, "/"}, ""},
      {"other scheme", make_request("ftp", "a.test", "/f"), {"ftp", "a.test", 80, "/f"}, ""},
      {"first host wins",
       make_request("", "", "/", {{"host", "a.test"}, {"host", "b.test"}}),
       {"http", "a.test", 80, "/"},
       ""},
      {"no host", make_request("", "", "/x"), {}, "missing host header"},
      {"host not text",
       make_request("", "", "/x", {{"host", "b\x80.test"}}),
       {},
       "failed to convert header to a str"},
      {"bad port",
       make_request("", "", "/x", {{"host", "a.test:"}}),
       {},
       "cannot parse integer from empty string"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = request_target(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->scheme, c.expected.scheme);
      EXPECT_EQ(result->host, c.expected.host);
      EXPECT_EQ(result->port, c.expected.port);
      EXPECT_EQ(result->path_and_query, c.expected.path_and_query);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// An empty host gets no brackets but keeps the colon, hence ":80".
TEST(FormatHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(format_host_port("example.com", 80), "example.com:80");
  EXPECT_EQ(format_host_port("::1", 443), "[::1]:443");
  EXPECT_EQ(format_host_port("", 80), ":80");
}

}  // namespace
}  // namespace sandbox::proxy
