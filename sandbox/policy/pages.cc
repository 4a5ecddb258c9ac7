/*
 * Builds the plain text sent for a refused destination. blocked_body writes the page line by line
 * and passes host and rule through sanitize_label, so neither can bring in a line break or another
 * control character. The reason needs no such pass, since reason_page_text returns fixed literals.
 */
#include "sandbox/policy/pages.h"

#include "common/utf8.h"

namespace sandbox::policy {
namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '*';
}

}  // namespace

std::string sanitize_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (is_label_char(text.front())) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    // One '_' per character whatever its length; a byte that starts no well-formed sequence
    // counts as a character of its own.
    const size_t length = common::utf8_sequence_length(text);
    out += '_';
    // A malformed byte yields length 0. Removing one byte anyway keeps the loop moving, so
    // "\xe2\x82" becomes "__".
    text.remove_prefix(length == 0 ? 1 : length);
  }
  // Every pass of the loop appends something, so only an empty input arrives here with nothing
  // written.
  if (out.empty())
    out.push_back('_');
  return out;
}

std::string_view reason_page_text(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::kDenyList:
      return "deny list";
    case DecisionReason::kAllowList:
    case DecisionReason::kDefaultDeny:
      return "not on allow list";
    case DecisionReason::kDefaultAllow:
      return "allowed by default";
    case DecisionReason::kPolicyInvalid:
      return "policy invalid";
    case DecisionReason::kUnsupportedProtocol:
      return "unsupported protocol";
  }
  return "policy invalid";
}

std::string blocked_body(std::string_view host, uint16_t port, DecisionReason reason,
                         std::optional<std::string> matched_rule) {
  std::string body = "Blocked by sandbox network policy\n";
  body += "Destination: ";
  body += sanitize_label(host);
  body += ':';
  body += std::to_string(port);
  body += "\nReason: ";
  body += reason_page_text(reason);
  body += '\n';
  // A rule that is present but empty still gets its line, as "Matched rule: _".
  if (matched_rule) {
    body += "Matched rule: ";
    body += sanitize_label(*matched_rule);
    body += '\n';
  }
  return body;
}

}  // namespace sandbox::policy
