/*
 * Tests rule parsing, the building of rule sets and matchers, host matching, network containment
 * and the final decision. Table tests loop over rows of literal inputs and expected results, and
 * stream the input into the failure message so that the failing row can be found. A parsed rule is
 * flattened to one string by describe(), so a row checks the kind and the value together, and
 * address lists come from addresses(). The tests share no state: each one compiles its own rules
 * from texts, the way a caller of the policy functions would.
 */
#include "sandbox/policy/rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace sandbox::policy {
namespace {

// Keeps the order of the texts, which matters because matching and the passed addresses are
// checked in order. The parse result is dereferenced without a test, so each text must be a valid
// address literal.
std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* text : texts)
    out.push_back(*IpAddress::parse(text));
  return out;
}

// "exact a.b", "wildcard a.b", "network 10.0.0.0/8", or the error message.
std::string describe(const std::expected<Rule, PatternError>& rule) {
  // The "error " prefix keeps a failure from ever comparing equal to the description of a compiled
  // rule.
  if (!rule)
    return "error " + rule.error().message;
  if (const auto* exact = std::get_if<ExactTarget>(&rule->target))
    return "exact " + exact->domain;
  if (const auto* wildcard = std::get_if<WildcardTarget>(&rule->target))
    return "wildcard " + wildcard->suffix;
  // Only the network alternative is left here. A further kind of target would need its own branch
  // above, or std::get throws.
  const auto& network = std::get<IpNetwork>(rule->target);
  // The address is printed from its parsed form, so "FE80::/10" is described as "network
  // fe80::/10". std::to_string widens the uint8_t prefix to an integer; streaming it would print a
  // character.
  return "network " + network.address.to_string() + "/" + std::to_string(network.prefix_length);
}

