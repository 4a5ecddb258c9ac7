// The texts the proxy answers with: the blocked page of a refused destination, and
// sanitize_label, which makes any outside text safe to echo into the page, the decision log and
// the start-up handshake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/policy/rules.h"

namespace sandbox::policy {

// Keeps ASCII letters, digits, '-', '.', '_' and '*'; every other character (one per Unicode
// scalar value, whatever its length in bytes; a byte that starts no well-formed UTF-8 sequence
// counts as one) becomes one '_'; "_" for an empty text.
std::string sanitize_label(std::string_view text);

// "deny list", "not on allow list", "allowed by default", "policy invalid",
// "unsupported protocol".
std::string_view reason_page_text(DecisionReason reason);

// Three or four lines, each ending in "\n":
//   Blocked by sandbox network policy
//   Destination: {sanitized host}:{port}
//   Reason: {reason_page_text}
//   Matched rule: {sanitized rule}        (only when a rule decided)
std::string blocked_body(std::string_view host, uint16_t port, DecisionReason reason,
                         std::optional<std::string> matched_rule);

}  // namespace sandbox::policy
