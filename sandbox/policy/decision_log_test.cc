/*
 * Checks the decision log from its text helpers up to the file on disk. The first tests call the
 * hashing, host, timestamp and record functions directly with fixed inputs, so whole lines can be
 * compared exactly. The DecisionLoggerTest cases then open real loggers in a scratch folder, where
 * time and process id vary and the lines are matched by shape. What a logger reports about itself
 * goes to standard error, which capture_stderr diverts to a temporary file while the logger is in
 * use.
 */
#include "sandbox/policy/decision_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/utf8.h"
#include "platform/scratch_dir_test_fixture.h"
#include "platform/system.h"
#include "platform/testing/files.h"
#include "sandbox/policy/decision_record.h"

namespace sandbox::policy {
namespace {

using platform::test_support::read_text;

// Runs `body` with standard error sent to a file; returns what was written there.
template <typename Body>
std::string capture_stderr(Body body) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array;
  // afterwards it holds the path that is read and unlinked below.
  char name[] = "/tmp/policy-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  // Keeps the original standard error open under another descriptor, since the dup2 that follows
  // replaces it and the second dup2 needs it to put things back.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::string text = read_text(name);
  ::unlink(name);
  return text;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LogHost, Table) {
  struct Case {
    const char* host;
    const char* shown;
  };
  const Case cases[] = {
      {" Example.COM.:8080 ", "example.com"},
      {"user:pw@a.b:1@Host.Example", "host.example"},
      {"[2001:DB8::1]:443", "2001_db8__1"},
      {"2001:db8::1", "2001_db8__1"},
      {"::1", "__1"},
      {"[::1", "___1"},
      {"[]:80", "_"},
      {"host:", "host"},
      {"host:80x", "host_80x"},
      {"", "_"},
      {"B\u00DCCHER.de", "b_cher.de"},
      {"\u2003a.b\u2003", "a.b"},
      {"a\x1b[2Jb", "a__2jb"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_host(c.host), c.shown) << c.host;
}

TEST(Rfc3339Utc, FractionRules) {
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 123'456'000 fits in six,
  // while 123'456'700 needs nine and keeps its final zeros. The last case falls on 29 February
  // 2000, a leap day in a century year.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1772356527, 0, "2026-03-01T09:15:27+00:00"},
      {1772356527, 500'000'000, "2026-03-01T09:15:27.500+00:00"},
      {1772356527, 123'000'000, "2026-03-01T09:15:27.123+00:00"},
      {1772356527, 123'456'000, "2026-03-01T09:15:27.123456+00:00"},
      {1772356527, 123'456'700, "2026-03-01T09:15:27.123456700+00:00"},
      {1772356527, 100, "2026-03-01T09:15:27.000000100+00:00"},
      {951782400, 1'000, "2000-02-29T00:00:00.000001+00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rfc3339_utc(c.seconds, c.nanoseconds), c.text);
}

TEST(DecisionRecord, ExactLine) {
  const RecordContext context{"2026-03-01T09:15:27.123456700+00:00", "sbx-42-1", 42};
  const std::vector<IpAddress> ips = {*IpAddress::parse("1.2.3.4"),
                                      *IpAddress::parse("2001:DB8:0::1"),
                                      *IpAddress::parse("::ffff:10.0.0.1")};
  // The host carries port 8080 but the connection's port is 443. The record drops the first and
  // shows the second, both in "url" and in "port".
  const std::string line =
      decision_record_line(context, "connect", " Example.COM.:8080", 443, ips, Decision::kDeny,
                           DecisionReason::kDenyList, "10.0.0.0/8");
  // Comparing the whole line fixes the order of the keys and the final newline, which the record
  // must bring itself because the logger appends it unchanged. Resolved addresses appear as
  // digests, not as text.
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-03-01T09:15:27.123456700+00:00\",\"session_id\":\"sbx-42-1\","
            "\"pid\":42,\"url\":\"connect://example.com:443\","
            "\"url_hash\":\"71d0ddafce798b7401ce10030961080c36743d855bb0a8f0b90621152745ddd4\","
            "\"host\":\"example.com\","
            "\"host_hash\":\"97ecd83564298e198e1ed8864511e359948ab73587555f3b40430aaa7b1bfd27\","
            "\"port\":443,\"protocol\":\"connect\",\"resolved_ips\":["
            "\"6694f83c9f476da31f5df6bcc520034e7e57d421d247b9d34f49edbfc84a764c\","
            "\"5afd19e856d1c18d17d600dfd2b5f534992333985e126c2a951047102c1ed536\","
            "\"fa6dbcd9ee860534dedfa96a2476f25ce08089465449ab03482a56d75eec299a\"],"
            "\"decision\":\"deny\",\"reason\":\"deny_list\",\"matched_rule\":\"10.0.0.0_8\","
            "\"matched_rule_hash\":"
            "\"93997fe8a8121085052fd8c9a6515591714f1b745733ac379f691a9074d518a5\"}\n");
}

TEST(DecisionRecord, UserPartIsHashedButNotShown) {
  const RecordContext context{"t", "s", 1};
  const std::string line =
      decision_record_line(context, "socks5", "me@a.b", 1080, {}, Decision::kAllow,
                           DecisionReason::kDefaultAllow, std::nullopt);
  EXPECT_NE(line.find("\"url\":\"socks5://a.b:1080\""), std::string::npos);
  // The digests cover the text with "me@" still in it. Two users of one host therefore show the
  // same url but different hashes.
  EXPECT_NE(line.find("\"url_hash\":\"" + sha256_hex("socks5://me@a.b:1080") + "\""),
            std::string::npos);
  EXPECT_NE(line.find("\"host\":\"a.b\",\"host_hash\":\"" + sha256_hex("me@a.b") + "\""),
            std::string::npos);
  // No addresses give an empty array, whereas no rule gives null for both the rule and its hash.
  EXPECT_NE(line.find("\"resolved_ips\":[],\"decision\":\"allow\",\"reason\":\"default_allow\","
                      "\"matched_rule\":null,\"matched_rule_hash\":null}\n"),
            std::string::npos);
}

TEST(DecisionRecord, EmptyHostAndReasons) {
  const RecordContext context{"t", "s", std::nullopt};
  const std::string line = decision_record_line(context, "socks5", "", 1080, {}, Decision::kDeny,
                                                DecisionReason::kPolicyInvalid, std::nullopt);
  // An unknown process id is written as null, so the key is present in either case.
  EXPECT_NE(line.find("\"pid\":null,\"url\":\"socks5://_:1080\""), std::string::npos);
  EXPECT_NE(line.find("\"reason\":\"policy_invalid\""), std::string::npos);
  // These words are part of the log's format, so renaming an enumerator must not change them.
  const std::pair<DecisionReason, const char*> reasons[] = {
      {DecisionReason::kDenyList, "deny_list"},
      {DecisionReason::kAllowList, "allow_list"},
      {DecisionReason::kDefaultDeny, "default_deny"},
      {DecisionReason::kDefaultAllow, "default_allow"},
      {DecisionReason::kPolicyInvalid, "policy_invalid"},
      {DecisionReason::kUnsupportedProtocol, "unsupported_protocol"},
  };
  for (const auto& [reason, text] : reasons)
    EXPECT_EQ(reason_log_text(reason), text);
}

TEST(DebugRecord, EscapesOutsideText) {
  // The session id holds a quote, a backslash and a newline. Left raw, the first two would break
  // the JSON and the newline would split the record over two lines.
  const RecordContext context{"2026-03-01T09:15:27+00:00", "a\"b\\c\n", 7};
  EXPECT_EQ(
      debug_record_line(context, "x\x01/\x7f\u00e9\t"),
      "{\"event\":\"debug\",\"timestamp\":\"2026-03-01T09:15:27+00:00\","
      "\"session_id\":\"a\\\"b\\\\c\\n\",\"pid\":7,\"message\":\"x\\u0001/\x7f\u00e9\\t\"}\n");
}

TEST(SessionId, ProcessIdAndMilliseconds) {
  // The clock is read on both sides of the call, and the id's time must lie between the two. Equal
  // values are allowed, since all three readings can fall in the same millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = generate_session_id();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string prefix = "sbx-" + std::to_string(platform::process_id()) + "-";
  // Stops the test on a wrong prefix, because the number below is parsed from whatever follows it.
  ASSERT_EQ(id.substr(0, prefix.size()), prefix);
  const long long milliseconds = std::stoll(id.substr(prefix.size()));
  EXPECT_GE(milliseconds, before);
  EXPECT_LE(milliseconds, after);
}

class DecisionLoggerTest : public platform::ScratchDirTest {
 protected:
  // As a path the folder can be joined with `/`, which does not normalize, so components such as
  // ".." and "./" reach the logger as written.
  std::filesystem::path dir() const { return dir_; }
};

TEST_F(DecisionLoggerTest, WithoutPathNothingHappens) {
  // Having no path is a valid setting, not an error, so neither opening nor logging may print
  // anything.
  const std::string err = capture_stderr([] {
    auto logger = open_decision_logger(std::nullopt, "s");
    log_decision(*logger, "connect", "a.b", 443, {}, Decision::kAllow,
                 DecisionReason::kDefaultAllow, std::nullopt);
    log_debug_event(*logger, "m");
  });
  EXPECT_EQ(err, "");
}

TEST_F(DecisionLoggerTest, AppendsWholeLinesToAPrivateFile) {
  const std::string path = (dir() / "decisions.jsonl").string();
  auto logger = open_decision_logger(path, "sbx-1-2");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mode passed at creation has no group or other bits, so a usual umask such as 022 takes
  // nothing from it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(path), "");  // created at open, even with nothing to write

  const std::vector<IpAddress> ips = {*IpAddress::parse("1.2.3.4")};
  log_decision(*logger, "connect", "A.b", 443, ips, Decision::kAllow, DecisionReason::kAllowList,
               "a.b");
  log_debug_event(*logger, "proxy server ready");
  const std::string text = read_text(path);
  // Times are cut to multiples of 100 nanoseconds, so a nine-digit fraction has to end in "00".
  // The ".*" cannot run past the end of the first record, because "." does not match a newline
  // here.
  const std::regex shape(
      "\\{\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{7}"
      "00)?"
      "\\+00:00\",\"session_id\":\"sbx-1-2\",\"pid\":" +
      std::to_string(platform::process_id()) +
      ",\"url\":\"connect://a.b:443\",.*\"matched_rule\":\"a.b\",\"matched_rule_hash\":\"" +
      sha256_hex("a.b") +
      "\"\\}\n"
      "\\{\"event\":\"debug\",\"timestamp\":\"[^\"]+\",\"session_id\":\"sbx-1-2\",\"pid\":\\d+,"
      "\"message\":\"proxy server ready\"\\}\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;

  // A second logger appends after what is there.
  auto second = open_decision_logger(path, "other");
  log_debug_event(*second, "again");
  // The earlier text must still stand at the front, which shows that a second open does not
  // truncate the file.
  EXPECT_EQ(read_text(path).substr(0, text.size()), text);
  EXPECT_NE(read_text(path).find("\"session_id\":\"other\""), std::string::npos);
}

TEST_F(DecisionLoggerTest, UnavailableLogIsReportedOnceAndStaysOff) {
  struct Case {
    std::string path;
    std::string label;
  };
  // The label is the last real component of the path: "y/./" gives "y", and the space in
  // "decisions log.jsonl" becomes "_". A path ending in ".." has no file name and "bad\xff" is not
  // valid UTF-8, so both fall back to "decision.log".
  const Case cases[] = {
      {(dir() / "missing" / "decisions log.jsonl").string(), "decisions_log.jsonl"},
      {(dir() / "missing" / "x" / "..").string(), "decision.log"},
      {(dir() / "missing" / "y" / "./").string(), "y"},
      {(dir() / "missing" / "bad\xff").string(), "decision.log"},
  };
  for (const Case& c : cases) {
    const std::string err = capture_stderr([&] {
      auto logger = open_decision_logger(c.path, "s");
      log_debug_event(*logger, "dropped");
    });
    // An exact match also proves that the event logged after the failed open adds no second
    // message. The hash is taken over the full path with invalid bytes replaced, so the last case
    // has one too.
    EXPECT_EQ(err, "sandbox: network decision log unavailable (label=" + c.label +
                       ", hash=" + sha256_hex(common::to_utf8_lossy(c.path)) +
                       ", err=No such file or directory (os error 2))\n")
        << c.path;
  }
  // Opening creates a missing file but not the folders above it.
  EXPECT_FALSE(std::filesystem::exists(dir() / "missing"));

  // This path exists but is a folder, which cannot be opened for writing, so the system's reason
  // differs from the cases above.
  const std::string folder = capture_stderr([&] { open_decision_logger(dir_, "s"); });
  EXPECT_NE(folder.find("err=Is a directory (os error 21))"), std::string::npos) << folder;
}

}  // namespace
}  // namespace sandbox::policy