TEST(ParseRule, Table) {
  struct Case {
    const char* input;
    const char* target;
    const char* text;  // the rule text, when the rule compiles
  };
  const Case cases[] = {
      // Host rules: blanks, trailing dots, capitals, schemes, ports, paths, links.
      {"  A.B.  ", "exact a.b", "a.b"},
      {"x://A.B:8443/p", "exact a.b", "a.b"},
      {"[A.B](x://c.d)", "exact a.b", "a.b"},
      {"pre[A.B](x://c.d)", "exact prea.b", "prea.b"},
      {"[A.B] (x)", "exact a.b", "a.b"},  // no link: "(" not right after "]"; brackets cut
      {"a.b:80x", "exact a.b:80x", "a.b:80x"},
      {"a:b:c", "exact a:b:c", "a:b:c"},
      {"a.b:", "exact a.b", "a.b"},
      {"[::1]:8080", "exact ::1", "::1"},
      {"[a:1]", "exact a:1", "a:1"},
      {"[abc", "exact [abc", "[abc"},
      {"[]", "error empty domain pattern", nullptr},
      {"\u00A0\u2003Example.ORG\u3000", "exact example.org", "example.org"},
      {"B\u00DCCHER.de", "exact b\u00FCcher.de", "b\u00FCcher.de"},
      {"\u0130.x", "exact i\u0307.x", "i\u0307.x"},  // full mapping: one letter becomes two
      // Networks keep their text as written.
      {"::1", "network ::1/128", "::1"},
      {"::1/128", "network ::1/128", "::1/128"},
      {"10.0.0.0/8", "network 10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0/255.0.0.0", "network 10.0.0.0/8", "10.0.0.0/255.0.0.0"},
      {"10.0.0.0/+8", "network 10.0.0.0/8", "10.0.0.0/+8"},
      {"10.0.0.0/008", "network 10.0.0.0/8", "10.0.0.0/008"},
      {"10.0.0.0/0.0.0.0", "network 10.0.0.0/0", "10.0.0.0/0.0.0.0"},
      {"10.1.2.3", "network 10.1.2.3/32", "10.1.2.3"},
      {"10.1.2.3/16", "network 10.1.2.3/16", "10.1.2.3/16"},
      {"  10.0.0.0/8 ", "network 10.0.0.0/8", "10.0.0.0/8"},
      {"FE80::/10", "network fe80::/10", "FE80::/10"},
      {"::/0", "network ::/0", "::/0"},
      {"10.0.0.0/33", "exact 10.0.0.0", "10.0.0.0"},
      {"10.0.0.0/255.0.255.0", "exact 10.0.0.0", "10.0.0.0"},
      {"10.0.0.0/8/9", "exact 10.0.0.0", "10.0.0.0"},
      {"10.0.0.0/", "exact 10.0.0.0", "10.0.0.0"},
      {"10.0.0.0/-8", "exact 10.0.0.0", "10.0.0.0"},
      {"010.0.0.0/8", "exact 010.0.0.0", "010.0.0.0"},
      {"::1/129", "exact ::1", "::1"},
      {"fe80::1%eth0", "exact fe80::1%eth0", "fe80::1%eth0"},
      // Wildcards.
      {"*.a.b", "wildcard a.b", "*.a.b"},
      {"*.*.a.b", "wildcard a.b", "*.*.a.b"},
      {"*.A.B.", "wildcard a.b", "*.a.b"},
      {"*.a?b", "wildcard a?b", "*.a?b"},
      {"*", "error unsupported wildcard pattern", nullptr},
      {"*.", "error invalid wildcard pattern", nullptr},
      {"*.a*b", "error invalid wildcard pattern", nullptr},
      {"a?b", "error unsupported wildcard pattern", nullptr},
      {"a*.b", "error unsupported wildcard pattern", nullptr},
      // Empty texts.
      {"//x", "error empty domain pattern", nullptr},
      {"...", "error empty domain pattern", nullptr},
      {"x://", "error empty domain pattern", nullptr},
      {"   ", "error empty pattern", nullptr},
      {"", "error empty pattern", nullptr},
      {"\u2028", "error empty pattern", nullptr},
      {"[](x)", "error empty pattern", nullptr},
  };
  for (const Case& c : cases) {
    const auto rule = parse_rule(c.input);
    EXPECT_EQ(describe(rule), c.target) << c.input;
    // Error rows have no rule text to compare. If a row fails to compile unexpectedly, the check
    // above has already reported it, and testing `rule` first avoids reading a missing value.
    if (rule && c.text) {
      EXPECT_EQ(rule->text, c.text) << c.input;
    }
  }
}

TEST(ParseRule, ErrorText) {
  EXPECT_EQ(parse_rule("").error().text(), "invalid pattern: empty pattern");
}

// The texts mix the three kinds, and "b.c" comes before "a.b", so sorting a list instead of
// keeping the input order would fail here.
TEST(BuildRuleSet, KeepsOrderPerKindAndStopsAtFirstError) {
  const std::vector<std::string> texts = {"b.c", "*.x.y", "10.0.0.0/8", "a.b", "::1"};
  const auto set = build_rule_set(texts);
  ASSERT_TRUE(set);
  // The sizes are asserted, not just expected, because the lines after them index into the lists.
  ASSERT_EQ(set->exact.size(), 2u);
  EXPECT_EQ(set->exact[0].first, "b.c");
  EXPECT_EQ(set->exact[1].first, "a.b");
  ASSERT_EQ(set->wildcard.size(), 1u);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(set->wildcard[0], (std::pair<std::string, std::string>{"x.y", "*.x.y"}));
  ASSERT_EQ(set->networks.size(), 2u);
  EXPECT_EQ(set->networks[0].first, "10.0.0.0/8");
  EXPECT_EQ(set->networks[1].first, "::1");

  // The second and third texts are both bad but give different messages, so the message tells
  // which one stopped the build.
  const std::vector<std::string> bad = {"a.b", "*", ""};
  EXPECT_EQ(build_rule_set(bad).error().message, "unsupported wildcard pattern");
}

