/*
 * Compares the blocked page and its parts with literal expected strings. One table feeds
 * sanitize_label single inputs and another feeds blocked_body whole sets of arguments, so a change
 * in wording, line order or replacement shows up as a mismatch. The last test also sends an error
 * text from fmt_proxy_error through sanitize_label, which shows how a nested message looks as one
 * label.
 */
#include "sandbox/policy/pages.h"

#include <gtest/gtest.h>

#include "sandbox/policy/proxy_error.h"

namespace sandbox::policy {
namespace {

TEST(SanitizeLabel, Table) {
  struct Case {
    std::string_view input;
    const char* label;
  };
  // The two bytes of U+00FC give one '_', while the cut-off sequence "\xe2\x82" gives two. The
  // input with "\0" passes its length 3 explicitly, because a string_view built from the bare
  // literal would stop at the NUL after "a".
  const Case cases[] = {
      {"", "_"},
      {"_", "_"},
      {"proxy policy error: bad", "proxy_policy_error__bad"},
      {"Example.COM", "Example.COM"},
      {"a b", "a_b"},
      {"b\u00FCcher", "b_cher"},
      {"\U0001F600x", "_x"},  // four bytes, one character
      {"*.a-b_c", "*.a-b_c"},
      {":/@[]%+", "_______"},
      {"\x1b[31m\n", "__31m_"},
      {"\x7f", "_"},
      {std::string_view("a\0b", 3), "a_b"},
      {"\xff\xfe", "__"},  // bytes that start no character count one each
      {"\xe2\x82", "__"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sanitize_label(c.input), c.label) << c.input;
}

TEST(ReasonPageText, AllSixValues) {
  EXPECT_EQ(reason_page_text(DecisionReason::kDenyList), "deny list");
  // Shares its text with kDefaultDeny, so the page does not tell these two reasons apart.
  EXPECT_EQ(reason_page_text(DecisionReason::kAllowList), "not on allow list");
  EXPECT_EQ(reason_page_text(DecisionReason::kDefaultDeny), "not on allow list");
  EXPECT_EQ(reason_page_text(DecisionReason::kDefaultAllow), "allowed by default");
  EXPECT_EQ(reason_page_text(DecisionReason::kPolicyInvalid), "policy invalid");
  EXPECT_EQ(reason_page_text(DecisionReason::kUnsupportedProtocol), "unsupported protocol");
}

TEST(BlockedBody, Table) {
  struct Case {
    const char* host;
    uint16_t port;
    DecisionReason reason;
    std::optional<std::string> rule;
    const char* body;
  };
  // Host and rule are sanitized, but the colon before the port is added afterwards and stays:
  // "::1" with port 0 gives "__1:0", and the rule "fd00::/8" gives "fd00___8". std::nullopt leaves
  // the rule line out, whereas "" keeps it as "_".
  const Case cases[] = {
      {"example.com", 443, DecisionReason::kDenyList, "*.example.com",
       "Blocked by sandbox network policy\nDestination: example.com:443\nReason: deny list\n"
       "Matched rule: *.example.com\n"},
      {"c.d", 443, DecisionReason::kDefaultDeny, std::nullopt,
       "Blocked by sandbox network policy\nDestination: c.d:443\nReason: not on allow list\n"},
      {"c.d", 80, DecisionReason::kAllowList, std::nullopt,
       "Blocked by sandbox network policy\nDestination: c.d:80\nReason: not on allow list\n"},
      {"c.d", 80, DecisionReason::kUnsupportedProtocol, std::nullopt,
       "Blocked by sandbox network policy\nDestination: c.d:80\nReason: unsupported protocol\n"},
      {"", 80, DecisionReason::kDefaultDeny, std::nullopt,
       "Blocked by sandbox network policy\nDestination: _:80\nReason: not on allow list\n"},
      {"::1", 0, DecisionReason::kDenyList, "10.0.0.0/8",
       "Blocked by sandbox network policy\nDestination: __1:0\nReason: deny list\n"
       "Matched rule: 10.0.0.0_8\n"},
      {"Up.Case", 65535, DecisionReason::kDenyList, "fd00::/8",
       "Blocked by sandbox network policy\nDestination: Up.Case:65535\nReason: deny list\n"
       "Matched rule: fd00___8\n"},
      {"a b", 1, DecisionReason::kDenyList, "",
       "Blocked by sandbox network policy\nDestination: a_b:1\nReason: deny list\n"
       "Matched rule: _\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(blocked_body(c.host, c.port, c.reason, c.rule), c.body) << c.host;
  // 33 letters and spaces plus the line break.
  EXPECT_EQ(std::string_view("Blocked by sandbox network policy\n").size(), 34u);
}

TEST(ProxyError, Text) {
  EXPECT_EQ(fmt_proxy_error({ProxyErrorKind::kIo, "x"}), "proxy io error: x");
  EXPECT_EQ(fmt_proxy_error({ProxyErrorKind::kStartup, "x"}), "proxy startup failed: x");
  EXPECT_EQ(fmt_proxy_error({ProxyErrorKind::kPolicy, "x"}), "proxy policy error: x");
  EXPECT_EQ(fmt_proxy_error({ProxyErrorKind::kRequest, ""}), "proxy request error: ");
  // Each ": " and the " (" turn into two underscores, one per character, and the closing ")" into
  // the single one at the end.
  EXPECT_EQ(sanitize_label(fmt_proxy_error(
                {ProxyErrorKind::kPolicy,
                 "policy validation error (deny invalid: invalid pattern: empty pattern)"})),
            "proxy_policy_error__policy_validation_error__deny_invalid__invalid_pattern__empty_"
            "pattern_");
}

}  // namespace
}  // namespace sandbox::policy
