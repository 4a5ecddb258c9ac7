// The HTTP/1.1 side of the proxy, end to end: curl and raw sockets through the real proxy
// process to a real origin server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/proxy/testing/proxy_test.h"

namespace sandbox::proxy::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives the proxy from the client's side and checks each exchange from what the client receives,
// what the origin echoes back as JSON, and what the proxy writes to its log and stderr. Curl
// covers ordinary client behaviour, while raw sockets send bytes that curl would not produce or
// would split differently. The fixture's proxy_ and origin_ are shared by the steps within a test,
// so expected log counts and indices depend on how many requests that test has sent through the
// proxy and in what order.
class Http1ProxyTest : public ProxyWithOriginTest {
 protected:
  Http1ProxyTest() : ProxyWithOriginTest({"127.0.0.2", "10.0.0.0/8"}) {}

  std::string origin_authority() const { return "127.0.0.1:" + std::to_string(origin_->port()); }

  // Sends raw bytes to the proxy's HTTP port and returns everything until it closes.
  std::string exchange(std::string_view request, bool* closed = nullptr,
                       std::chrono::milliseconds timeout = 5s) {
    // A new connection for each call, so a response cannot contain leftovers of an earlier
    // exchange. The default 5s leaves room for the session's graceful close, which drains input
    // for at most one second.
    RawClient client(proxy_->http_port());
    client.send(request);
    return client.read_until_close(timeout, closed);
  }
};

TEST_F(Http1ProxyTest, CurlTunnelsThroughConnect) {
  auto result = run_command({"curl", "-sS", "-p", "-x", proxy_->http_url(), origin_->url("/hi")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\"target\": \"/hi\""));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"protocol\":\"connect\""));
  EXPECT_THAT(lines[0], HasSubstr("\"decision\":\"allow\""));
  EXPECT_THAT(lines[0], HasSubstr("\"port\":" + std::to_string(origin_->port())));
  EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(Http1ProxyTest, CurlForwardsPlainRequestsWithoutHopByHopFields) {
  // Connection names X-Hop, which makes that field hop-by-hop for this request only; X-Keep is not
  // named and has to survive.
  auto result =
      run_command({"curl", "-sS", "-x", proxy_->http_url(), "-H", "Proxy-Authorization: Basic eDp5",
                   "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "X-Keep: 2", "-H",
                   "Keep-Alive: 5", origin_->url("/a?b=1")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\"target\": \"/a?b=1\""));
  EXPECT_THAT(result.out, HasSubstr("\"version\": \"HTTP/1.1\""));
  EXPECT_THAT(result.out, HasSubstr("[\"host\", \"" + origin_authority() + "\"]"));
  EXPECT_THAT(result.out, HasSubstr("[\"x-keep\", \"2\"]"));
  EXPECT_THAT(result.out, Not(HasSubstr("x-hop")));
  // Covers Proxy-Authorization as well as the Proxy-Connection field that curl adds by itself when
  // it talks to an HTTP proxy.
  EXPECT_THAT(result.out, Not(HasSubstr("proxy-")));
  // Catches both the Keep-Alive field and a forwarded Connection field, whose value would contain
  // the same word.
  EXPECT_THAT(result.out, Not(HasSubstr("keep-alive")));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"protocol\":\"http\""));
}

TEST_F(Http1ProxyTest, Http10RequestsGoUpstreamAsHttp10) {
  auto result = run_command({"curl", "-sS", "-0", "-x", proxy_->http_url(), origin_->url("/v")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\"version\": \"HTTP/1.0\""));
}

