#include "sandbox/policy/rules.h"

#include <algorithm>
#include <bit>

#include "sandbox/policy/unicode_text.h"

namespace sandbox::policy {
namespace {

// A decimal prefix length as the network parser reads it: an optional '+', then digits that fit
// in a byte (leading zeros allowed), at most `max`.
std::optional<uint8_t> parse_prefix_length(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255)
      return std::nullopt;
  }
  if (value > max)
    return std::nullopt;
  return static_cast<uint8_t>(value);
}

// The prefix length of a netmask whose one bits are contiguous from the top.
std::optional<uint8_t> netmask_prefix_length(const IpAddress& mask) {
  const auto b = mask.bytes();
  const uint32_t bits = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  const uint32_t inverted = ~bits;
  // The ones must form a prefix: the inverted mask is then a run of low one bits.
  if ((inverted & (inverted + 1)) != 0)
    return std::nullopt;
  return static_cast<uint8_t>(std::popcount(bits));
}

// An IPv4 network ("a.b.c.d", optionally "/" and a length or a netmask) or an IPv6 network
// (RFC 4291 text, optionally "/" and a length). A text with a second "/" is neither.
std::optional<IpNetwork> parse_network(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  std::optional<std::string_view> prefix_text;
  if (slash != std::string_view::npos) {
    prefix_text = text.substr(slash + 1);
    if (prefix_text->find('/') != std::string_view::npos)
      return std::nullopt;
  }
  const std::optional<IpAddress> address = IpAddress::parse(address_text);
  if (!address)
    return std::nullopt;
  if (address->is_v4()) {
    if (!prefix_text)
      return IpNetwork{*address, 32};
    if (const auto length = parse_prefix_length(*prefix_text, 32))
      return IpNetwork{*address, *length};
    const std::optional<IpAddress> mask = IpAddress::parse(*prefix_text);
    if (mask && mask->is_v4()) {
      if (const auto length = netmask_prefix_length(*mask))
        return IpNetwork{*address, *length};
    }
    return std::nullopt;
  }
  if (!prefix_text)
    return IpNetwork{*address, 128};
  if (const auto length = parse_prefix_length(*prefix_text, 128))
    return IpNetwork{*address, *length};
  return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Drops a ":port" suffix: exactly one ':' with only ASCII digits (or nothing) after it.
std::string_view without_port(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return text;
  const std::string_view port = text.substr(colon + 1);
  const bool digits =
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? text.substr(0, colon) : text;
}

// "[inside]rest" gives "inside"; a text without "]" stays whole.
std::string_view bracket_contents(std::string_view text) {
  const size_t close = text.find(']');
  return close == std::string_view::npos ? text : text.substr(1, close - 1);
}

// The host part of a host pattern: scheme, path, brackets and port removed.
std::string_view host_part(std::string_view text) {
  if (const size_t scheme = text.find("://"); scheme != std::string_view::npos)
    text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find('/'));
  return starts_with(text, "[") ? bracket_contents(text) : without_port(text);
}

// "[label](target)" gives the text before "[" followed by "label".
std::string link_label(std::string_view text) {
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close ||
      close + 1 >= text.size() || text[close + 1] != '(')
    return std::string(text);
  std::string label(text.substr(0, open));
  label += text.substr(open + 1, close - open - 1);
  return label;
}

std::expected<Rule, PatternError> parse_host_rule(std::string_view pattern) {
  // Lower-cased with its trailing dots still on: "*." alone is a wildcard without a suffix.
  const std::string lowered = to_lower_full(trim_unicode_space(host_part(pattern)));
  const std::string_view host = strip_trailing_dots(lowered);
  if (host.empty())
    return std::unexpected(PatternError{"empty domain pattern"});
  if (starts_with(lowered, "*.")) {
    std::string_view suffix = lowered;
    while (starts_with(suffix, "*."))
      suffix.remove_prefix(2);
    suffix = strip_trailing_dots(suffix);
    if (suffix.empty() || suffix.find('*') != std::string_view::npos)
      return std::unexpected(PatternError{"invalid wildcard pattern"});
    return Rule{std::string(host), WildcardTarget{std::string(suffix)}};
  }
  if (host.find_first_of("*?") != std::string_view::npos)
    return std::unexpected(PatternError{"unsupported wildcard pattern"});
  return Rule{std::string(host), ExactTarget{std::string(host)}};
}

// The bytes of the host an address reaches: 4 for IPv4 and for an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d reaches a.b.c.d), 16 for any other IPv6 address.
std::span<const uint8_t> host_bytes(const IpAddress& address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const std::span<const uint8_t> bytes = address.bytes();
  if (bytes.size() == 16 && std::equal(bytes.begin(), bytes.begin() + 12, kMappedPrefix))
    return bytes.subspan(12);
  return bytes;
}

// Whether the host `target` (host_bytes) lies in `network`. A network written in the mapped
// range with a prefix of 96 or more is the IPv4 network it stands for.
bool network_contains(const IpNetwork& network, std::span<const uint8_t> target) {
  std::span<const uint8_t> base = network.address.bytes();
  unsigned length = network.prefix_length;
  if (base.size() == 16 && length >= 96) {
    const std::span<const uint8_t> mapped = host_bytes(network.address);
    if (mapped.size() == 4) {
      base = mapped;
      length -= 96;
    }
  }
  if (base.size() != target.size())
    return false;
  const unsigned whole = length / 8;
  if (!std::equal(target.begin(), target.begin() + whole, base.begin()))
    return false;
  const unsigned rest = length % 8;
  if (rest == 0)
    return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (target[whole] & mask) == (base[whole] & mask);
}

struct RuleMatch {
  const std::string* text;
  bool by_network;
};