TEST(RuleTexts, AreTheNormalisedTextsInOrder) {
  std::vector<Rule> rules;
  // One text of each sort: a host that is trimmed and lowered, a network that keeps its capitals,
  // and a bracketed address that loses its brackets and port.
  for (const char* text : {" A.B. ", "FE80::/10", "[::1]:8080"})
    rules.push_back(*parse_rule(text));
  EXPECT_EQ(rule_texts(rules), (std::vector<std::string>{"a.b", "FE80::/10", "::1"}));
  // Parsed again, "::1" is a network now.
  EXPECT_EQ(describe(parse_rule(rule_texts(rules)[2])), "network ::1/128");
}

// With both lists bad, "empty pattern" can only come from the deny list, which shows that it is
// compiled first. A bad allow text is still an error when the deny list is fine.
TEST(BuildPolicyMatcher, DenyFirstAndAllowListMode) {
  const std::vector<std::string> empty_deny = {""};
  const std::vector<std::string> bad_allow = {"*"};
  const std::vector<std::string> none;
  EXPECT_EQ(build_policy_matcher(empty_deny, bad_allow, true).error().message, "empty pattern");
  EXPECT_EQ(build_policy_matcher(none, bad_allow, true).error().message,
            "unsupported wildcard pattern");

  const auto without_allow = build_policy_matcher(none, none, false);
  ASSERT_TRUE(without_allow);
  // The first dereference opens the expected, the second the shared pointer inside it.
  EXPECT_FALSE((*without_allow)->allowlist_mode);
  EXPECT_FALSE((*without_allow)->deny_by_default);
  const std::vector<std::string> allow = {"a.b"};
  const auto with_allow = build_policy_matcher(none, allow, true);
  ASSERT_TRUE(with_allow);
  EXPECT_TRUE((*with_allow)->allowlist_mode);
  EXPECT_TRUE((*with_allow)->deny_by_default);
}

TEST(MatchHost, Table) {
  // "::1" compiles to a network and "[::1]:1" to an exact rule for the host "::1", and both report
  // the text "::1". The rows with a host of ::1 and no addresses therefore hit the exact rule, and
  // the row with the address ::1 hits the network.
  const std::vector<std::string> texts = {"10.0.0.0/8", "*.a.b", "a.b",    "::1",
                                          "fd00::/8",   "c.d",   "[::1]:1"};
  const RuleSet set = *build_rule_set(texts);
  struct Case {
    const char* host;
    std::vector<IpAddress> ips;
    const char* rule;  // nullptr: no match
  };
  const Case cases[] = {
      {"a.b", {}, "a.b"},  // exact wins over the earlier wildcard
      {"A.B.", {}, "a.b"},
      {" a.b:443 ", {}, "a.b"},
      {"a.b:", {}, "a.b"},
      {"x.a.b", {}, "*.a.b"},
      {"y.x.a.b", {}, "*.a.b"},
      {"xa.b", {}, nullptr},
      {"[::1]", {}, "::1"},
      {"[::1]:443", {}, "::1"},
      {"::1", {}, "::1"},  // bare: two colons, kept whole
      {"[::1", {}, nullptr},
      {"e.f", addresses({"192.168.0.1", "10.2.3.4"}), "10.0.0.0/8"},
      {"e.f", addresses({"fd12::1", "10.2.3.4"}), "fd00::/8"},  // the first address decides
      {"e.f", addresses({"::1"}), "::1"},
      {"e.f", addresses({"192.168.0.1"}), nullptr},
      {"c.d", addresses({"10.1.1.1"}), "c.d"},  // host rules before networks
      {"", {}, nullptr},
      {"...", {}, nullptr},
  };
  for (const Case& c : cases) {
    const auto rule = match_host(set, c.host, c.ips);
    // The null case needs its own branch, since a std::string must not be built from a null
    // pointer.
    if (c.rule == nullptr) {
      EXPECT_EQ(rule, std::nullopt) << c.host;
    } else {
      EXPECT_EQ(rule, std::optional<std::string>(c.rule)) << c.host;
    }
  }
}

