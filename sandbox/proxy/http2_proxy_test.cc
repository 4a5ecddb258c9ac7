// HTTP/2 by prior knowledge, end to end: Node's http2 client through the real proxy process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sandbox/proxy/testing/proxy_test.h"

namespace sandbox::proxy::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class Http2ProxyTest : public ProxyTest {
 protected:
  Http2ProxyTest() : ProxyTest({"127.0.0.2"}) {}

  CommandResult run_client(uint16_t origin_port, const std::string& mode = "") {
    std::vector<std::string> argv = {"node", ZEMBER_PROXY_TESTING_DIR "/h2_client.js",
                                     std::to_string(proxy_->http_port()),
                                     std::to_string(origin_port)};
    if (!mode.empty())
      argv.push_back(mode);
    return run_command(argv, 30s);
  }
};

// The answer of one scenario in the client's JSON output.
std::string section(const std::string& out, const std::string& name) {
  const size_t start = out.find(name + " {");
  if (start == std::string::npos)
    return "";
  return out.substr(start, out.find('\n', start) - start);
}

TEST_F(Http2ProxyTest, ServesConnectAndPlainRequestsOnOneConnection) {
  OriginServer origin;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  auto result = run_client(origin.port());
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string& out = result.out;

  // The tunnel carries its bytes while another stream of the connection is answered.
  const std::string tunnel = section(out, "tunnel");
  EXPECT_THAT(tunnel, HasSubstr("\"status\":200"));
  EXPECT_THAT(tunnel, HasSubstr("through-h2-tunnel"));
  EXPECT_THAT(tunnel, HasSubstr("\"otherStream\":200"));

  // Plain requests go upstream as HTTP/1.1 with a Host field and the cookies joined.
  const std::string get = section(out, "get");
  EXPECT_THAT(get, HasSubstr("\\\"target\\\": \\\"/h2-get?x=1\\\""));
  EXPECT_THAT(get, HasSubstr("[\\\"host\\\", \\\"" + authority + "\\\"]"));
  EXPECT_THAT(get, HasSubstr("[\\\"cookie\\\", \\\"a=1; b=2\\\"]"));
  EXPECT_THAT(get, HasSubstr("\"x-origin\":\"yes\""));
  EXPECT_THAT(section(out, "post"), HasSubstr("\\\"body\\\": \\\"h2-body-data\\\""));
  const std::string head = section(out, "head");
  EXPECT_THAT(head, HasSubstr("\"content-length\":\"777\""));
  EXPECT_THAT(head, HasSubstr("\"body\":\"\""));
  EXPECT_THAT(section(out, "slow"), HasSubstr("first-partsecond-part"));

  // Refusals.
  const std::string denied = section(out, "denied");
  EXPECT_THAT(denied, HasSubstr("\":status\":403"));
  EXPECT_THAT(denied, HasSubstr("Reason: deny list\\nMatched rule: 127.0.0.2\\n"));
  // Clients keep a CONNECT stream, or an upload, open: the refusal still reaches them.
  for (const char* name : {"deniedOpen", "deniedUpload"}) {
    const std::string refused = section(out, name);
    EXPECT_THAT(refused, HasSubstr("\":status\":403")) << name;
    EXPECT_THAT(refused, HasSubstr("Reason: deny list\\nMatched rule: 127.0.0.2\\n")) << name;
  }
  EXPECT_THAT(section(out, "https"), HasSubstr("Reason: unsupported protocol"));
  EXPECT_THAT(section(out, "badPort"),
              HasSubstr("proxy request error: number too large to fit in target type"));

  // connect (tunnel), http (while-tunnel, get, post, head, slow), three denials, https.
  const auto lines = log_lines();
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(proxy_->stderr_text(), "");
}

uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoull(line.substr(6));
  }
  return 0;
}

TEST_F(Http2ProxyTest, SlowTargetHoldsTheClientBackInsteadOfFillingMemory) {
  const uint64_t resident_before = resident_kib(proxy_->process().pid());
  auto result = run_client(1, "stall");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const size_t at = result.out.find("\"accepted\":");
  ASSERT_NE(at, std::string::npos) << result.out;
  const uint64_t accepted = std::stoull(result.out.substr(at + 11));
  // Windows and socket buffers, not the 512 MiB the client tried to send.
  EXPECT_LT(accepted, 64u * 1024 * 1024);
  EXPECT_LT(resident_kib(proxy_->process().pid()), resident_before + 32u * 1024);
}

// One HTTP/2 frame header (length, type, flags, stream id) followed by its payload.
std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0})
    out.push_back(static_cast<char>(payload.size() >> shift));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0})
    out.push_back(static_cast<char>(stream >> shift));
  return out + payload;
}

// A header field as an HPACK literal without indexing, with a new name.
std::string hpack_literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

TEST_F(Http2ProxyTest, AnswerQueuedWhenTheClientEndsItsSideStillGoesOut) {
  // A complete request, then the client's end of the connection: the refusal is answered at
  // once and must still be sent (the writer used to read the freed stream instead).
  const std::string request = hpack_literal(":method", "GET") + hpack_literal(":scheme", "https") +
                              hpack_literal(":authority", "127.0.0.1:1") +
                              hpack_literal(":path", "/");
  for (int i = 0; i < 3; ++i) {
    RawClient client(proxy_->http_port());
    client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "") +
                h2_frame(1, 0x5, 1, request));  // END_HEADERS | END_STREAM
    client.shutdown_send();
    bool closed = false;
    EXPECT_THAT(client.read_until_close(5s, &closed), HasSubstr("Reason: unsupported protocol"));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(Http2ProxyTest, UploadAbandonedAsTheOriginAnswersIsLetGoBeforeItsStream) {
  // The task forwarding the body must stop before the abandoned stream is released.
  auto result =
      run_command({"python3", ZEMBER_PROXY_TESTING_DIR "/h2_abandoned_upload.py",
                   std::to_string(proxy_->process().pid()), std::to_string(proxy_->http_port())},
                  30s);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(proxy_->process().running()) << proxy_->stderr_text();
  auto after = run_command({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                            proxy_->http_url(), "http://127.0.0.2/"});
  EXPECT_EQ(after.out, "403");
}

TEST_F(Http2ProxyTest, BrokenFramesEndOnlyThatConnection) {
  // The preface followed by garbage: nghttp2 answers with GOAWAY and the connection ends.
  RawClient client(proxy_->http_port());
  client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'));
  bool closed = false;
  client.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
  // A preface cut short is simply closed.
  RawClient cut(proxy_->http_port());
  cut.send("PRI * HTTP/2.0\r\n");
  cut.shutdown_send();
  EXPECT_EQ(cut.read_until_close(5s, &closed), "");
  EXPECT_TRUE(closed);
  auto after = run_command({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                            proxy_->http_url(), "http://127.0.0.2/"});
  EXPECT_EQ(after.out, "403");
}

}  // namespace
}  // namespace sandbox::proxy::testing
