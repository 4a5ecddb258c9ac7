// The SOCKS5 front end, end to end: curl and raw sockets through the real proxy process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sandbox/proxy/testing/proxy_test.h"

namespace sandbox::proxy::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Takes ints so that values such as 0xFF can be listed without a cast at each use. The result may
// hold NUL bytes, which std::string keeps.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// The port in network order, as it stands at the end of a SOCKS address.
std::string port_bytes(uint16_t port) {
  return bytes({port >> 8, port & 0xFF});
}

class Socks5ProxyTest : public ProxyWithOriginTest {
 protected:
  Socks5ProxyTest() : ProxyWithOriginTest({"127.0.0.2"}) {}

  // The scheme decides who resolves names: with socks5 curl does it and sends an address, with
  // socks5h it sends the name to the proxy.
  std::string socks_url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(proxy_->socks_port());
  }
};

// Fetches one URL by address and one by name, then tells them apart in the decision log: the first
// line holds the IP address in its URL, the second the name localhost.
TEST_F(Socks5ProxyTest, CurlConnectsByAddressAndByName) {
  auto by_address =
      run_command({"curl", "-sS", "-x", socks_url("socks5"), origin_->url("/by-address")});
  ASSERT_EQ(by_address.status, 0) << by_address.err;
  EXPECT_THAT(by_address.out, HasSubstr("\"target\": \"/by-address\""));

  const std::string by_name_url = "http://localhost:" + std::to_string(origin_->port()) + "/n";
  auto by_name = run_command({"curl", "-sS", "-4", "-x", socks_url("socks5h"), by_name_url});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_THAT(by_name.out, HasSubstr("\"target\": \"/n\""));

  const auto lines = log_lines();
  // Exactly one decision per connection. The count is asserted first because the checks below
  // index into the lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr("\"url\":\"socks5://127.0.0.1:" + std::to_string(origin_->port()) + "\""));
  EXPECT_THAT(lines[1], HasSubstr("\"host\":\"localhost\""));
  EXPECT_THAT(lines[1], HasSubstr("\"decision\":\"allow\""));
}

// Sends each request in one piece and compares all that comes back, the error text on stderr and,
// at the end, the logged decisions. The cases share one proxy process, so each also shows that the
// proxy still serves after the ones before it.
TEST_F(Socks5ProxyTest, HostileAndUnsupportedRequestsGetTheirReplies) {
  const std::string greeting = bytes({5, 1, 0});
  const std::string zero_reply = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  // Nothing listens on this port, so connecting to it is refused, which is error 111 on Linux.
  const uint16_t closed_port = unused_port();
  struct Case {
    std::string name;
    std::string sent;
    std::string expected;  // everything the client gets before the close
    std::string error_line;
  };
  // In `expected` the bytes 5, 0 answer the greeting and the rest answers the request. Requests
  // that were parsed get their own address back, as "bind" does with 3, 1, 'a', 0, 80. The name
  // with a NUL is built with an explicit length, since a plain literal would end at the NUL: 9
  // letters, the NUL and the x make the 11 announced in the length byte.
  const Case cases[] = {
      {"socks4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "",
       "SOCKS protocol error: unsupported SOCKS version: 4"},
      {"no methods", bytes({5, 0}), "", "SOCKS protocol error: no authentication methods"},
      {"password only", bytes({5, 1, 2}), bytes({5, 0xFF}),
       "SOCKS protocol error: no acceptable authentication method"},
      {"request version 4", greeting + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
       bytes({5, 0}) + zero_reply, "unsupported SOCKS version in request: 4"},
      {"address type 2", greeting + bytes({5, 1, 0, 2, 1, 2, 3, 4}), bytes({5, 0}) + zero_reply,
       "unsupported address type: 2"},
      {"bad utf-8 name", greeting + bytes({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}),
       bytes({5, 0}) + zero_reply, "invalid domain encoding"},
      {"nul in name",
       greeting + bytes({5, 1, 0, 3, 11}) + std::string("localhost\0x", 11) + bytes({0, 80}),
       bytes({5, 0}) + zero_reply, "control character in domain name"},
      {"bind", greeting + bytes({5, 2, 0, 3, 1, 'a', 0, 80}),
       bytes({5, 0}) + bytes({5, 7, 0, 3, 1, 'a', 0, 80}), "unsupported command: 2"},
      {"denied", greeting + bytes({5, 1, 0, 1, 127, 0, 0, 2, 0, 80}),
       bytes({5, 0}) + bytes({5, 2, 0, 1, 127, 0, 0, 2, 0, 80}),
       "SOCKS policy denied: 127.0.0.2:80 denied by policy"},
      {"refused", greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(closed_port),
       bytes({5, 0}) + bytes({5, 5, 0, 1, 127, 0, 0, 1}) + port_bytes(closed_port),
       "SOCKS IO error: failed to connect to 127.0.0.1:" + std::to_string(closed_port) +
           ": Connection refused (os error 111)"},
      {"own listener",
       greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(proxy_->socks_port()),
       bytes({5, 0}) + bytes({5, 2, 0, 1, 127, 0, 0, 1}) + port_bytes(proxy_->socks_port()),
       "refusing to connect to the proxy's own listener"},
      {"ipv6 unreachable", greeting + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                                             0, 0, 0, 0, 0,    0,    0,    0,    1, 1, 0xBB}),
       "", "failed to connect to [2001:db8::1]:443: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy_->socks_port());
    client.send(c.sent);
    bool closed = false;
    const std::string got = client.read_until_close(5s, &closed);
    EXPECT_TRUE(closed);
    // An empty text leaves the received bytes unchecked. For the IPv6 target the way the connect
    // fails depends on the network of the machine, so no fixed reply can be given.
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
    }
    // The proxy is another process, and its stderr may become visible only after the client has
    // seen the close, so the text is polled for.
    EXPECT_TRUE(eventually([&] {
      return proxy_->stderr_text().find(c.error_line) != std::string::npos;
    })) << proxy_->stderr_text();
  }
  EXPECT_THAT(proxy_->stderr_text(),
              HasSubstr("sandbox: SOCKS5 client error: SOCKS protocol error: "));
  // Decisions: denied, refused, own listener and the IPv6 destination; nothing for the others.
  const auto lines = log_lines();
  // The cases run one after the other, so the first line belongs to "denied", the first case that
  // gets as far as a decision.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("\"decision\":\"deny\""));
  EXPECT_THAT(lines[0], HasSubstr("\"protocol\":\"socks5\""));
}

