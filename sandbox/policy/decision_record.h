// The two records of the decision log, each one line of compact JSON ending in "\n", with its
// keys in exactly this order:
//
//   decision: timestamp, session_id, pid, url, url_hash, host, host_hash, port, protocol,
//             resolved_ips, decision, reason, matched_rule, matched_rule_hash
//   debug:    event ("debug"), timestamp, session_id, pid, message
//
// Example (hashes shortened):
//   {"timestamp":"2026-03-01T09:15:27.123456700+00:00","session_id":"sbx-42-1772356527123",
//    "pid":42,"url":"connect://example.com:443","url_hash":"9f2c…","host":"example.com",
//    "host_hash":"a379…","port":443,"protocol":"connect","resolved_ips":["12ca…"],
//    "decision":"allow","reason":"allow_list","matched_rule":"*.example.com",
//    "matched_rule_hash":"5d41…"}
//
// Outside text appears only sanitised (host, rule) or as a SHA-256 of the exact text (host, URL,
// each address in its RFC 5952 form, rule); resolved addresses appear only as hashes. "url" is
// the protocol, "://", the sanitised host, ":" and the port; "url_hash" hashes the same with the
// host exactly as given. "pid" is a number (or null when unknown); "matched_rule" and
// "matched_rule_hash" are null when no rule decided. No white space between tokens; strings are
// escaped as common::append_json_string says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandbox/policy/ip_address.h"
#include "sandbox/policy/rules.h"

namespace sandbox::policy {

// What a record carries besides its own values.
struct RecordContext {
  std::string_view timestamp;
  std::string_view session_id;
  std::optional<uint32_t> pid;
};

// The host as a record shows it: trimmed, a user part before the last "@" dropped, brackets or
// a ":port" removed, trimmed again, trailing dots removed, lower case, sanitised.
std::string log_host(std::string_view host);

// "deny_list", "allow_list", "default_deny", "default_allow", "policy_invalid",
// "unsupported_protocol".
std::string_view reason_log_text(DecisionReason reason);

std::string decision_record_line(const RecordContext& context, std::string_view protocol,
                                 std::string_view host, uint16_t port,
                                 std::span<const IpAddress> ips, Decision decision,
                                 DecisionReason reason,
                                 const std::optional<std::string>& matched_rule);

std::string debug_record_line(const RecordContext& context, std::string_view message);

// RFC 3339 in UTC with the offset written +00:00: no fraction on a whole second, else 3, 6 or
// 9 digits, the fewest that show the sub-second part exactly.
std::string rfc3339_utc(int64_t seconds, uint32_t nanoseconds);

}  // namespace sandbox::policy
