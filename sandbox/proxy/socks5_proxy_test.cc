// The SOCKS5 front end, end to end: curl and raw sockets through the real proxy process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/proxy/testing/proxy_fixture.h"

namespace sandbox::proxy::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

std::string port_bytes(uint16_t port) {
  return bytes({port >> 8, port & 0xFF});
}

class Socks5ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origin_ = new OriginServer(); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  void SetUp() override {
    log_dir_ = make_temp_dir();
    proxy_ = std::make_unique<ProxyUnderTest>(
        policy_json("allow", {}, {"127.0.0.2"}, (log_dir_ / "decisions.jsonl")));
  }
  void TearDown() override {
    // A sanitizer build of the proxy reports what it found on its standard error.
    EXPECT_THAT(proxy_->stderr_text(), ::testing::Not(HasSubstr("Sanitizer")));
    proxy_.reset();
    std::filesystem::remove_all(log_dir_);
  }
  std::vector<std::string> log_lines() const { return read_lines(log_dir_ / "decisions.jsonl"); }
  std::string socks_url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(proxy_->socks_port());
  }

  static OriginServer* origin_;
  std::filesystem::path log_dir_;
  std::unique_ptr<ProxyUnderTest> proxy_;
};
OriginServer* Socks5ProxyTest::origin_ = nullptr;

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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr("\"url\":\"socks5://127.0.0.1:" + std::to_string(origin_->port()) + "\""));
  EXPECT_THAT(lines[1], HasSubstr("\"host\":\"localhost\""));
  EXPECT_THAT(lines[1], HasSubstr("\"decision\":\"allow\""));
}

TEST_F(Socks5ProxyTest, HostileAndUnsupportedRequestsGetTheirReplies) {
  const std::string greeting = bytes({5, 1, 0});
  const std::string zero_reply = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  const uint16_t closed_port = unused_port();
  struct Case {
    std::string name;
    std::string sent;
    std::string expected;  // everything the client gets before the close
    std::string error_line;
  };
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
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_TRUE(eventually([&] {
      return proxy_->stderr_text().find(c.error_line) != std::string::npos;
    })) << proxy_->stderr_text();
  }
  EXPECT_THAT(proxy_->stderr_text(),
              HasSubstr("sandbox: SOCKS5 client error: SOCKS protocol error: "));
  // Decisions: denied, refused, own listener and the IPv6 destination; nothing for the others.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("\"decision\":\"deny\""));
  EXPECT_THAT(lines[0], HasSubstr("\"protocol\":\"socks5\""));
}

TEST_F(Socks5ProxyTest, RelaysBothWaysAndPassesHalfCloses) {
  RawClient client(proxy_->socks_port());
  // The request inside arrives before the proxy's reply and is relayed all the same.
  client.send(bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(origin_->port()) +
              "GET /relayed HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string replies = client.read_exactly(12, 5s);
  ASSERT_EQ(replies.size(), 12u);
  EXPECT_EQ(replies.substr(0, 2), bytes({5, 0}));
  EXPECT_EQ(replies.substr(2, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  // The client ends its side; the origin's answer still comes back, then the end.
  client.shutdown_send();
  bool closed = false;
  const std::string answer = client.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(answer, HasSubstr("\"target\": \"/relayed\""));
}

TEST_F(Socks5ProxyTest, UnresolvableNamesAreDecidedOnTheNameAlone) {
  RawClient client(proxy_->socks_port());
  const std::string name = "nonexistent.invalid";
  client.send(bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({0, 80}));
  bool closed = false;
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