// Sends greeting, request and an HTTP request at once, so the proxy must pass on the bytes behind
// the SOCKS request as the start of the relayed stream.
TEST_F(Socks5ProxyTest, RelaysBothWaysAndPassesHalfCloses) {
  RawClient client(proxy_->socks_port());
  // The request inside arrives before the proxy's reply and is relayed all the same.
  client.send(bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(origin_->port()) +
              "GET /relayed HTTP/1.1\r\nHost: x\r\n\r\n");
  // 2 bytes answer the greeting and 10 the request: three head bytes, ATYP, four address bytes and
  // the port.
  const std::string replies = client.read_exactly(12, 5s);
  ASSERT_EQ(replies.size(), 12u);
  EXPECT_EQ(replies.substr(0, 2), bytes({5, 0}));
  // Stops before the last two bytes. They are the port of the proxy's own end of the connection,
  // which is not known in advance.
  EXPECT_EQ(replies.substr(2, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  // The client ends its side; the origin's answer still comes back, then the end.
  client.shutdown_send();
  bool closed = false;
  const std::string answer = client.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(answer, HasSubstr("\"target\": \"/relayed\""));
}

// The .invalid domain is reserved and does not resolve. The attempt must still leave one log line,
// with an empty address list, and the client gets reply code 4 with the name it sent.
TEST_F(Socks5ProxyTest, UnresolvableNamesAreDecidedOnTheNameAlone) {
  RawClient client(proxy_->socks_port());
  const std::string name = "nonexistent.invalid";
  // Greeting and request go out together. The length byte before the name is 19 here.
  client.send(bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({0, 80}));
  bool closed = false;
  // The longer limit leaves room for a slow answer from the system's resolver.
  const std::string got = client.read_until_close(20s, &closed);
  EXPECT_EQ(got, bytes({5, 0, 5, 4, 0, 3, static_cast<int>(name.size())}) + name + bytes({0, 80}));
  EXPECT_TRUE(eventually([&] {
    return proxy_->stderr_text().find(
               "failed to connect to nonexistent.invalid:80: could not "
               "resolve to any address") != std::string::npos;
  }));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"resolved_ips\":[]"));
}

}  // namespace
}  // namespace sandbox::proxy::testing

namespace sandbox::proxy::testing {
namespace {

// Uses up the proxy's descriptors with idle clients, counts the lines it writes meanwhile, then
// frees the descriptors and checks that a new client is answered.
TEST(Socks5AcceptLoopTest, BacksOffWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type checks read /proc/self/maps, which fails without a free descriptor and is then
  // reported as a fault of the program.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // With 32 descriptors the proxy soon cannot accept; it must pause, not spin, and serve again
  // once descriptors are free.
  const auto dir = make_temp_dir();
  // prlimit sets the soft and the hard limit to 32 and then runs the proxy, so the limit holds for
  // that process and not for the test.
  ChildProcess proxy({"prlimit", "--nofile=32:32", proxy_program(), "--run-proxy", "--policy-json",
                      "{\"version\":1}"},
                     {}, dir / "stderr.txt");
  // The proxy reports that it is ready with a line starting with "OK ", so no connection is tried
  // before it listens.
  auto line = proxy.read_line(10s);
  ASSERT_TRUE(line && line->rfind("OK ", 0) == 0);
  // The SOCKS port is the last field of that line, after the last space.
  const auto socks_port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
  std::vector<std::unique_ptr<RawClient>> clients;
  // 40 connections cannot fit into 32 descriptors, even before counting those the proxy needs for
  // itself.
  for (int i = 0; i < 40; ++i)
    clients.push_back(std::make_unique<RawClient>(socks_port));
  // At about one failed accept a second, 1.5 seconds give one or two messages, while a loop
  // without a pause would write far more than the 4 allowed below.
  std::this_thread::sleep_for(1500ms);
  std::ifstream in(dir / "stderr.txt");
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Counts all lines of stderr, so any other output would also count towards the limit.
  const auto failures = std::count(err.begin(), err.end(), '\n');
  EXPECT_THAT(err, HasSubstr("sandbox: SOCKS5 accept error: Too many open files (os error 24)"));
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 4);  // about one a second
  // Destroying the clients closes their connections, which lets the proxy release its descriptors.
  // The wait that follows is longer than the pause of about a second between accepts.
  clients.clear();
  std::this_thread::sleep_for(1500ms);
  RawClient client(socks_port);
  // The explicit length is needed because the greeting ends in a NUL, which a plain literal would
  // drop.
  client.send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(client.read_exactly(2, 5s), std::string("\x05\x00", 2));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sandbox::proxy::testing