TEST_F(Http1ProxyTest, RequestBodiesAreFramedAgain) {
  // A chunked body from the client goes upstream chunked by the proxy; a sized one keeps its
  // length; 100-continue is passed back so curl does not wait for its time-out.
  auto chunked =
      run_command({"curl", "-sS", "-x", proxy_->http_url(), "-H", "Transfer-Encoding: chunked",
                   "--data-binary", "hello-body", origin_->url("/post")});
  ASSERT_EQ(chunked.status, 0) << chunked.err;
  EXPECT_THAT(chunked.out, HasSubstr("\"body\": \"hello-body\""));
  EXPECT_THAT(chunked.out, HasSubstr("[\"transfer-encoding\", \"chunked\"]"));

  const auto start = std::chrono::steady_clock::now();
  // Curl sends the body anyway once its wait for the interim response runs out, so a lost 100
  // would not fail the request, only delay it. The wait is raised to 8s so that the delay is
  // clearly longer than the 5s bound checked below.
  auto expect =
      run_command({"curl", "-sS", "-x", proxy_->http_url(), "--expect100-timeout", "8", "-H",
                   "Expect: 100-continue", "--data-binary", "with-expect", origin_->url("/post")});
  ASSERT_EQ(expect.status, 0) << expect.err;
  EXPECT_THAT(expect.out, HasSubstr("\"body\": \"with-expect\""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Http1ProxyTest, RefusalsAndFailuresAreAnswered) {
  // The proxy's own listener is on an allowed address, so the refusal to connect to it has to come
  // from a separate check and not from the deny list.
  const std::string own = "127.0.0.1:" + std::to_string(proxy_->http_port());
  const std::string closed_port = "127.0.0.1:" + std::to_string(unused_port());
  struct Case {
    std::string request;
    std::string status_line;
    std::string body_part;
  };
  const Case cases[] = {
      {"CONNECT 127.0.0.2:443 HTTP/1.1\r\nHost: 127.0.0.2:443\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "Blocked by sandbox network policy\nDestination: 127.0.0.2:443\nReason: deny list\n"
       "Matched rule: 127.0.0.2\n"},
      {"CONNECT /only-a-path HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Missing CONNECT authority"},
      {"CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "proxy request error: number too large to fit in target type"},
      {"CONNECT " + closed_port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "Failed to connect to target: Connection refused (os error 111)"},
      {"CONNECT " + own + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "Failed to connect to target: refusing to connect to the proxy's own listener"},
      {"GET https://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Destination: 127.0.0.1:443\nReason: unsupported protocol\n"},
      {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "proxy request error: missing host header"},
      {"GET http://" + closed_port + "/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "error trying to connect: Connection refused (os error 111)"},
      {"GET http://" + own + "/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "error trying to connect: refusing to connect to the proxy"},
      {"GET http://10.1.2.3/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "Matched rule: 10.0.0.0_8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    bool closed = false;
    // The plain requests ask for Connection: close, but the CONNECT ones need not: the session
    // ends the connection after any CONNECT that did not become a tunnel.
    const std::string response = exchange(c.request, &closed);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line);
    EXPECT_THAT(response, HasSubstr("content-type: text/plain\r\n"));
    EXPECT_THAT(response, HasSubstr(c.body_part));
    EXPECT_TRUE(closed);
  }
  const std::string err = proxy_->stderr_text();
  // The session id differs between runs, so the message is matched in two parts around it.
  EXPECT_THAT(err, HasSubstr("sandbox: CONNECT target connection failed (session="));
  EXPECT_THAT(err, HasSubstr("): Connection refused (os error 111)\n"));
  // Denied and allowed destinations are logged; requests refused before a decision are not.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], HasSubstr("\"decision\":\"deny\""));
  EXPECT_THAT(lines[0], HasSubstr("\"reason\":\"deny_list\""));
  EXPECT_THAT(lines[3], HasSubstr("\"protocol\":\"https\""));
  EXPECT_THAT(lines[3], HasSubstr("\"reason\":\"unsupported_protocol\""));
  // The https refusal is logged without any resolved address.
  EXPECT_THAT(lines[3], HasSubstr("\"resolved_ips\":[]"));
}

TEST_F(Http1ProxyTest, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  const std::string target = "POST http://" + origin_authority() + "/front HTTP/1.1\r\n";
  // Sent directly behind each ambiguous request, in the same write. If the proxy carried on after
  // the refusal, or settled on one reading of the length, this could be taken for a request of its
  // own and reach the origin.
  const std::string smuggled = "GET http://" + origin_authority() + "/smuggled HTTP/1.1\r\n\r\n";
  struct Case {
    std::string fields;
    std::string body;
    std::string status_line;
  };
  // In the first two cases the chunked body ends after 5 bytes, while a length of 6 would also
  // take the G of the following GET. With lengths 3 and 4, the d of "abcd" belongs either to the
  // body or to the next request. Repeated lengths are refused even when they agree. The last
  // literal is split because \x0b followed by the c of "chunked" would be read as one longer hex
  // escape.
  const Case cases[] = {
      {"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 6\r\n", "0\r\n\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: gzip\r\n", "", "HTTP/1.1 400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", "HTTP/1.1 501"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", "HTTP/1.1 400"},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "abc", "HTTP/1.1 400"},
      {"Content-Length: 3, 3\r\n", "abc", "HTTP/1.1 400"},
      {"Content-Length: +3\r\n", "abc", "HTTP/1.1 400"},
      {"Transfer-Encoding : chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding:\x0b"
       "chunked\r\n",
       "0\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    bool closed = false;
    const std::string response = exchange(target + c.fields + "\r\n" + c.body + smuggled, &closed);
    // Twelve characters hold the version and the status code, "HTTP/1.1 400", and leave out the
    // reason phrase.
    EXPECT_EQ(response.substr(0, 12), c.status_line);
    EXPECT_TRUE(closed);
  }
  // HTTP/1.0 cannot carry Transfer-Encoding.
  const std::string response =
      exchange("POST http://" + origin_authority() +
               "/front HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
  // The answer says HTTP/1.1 although the request was HTTP/1.0: refusals made before the handler
  // runs are built without regard to the client's version.
  EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 400");
  // Asks the origin directly, without -x, so this query adds no line to the proxy's log, which
  // must be empty below.
  auto seen = run_command({"curl", "-sS", origin_->url("/requests")});
  EXPECT_THAT(seen.out, Not(HasSubstr("smuggled")));
  EXPECT_THAT(seen.out, Not(HasSubstr("front")));
  // Framing is checked before the request is handed to the policy, so there is no decision to log.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Http1ProxyTest, TruncatedAndMalformedHeadsCloseTheConnection) {
  // Heads cut inside a field, inside the request line and after a single byte.
  const std::string cases[] = {
      "GET http://" + origin_authority() + "/ HTTP/1.1\r\nHost: x",
      "GET http://" + origin_authority() + "/",
      "G",
  };
  for (const std::string& request : cases) {
    RawClient client(proxy_->http_port());
    client.send(request);
    // Ends only the sending side. The proxy sees the end of input, while the test can still read
    // and so prove that no answer was written.
    client.shutdown_send();
    bool closed = false;
    EXPECT_EQ(client.read_until_close(5s, &closed), "");
    EXPECT_TRUE(closed);
  }
  bool closed = false;
  const std::string garbage = exchange("\x01\x02 nonsense\r\n\r\n", &closed);
  EXPECT_EQ(garbage.substr(0, 12), "HTTP/1.1 400");
  EXPECT_TRUE(closed);
  // 70000 bytes in one field exceed the session's header limit of 64 * 1024 = 65536, which has its
  // own status, 431, instead of the general 400.
  const std::string huge = exchange("GET http://" + origin_authority() +
                                        "/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
                                    &closed);
  EXPECT_EQ(huge.substr(0, 12), "HTTP/1.1 431");
  // The proxy is still serving.
  auto result = run_command({"curl", "-sS", "-x", proxy_->http_url(), origin_->url("/after")});
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(Http1ProxyTest, RefusedRequestWithUnreadBodyClosesTheConnection) {
  // The body is never read, so it must not be taken for a second request.
  RawClient client(proxy_->http_port());
  // The body is itself a well-formed request, and the declared length covers all of it. The
  // refusal leaves the parser unfinished, and the session closes in that state even if the client
  // would have kept the connection.
  client.send(
      "POST http://127.0.0.2/ HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 38\r\n\r\n"
      "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
  bool closed = false;
  const std::string response = client.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 403");
  // Searching from offset 1 skips the status line at offset 0; another match would be an answer to
  // the body.
  EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(Http1ProxyTest, PersistentConnectionsOpenOneUpstreamConnectionPerRequest) {
  RawClient client(proxy_->http_port());
  const std::string get = "GET http://" + origin_authority() + "/one HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests go out in one write, so the second is already in the session's buffer while the
  // first is being handled.
  client.send(get + get);
  // The connection stays open after the answers, so the read stops at the second echoed target
  // instead of waiting for a close.
  const std::string responses = client.read_until("\"target\": \"/one\"", 2, 5s);
  size_t count = 0;
  for (size_t at = responses.find("HTTP/1.1 200"); at != std::string::npos;
       at = responses.find("HTTP/1.1 200", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_THAT(responses, HasSubstr("x-origin: yes"));
}

TEST_F(Http1ProxyTest, ResponsesStreamAsTheyArrive) {
  RawClient client(proxy_->http_port());
  client.send("GET http://" + origin_authority() + "/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // The short limit makes this read end before the second part is due. A proxy that collected the
  // whole response first would show either nothing or both parts here.
  const std::string early = client.read_exactly(200, 500ms);
  EXPECT_THAT(early, HasSubstr("first-part"));
  EXPECT_THAT(early, Not(HasSubstr("second-part")));
  const std::string rest = client.read_until("second-part", 1, 3s);
  EXPECT_THAT(rest, HasSubstr("second-part"));

  // HEAD: the origin's length, no body; a body ended by close reaches an HTTP/1.0 client whole.
  bool closed = false;
  const std::string head = exchange(
      "HEAD http://" + origin_authority() + "/big?n=12345 HTTP/1.1\r\nConnection: close\r\n\r\n",
      &closed);
  EXPECT_THAT(head, HasSubstr("content-length: 12345\r\n"));
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  const std::string until_close =
      exchange("GET http://" + origin_authority() + "/close HTTP/1.0\r\n\r\n", &closed);
  EXPECT_TRUE(closed);
  // The body has to follow the blank line directly. HTTP/1.0 has no chunked coding, so a chunk
  // size at this point would reach the client as content.
  EXPECT_THAT(until_close, HasSubstr("\r\n\r\nuntil-close"));
}

TEST_F(Http1ProxyTest, TunnelCarriesBytesSentWithTheConnectHead) {
  // The request inside the tunnel arrives in the same segment as the CONNECT head.
  RawClient client(proxy_->http_port());
  // The session hands bytes left in its buffer to the tunnel before relaying; if they were
  // dropped, the origin would never see this request. Its Connection: close lets the origin end
  // the exchange, which ends the read below.
  client.send("CONNECT " + origin_authority() + " HTTP/1.1\r\n\r\nGET /inner HTTP/1.1\r\nHost: " +
              origin_authority() + "\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string response = client.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
  // These 17 characters are the proxy's own answer to CONNECT; the origin's response comes after
  // it as tunnel data.
  EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_THAT(response, HasSubstr("\"target\": \"/inner\""));
}

}  // namespace
}  // namespace sandbox::proxy::testing
