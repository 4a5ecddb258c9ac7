/*
 * Builds the lines of the decision log as strings, appending JSON text piece by piece, which is
 * what fixes the key order. Both line builders write the opening of the object, call
 * append_context for the keys they share and then add their own through append_key_string. A
 * decision carries its host in two forms: the one log_host cleans for display, and the exact one,
 * which goes only into the hashes. No state is kept between calls, and writing the line out is
 * left to the caller.
 */
#include "sandbox/policy/decision_record.h"

#include <time.h>

#include <cstdio>

#include "common/quoted_text.h"
#include "sandbox/policy/decision_log.h"
#include "sandbox/policy/pages.h"
#include "sandbox/policy/unicode_text.h"

namespace sandbox::policy {
namespace {

// Writes no comma before its first key, so the caller must already have written "{" or a pair that
// ends in a comma.
void append_context(std::string& out, const RecordContext& context) {
  out += "\"timestamp\":";
  common::append_json_string(out, context.timestamp);
  out += ",\"session_id\":";
  common::append_json_string(out, context.session_id);
  out += ",\"pid\":";
  out += context.pid ? std::to_string(*context.pid) : "null";
}

// Puts a comma in front, so it can only follow an earlier pair. The key is copied without escaping
// and must be plain text; only the value is escaped.
void append_key_string(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  common::append_json_string(out, value);
}

}  // namespace

std::string log_host(std::string_view host) {
  std::string_view text = trim_unicode_space(host);
  if (const size_t at = text.rfind('@'); at != std::string_view::npos)
    text.remove_prefix(at + 1);
  // "[::1]:443" gives "::1". Without brackets, a port is cut only after a single colon with
  // nothing but digits behind it, so a bare "::1" stays whole.
  if (text.starts_with('[')) {
    // Without a "]" the text stays as it is, port and all.
    if (const size_t close = text.find(']'); close != std::string_view::npos)
      text = text.substr(1, close - 1);
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos &&
             text.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  // The second trim catches space that the cuts laid bare, as in "user@ example.com". It has to
  // come before the dots are stripped, since a space at the end would hide them.
  return sanitize_label(to_lower_full(strip_trailing_dots(trim_unicode_space(text))));
}

std::string_view reason_log_text(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::kDenyList:
      return "deny_list";
    case DecisionReason::kAllowList:
      return "allow_list";
    case DecisionReason::kDefaultDeny:
      return "default_deny";
    case DecisionReason::kDefaultAllow:
      return "default_allow";
    case DecisionReason::kPolicyInvalid:
      return "policy_invalid";
    case DecisionReason::kUnsupportedProtocol:
      return "unsupported_protocol";
  }
  // Reached only by a value that is none of the enumerators.
  return "policy_invalid";
}

std::string decision_record_line(const RecordContext& context, std::string_view protocol,
                                 std::string_view host, uint16_t port,
                                 std::span<const IpAddress> ips, Decision decision,
                                 DecisionReason reason,
                                 const std::optional<std::string>& matched_rule) {
  const std::string shown_host = log_host(host);
  const std::string port_text = std::to_string(port);
  std::string url(protocol);
  url += "://";
  url += shown_host;
  url += ':';
  url += port_text;
  // Hosts that look the same once cleaned, such as "Example.com" and "example.com", still get
  // different hashes, because this copy takes the host untouched.
  std::string exact_url(protocol);
  exact_url += "://";
  exact_url += host;
  exact_url += ':';
  exact_url += port_text;

  std::string line;
  line.reserve(128);
  line += '{';
  append_context(line, context);
  append_key_string(line, "url", url);
  append_key_string(line, "url_hash", sha256_hex(exact_url));
  append_key_string(line, "host", shown_host);
  append_key_string(line, "host_hash", sha256_hex(host));
  line += ",\"port\":";
  line += port_text;
  append_key_string(line, "protocol", protocol);
  line += ",\"resolved_ips\":[";
  // Keeps the order of the addresses; an empty span gives "[]".
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0)
      line += ',';
    common::append_json_string(line, sha256_hex(ips[i].to_string()));
  }
  line += ']';
  append_key_string(line, "decision", decision == Decision::kAllow ? "allow" : "deny");
  append_key_string(line, "reason", reason_log_text(reason));
  // Both keys are written in either case, so the set of keys does not depend on the outcome.
  if (matched_rule) {
    append_key_string(line, "matched_rule", sanitize_label(*matched_rule));
    append_key_string(line, "matched_rule_hash", sha256_hex(*matched_rule));
  } else {
    line += ",\"matched_rule\":null,\"matched_rule_hash\":null";
  }
  line += "}\n";
  return line;
}

std::string debug_record_line(const RecordContext& context, std::string_view message) {
  std::string line;
  line.reserve(128);
  line += "{\"event\":\"debug\",";
  append_context(line, context);
  append_key_string(line, "message", message);
  line += "}\n";
  return line;
}

std::string rfc3339_utc(int64_t seconds, uint32_t nanoseconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&time, &parts);
  char buffer[64];
  int n =
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string text(buffer, static_cast<size_t>(n));
  // The coarser unit is tested first, because a multiple of a million is also a multiple of a
  // thousand. 120'000'000 gives ".120", 123'456'000 gives ".123456" and 123'456'700 gives
  // ".123456700". The value must be below one second, or the fraction would outgrow its digits.
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%03u", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06u", nanoseconds / 1'000);
    } else {
      n = std::snprintf(buffer, sizeof buffer, ".%09u", nanoseconds);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  text += "+00:00";
  return text;
}

}  // namespace sandbox::policy
