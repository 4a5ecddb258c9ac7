/*
 * Pins the exact bytes of the result line and of the standard error text, using results and errors
 * made in place, some of them holding bytes that are not valid UTF-8.
 */
#include "dovra/tool/result_line.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/quoted_text.h"

namespace dovra::tool {
namespace {

TEST(ResultLineTest, SuccessAndFailureLines) {
  EXPECT_EQ(serialize_build_outcome(make_build_outcome(BuildResult{1234, "/c/abc"})),
            R"({"success":[1234,"/c/abc"],"error":null})");
  EXPECT_EQ(serialize_build_outcome(make_build_outcome(BuildResult{0, "/c/abc"})),
            R"({"success":[0,"/c/abc"],"error":null})");
  // The largest count keeps all 20 digits, which a detour through a floating-point number would
  // round.
  EXPECT_EQ(serialize_build_outcome(make_build_outcome(BuildResult{UINT64_MAX, "d"})),
            R"({"success":[18446744073709551615,"d"],"error":null})");
  // The cause "disk full" must not show up in the line.
  EXPECT_EQ(serialize_build_outcome(make_build_outcome(
                common::fail("failed to serialize index", common::Error("disk full")))),
            R"({"success":null,"error":"failed to serialize index"})");
  EXPECT_EQ(
      serialize_build_outcome(make_build_outcome(common::fail("Invalid character encountered"))),
      R"({"success":null,"error":"Invalid character encountered"})");
}

TEST(ResultLineTest, EscapesStrings) {
  // The row with a zero byte passes its length, 3, since a string_view built from the bare literal
  // would end at the zero. Byte 0x7f and the two bytes of an accented letter stay unescaped.
  const struct {
    std::string_view text;
    std::string_view json;
  } rows[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\src\app\.git\zember\dovra)", R"("C:\\src\\app\\.git\\zember\\dovra")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(common::json_string(row.text), row.json) << row.text;
}

TEST(ResultLineTest, StandardErrorGetsTheWholeChain) {
  const common::Error error(
      "failed to serialize index",
      common::Error("failed to write \"/c/x/postings.bin\"", common::Error::from_errno(ENOSPC)));
  EXPECT_EQ(error_chain_line(error),
            "error: failed to serialize index: failed to write \"/c/x/postings.bin\": No space "
            "left on device\n");
  // The lone byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(error_chain_line(common::Error("bad \xff")), "error: bad \xef\xbf\xbd\n");
}

TEST(ResultLineTest, InvalidUtf8InAnErrorIsReplaced) {
  auto outcome = make_build_outcome(common::fail("No such file at path \"/tmp/\xff\""));
  EXPECT_EQ(serialize_build_outcome(outcome),
            "{\"success\":null,\"error\":\"No such file at path \\\"/tmp/\xef\xbf\xbd\\\"\"}");
}

TEST(ResultLineDeathTest, IndexPathThatIsNotUtf8StopsTheProcess) {
  // EXPECT_EXIT runs the statement in a child process, so the stop does not end the test program;
  // the pattern is matched against the child's standard error.
  EXPECT_EXIT(make_build_outcome(BuildResult{1, "/tmp/\xff"}),
              testing::ExitedWithCode(common::kFatalExitStatus),
              "cannot serialize disk index path to JSON");
}

}  // namespace
}  // namespace dovra::tool