TEST(IpNetwork, ContainsByPrefixBits) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.200.0.1", true},  // bits below the prefix are ignored
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/0", "200.1.1.1", true},
      {"10.0.0.0/0", "::1", false},
      {"::/0", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      // A mapped address is its IPv4 host, and a mapped network is an IPv4 network.
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},
      {"127.0.0.0/8", "::127.0.0.1", false},  // compatible, not mapped: an IPv6 address
      {"::ffff:127.0.0.0/104", "127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "::ffff:127.1.2.3", true},
      {"::ffff:127.0.0.0/104", "128.0.0.1", false},
      {"::ffff:0:0/96", "8.8.8.8", true},
  };
  for (const Case& c : cases) {
    const auto rule = parse_rule(c.network);
    ASSERT_TRUE(rule) << c.network;
    // Throws when the text compiled to a host rule, so each row must be written as a valid
    // network.
    const auto& network = std::get<IpNetwork>(rule->target);
    EXPECT_EQ(network.contains(*IpAddress::parse(c.address)), c.inside)
        << c.network << " " << c.address;
  }
}

// The first five fields are the inputs and the last four the expected decision. Rows are
// initialised by position, so a change in the order of the fields must be made in each row as
// well.
struct DecideCase {
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  bool deny_by_default;
  const char* host;
  std::vector<IpAddress> ips;
  Decision decision;
  DecisionReason reason;
  std::optional<std::string> rule;
  std::vector<IpAddress> passed;
};

TEST(Decide, Table) {
  const auto d = Decision::kDeny;
  const auto a = Decision::kAllow;
  const DecideCase cases[] = {
      // Deny rules win over allow rules.
      {{"10.0.0.0/8"},
       {"a.b"},
       true,
       "a.b",
       addresses({"10.1.2.3"}),
       d,
       DecisionReason::kDenyList,
       "10.0.0.0/8",
       {}},
      {{"*.a.b"}, {"x.a.b"}, false, "x.a.b", {}, d, DecisionReason::kDenyList, "*.a.b", {}},
      // Allow-list mode denies what no allow rule names, whatever the default.
      {{},
       {"a.b"},
       false,
       "c.d",
       addresses({"1.1.1.1"}),
       d,
       DecisionReason::kAllowList,
       std::nullopt,
       {}},
      {{},
       {"a.b"},
       false,
       "A.B:443",
       addresses({"1.1.1.1", "2.2.2.2"}),
       a,
       DecisionReason::kAllowList,
       "a.b",
       addresses({"1.1.1.1", "2.2.2.2"})},
      {{},
       {},
       true,
       "c.d",
       addresses({"1.1.1.1"}),
       d,
       DecisionReason::kDefaultDeny,
       std::nullopt,
       {}},
      {{},
       {},
       false,
       "c.d",
       addresses({"1.1.1.1", "::1"}),
       a,
       DecisionReason::kDefaultAllow,
       std::nullopt,
       addresses({"1.1.1.1", "::1"})},
      {{}, {}, false, "c.d", {}, a, DecisionReason::kDefaultAllow, std::nullopt, {}},
      // An allow decided by a network rule passes only the addresses inside the allow set.
      {{},
       {"1.1.1.0/24", "3.3.3.3"},
       true,
       "c.d",
       addresses({"2.2.2.2", "1.1.1.7", "3.3.3.3"}),
       a,
       DecisionReason::kAllowList,
       "1.1.1.0/24",
       addresses({"1.1.1.7", "3.3.3.3"})},
      // A host rule vouches for every address.
      {{},
       {"c.d", "1.1.1.0/24"},
       true,
       "c.d",
       addresses({"2.2.2.2", "1.1.1.7"}),
       a,
       DecisionReason::kAllowList,
       "c.d",
       addresses({"2.2.2.2", "1.1.1.7"})},
  };
  for (const DecideCase& c : cases) {
    const auto matcher = build_policy_matcher(c.deny, c.allow, c.deny_by_default);
    ASSERT_TRUE(matcher);
    const PolicyDecision decision = decide(**matcher, c.host, c.ips);
    EXPECT_EQ(decision.decision, c.decision) << c.host;
    EXPECT_EQ(decision.reason, c.reason) << c.host;
    EXPECT_EQ(decision.matched_rule, c.rule) << c.host;
    EXPECT_EQ(decision.passed_addresses, c.passed) << c.host;
  }
}