// The host as decisions compare it: trimmed, trailing dots removed, lower case, then brackets
// or a port removed.
std::string normalize_host(std::string_view host) {
  const std::string lowered = to_lower_full(strip_trailing_dots(trim_unicode_space(host)));
  const std::string_view plain =
      starts_with(lowered, "[") ? bracket_contents(lowered) : without_port(lowered);
  return std::string(plain);
}

bool in_networks(const RuleSet& rules, const IpAddress& address) {
  const std::span<const uint8_t> target = host_bytes(address);
  return std::any_of(rules.networks.begin(), rules.networks.end(),
                     [&](const auto& entry) { return network_contains(entry.second, target); });
}

std::optional<RuleMatch> match_normalized(const RuleSet& rules, std::string_view host,
                                          std::span<const IpAddress> ips) {
  for (const auto& [domain, text] : rules.exact) {
    if (host == domain)
      return RuleMatch{&text, false};
  }
  for (const auto& [suffix, text] : rules.wildcard) {
    if (host.size() >= suffix.size() && host.ends_with(suffix) &&
        (host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.'))
      return RuleMatch{&text, false};
  }
  for (const IpAddress& address : ips) {
    const std::span<const uint8_t> target = host_bytes(address);
    for (const auto& [text, network] : rules.networks) {
      if (network_contains(network, target))
        return RuleMatch{&text, true};
    }
  }
  return std::nullopt;
}

// Every address that may be connected to: the unspecified ones reach the local host.
std::vector<IpAddress> connectable(std::span<const IpAddress> ips) {
  std::vector<IpAddress> out;
  for (const IpAddress& address : ips) {
    if (!address.is_unspecified())
      out.push_back(address);
  }
  return out;
}

}  // namespace

bool IpNetwork::contains(const IpAddress& candidate) const {
  return network_contains(*this, host_bytes(candidate));
}

std::string PatternError::text() const {
  return "invalid pattern: " + message;
}

std::expected<Rule, PatternError> parse_rule(std::string_view text) {
  const std::string linked = link_label(trim_unicode_space(text));
  const std::string_view pattern = trim_unicode_space(linked);
  if (pattern.empty())
    return std::unexpected(PatternError{"empty pattern"});
  if (std::optional<IpNetwork> network = parse_network(pattern))
    return Rule{std::string(pattern), *network};
  return parse_host_rule(pattern);
}

std::expected<RuleSet, PatternError> build_rule_set(std::span<const std::string> texts) {
  RuleSet set;
  for (const std::string& text : texts) {
    std::expected<Rule, PatternError> rule = parse_rule(text);
    if (!rule)
      return std::unexpected(std::move(rule.error()));
    if (auto* exact = std::get_if<ExactTarget>(&rule->target)) {
      set.exact.emplace_back(std::move(exact->domain), std::move(rule->text));
    } else if (auto* wildcard = std::get_if<WildcardTarget>(&rule->target)) {
      set.wildcard.emplace_back(std::move(wildcard->suffix), std::move(rule->text));
    } else {
      set.networks.emplace_back(std::move(rule->text), std::get<IpNetwork>(rule->target));
    }
  }
  return set;
}

std::vector<std::string> rule_texts(std::span<const Rule> rules) {
  std::vector<std::string> texts;
  texts.reserve(rules.size());
  for (const Rule& rule : rules)
    texts.push_back(rule.text);
  return texts;
}

std::expected<std::shared_ptr<const PolicyMatcher>, PatternError> build_policy_matcher(
    std::span<const std::string> deny, std::span<const std::string> allow, bool deny_by_default) {
  std::expected<RuleSet, PatternError> deny_set = build_rule_set(deny);
  if (!deny_set)
    return std::unexpected(std::move(deny_set.error()));
  std::expected<RuleSet, PatternError> allow_set = build_rule_set(allow);
  if (!allow_set)
    return std::unexpected(std::move(allow_set.error()));
  return std::make_shared<const PolicyMatcher>(
      PolicyMatcher{std::move(*deny_set), std::move(*allow_set), deny_by_default, !allow.empty()});
}

std::optional<std::string> match_host(const RuleSet& rules, std::string_view host,
                                      std::span<const IpAddress> ips) {
  const std::optional<RuleMatch> match = match_normalized(rules, normalize_host(host), ips);
  if (!match)
    return std::nullopt;
  return *match->text;
}

PolicyDecision decide(const PolicyMatcher& matcher, std::string_view host,
                      std::span<const IpAddress> ips) {
  const std::string normalized = normalize_host(host);
  if (const auto denied = match_normalized(matcher.deny, normalized, ips))
    return {*denied->text, Decision::kDeny, DecisionReason::kDenyList, {}};
  if (const auto allowed = match_normalized(matcher.allow, normalized, ips)) {
    // No address is denied here (the deny set matched none). A host rule vouches for every
    // address; a network rule only for the addresses inside the allow set's networks.
    std::vector<IpAddress> passed = connectable(ips);
    if (allowed->by_network) {
      std::erase_if(passed,
                    [&](const IpAddress& address) { return !in_networks(matcher.allow, address); });
    }
    return {*allowed->text, Decision::kAllow, DecisionReason::kAllowList, std::move(passed)};
  }
  if (matcher.allowlist_mode)
    return {std::nullopt, Decision::kDeny, DecisionReason::kAllowList, {}};
  if (matcher.deny_by_default)
    return {std::nullopt, Decision::kDeny, DecisionReason::kDefaultDeny, {}};
  return {std::nullopt, Decision::kAllow, DecisionReason::kDefaultAllow, connectable(ips)};
}

}  // namespace sandbox::policy
