// Rule patterns and policy decisions: rule texts compile into rule sets, and a destination (a
// host text and the addresses it resolved to) gets a decision, a reason and the matched rule.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/policy/ip_address.h"

namespace sandbox::policy {

// An IP network; the address is kept as written (bits below the prefix need not be zero).
struct IpNetwork {
  IpAddress address;
  uint8_t prefix_length;  // 0-32 for IPv4, 0-128 for IPv6

  // A mapped address (::ffff:a.b.c.d) is tested as its IPv4 address, and a network written in
  // the mapped range with a prefix of 96 or more as the IPv4 network it stands for.
  bool contains(const IpAddress& address) const;
};

struct ExactTarget {
  std::string domain;
};
struct WildcardTarget {
  std::string suffix;  // "*.a.b" matches a.b and every host ending in ".a.b"
};
using RuleTarget = std::variant<ExactTarget, WildcardTarget, IpNetwork>;

struct Rule {
  std::string text;  // the text decisions report
  RuleTarget target;
};

// "empty pattern", "empty domain pattern", "invalid wildcard pattern" or
// "unsupported wildcard pattern".
struct PatternError {
  std::string message;
  // "invalid pattern: " and the message.
  std::string text() const;
};

std::expected<Rule, PatternError> parse_rule(std::string_view text);

// Each list in the order of the input texts.
struct RuleSet {
  std::vector<std::pair<std::string, std::string>> exact;     // domain, rule text
  std::vector<std::pair<std::string, std::string>> wildcard;  // suffix, rule text
  std::vector<std::pair<std::string, IpNetwork>> networks;    // rule text, network
};

std::expected<RuleSet, PatternError> build_rule_set(std::span<const std::string> texts);
std::vector<std::string> rule_texts(std::span<const Rule> rules);

enum class Decision : uint8_t { kAllow = 0, kDeny = 1 };

enum class DecisionReason : uint8_t {
  kDenyList = 0,
  kAllowList = 1,
  kDefaultDeny = 2,
  kDefaultAllow = 3,
  kPolicyInvalid = 4,
  kUnsupportedProtocol = 5,
};

struct PolicyDecision {
  std::optional<std::string> matched_rule;
  Decision decision;
  DecisionReason reason;
  // The resolved addresses that pass the policy on their own, in the order given: the only ones
  // a connection may go to. Empty for a denial. An allow that a network rule decided passes only
  // the addresses that rule set allows; an unspecified address never passes.
  std::vector<IpAddress> passed_addresses;
};

// Built once at start and then only read, by every connection at once.
struct PolicyMatcher {
  RuleSet deny;
  RuleSet allow;
  bool deny_by_default;
  bool allowlist_mode;  // the allow list holds at least one text
};

// Deny rules are compiled first; the first bad text is the error.
std::expected<std::shared_ptr<const PolicyMatcher>, PatternError> build_policy_matcher(
    std::span<const std::string> deny, std::span<const std::string> allow, bool deny_by_default);

// The text of the first rule of `rules` that matches `host` or one of `ips`, in the order exact,
// wildcard, networks. An IPv4-mapped address is matched as its IPv4 address.
std::optional<std::string> match_host(const RuleSet& rules, std::string_view host,
                                      std::span<const IpAddress> ips);

PolicyDecision decide(const PolicyMatcher& matcher, std::string_view host,
                      std::span<const IpAddress> ips);

}  // namespace sandbox::policy