TEST(Decide, MappedAddressCannotBypassIpv4Rules) {
  const std::vector<std::string> deny = {"127.0.0.0/8"};
  const std::vector<std::string> none;
  const auto matcher = *build_policy_matcher(deny, none, false);
  // The last form is the mapped range in plain hex: 7f00:5 holds the bytes 127, 0, 0 and 5, so it
  // is 127.0.0.5.
  for (const char* text : {"127.0.0.1", "::ffff:127.0.0.1", "::ffff:7f00:5"}) {
    const PolicyDecision decision = decide(*matcher, "h", addresses({"8.8.8.8", text}));
    EXPECT_EQ(decision.decision, Decision::kDeny) << text;
    EXPECT_EQ(decision.matched_rule, "127.0.0.0/8") << text;
  }
  EXPECT_EQ(decide(*matcher, "h", addresses({"::127.0.0.1"})).decision, Decision::kAllow);

  // A mapped deny rule still denies the IPv4 host it names, in either form.
  const std::vector<std::string> mapped_deny = {"::ffff:10.0.0.1"};
  // The rule has the full prefix of 128, which leaves 32 bits after the mapped range: the single
  // host 10.0.0.1.
  const auto mapped = *build_policy_matcher(mapped_deny, none, false);
  EXPECT_EQ(decide(*mapped, "h", addresses({"10.0.0.1"})).decision, Decision::kDeny);
  EXPECT_EQ(decide(*mapped, "h", addresses({"::ffff:10.0.0.1"})).decision, Decision::kDeny);

  // The allow side reads mapped addresses the same way.
  const std::vector<std::string> allow = {"10.0.0.0/8"};
  const auto allowing = *build_policy_matcher(none, allow, true);
  const PolicyDecision allowed = decide(*allowing, "h", addresses({"::ffff:10.1.1.1", "::1"}));
  EXPECT_EQ(allowed.decision, Decision::kAllow);
  // The address is passed on in the mapped form it was given in, and ::1 is dropped because it
  // lies outside the allowed network.
  EXPECT_EQ(allowed.passed_addresses, addresses({"::ffff:10.1.1.1"}));
}

TEST(Decide, UnspecifiedAddressesNeverPass) {
  const std::vector<std::string> none;
  const std::vector<std::string> allow_all = {"0.0.0.0/0", "::/0"};
  const std::vector<std::string> allow_host = {"h"};
  const auto by_default = *build_policy_matcher(none, none, false);
  const auto by_network = *build_policy_matcher(none, allow_all, true);
  const auto by_host = *build_policy_matcher(none, allow_host, true);
  // The unspecified address in its IPv4, IPv6 and mapped forms, then one ordinary address that
  // must be the only one left, whether the allow came from the default, a network rule or a host
  // rule.
  const auto ips = addresses({"0.0.0.0", "::", "::ffff:0.0.0.0", "1.2.3.4"});
  for (const auto* matcher : {by_default.get(), by_network.get(), by_host.get()}) {
    const PolicyDecision decision = decide(*matcher, "h", ips);
    EXPECT_EQ(decision.decision, Decision::kAllow);
    EXPECT_EQ(decision.passed_addresses, addresses({"1.2.3.4"}));
  }
  // Naming the unspecified address as the host does not let it through either, and no address is
  // left to connect to.
  const PolicyDecision only_unspecified = decide(*by_default, "0.0.0.0", addresses({"0.0.0.0"}));
  EXPECT_TRUE(only_unspecified.passed_addresses.empty());
}

}  // namespace
}  // namespace sandbox::policy
