// Cost of one decide call against a policy of 1,000 rules (500 deny, 500 allow; exact,
// wildcard and network rules mixed), the check every proxied connection goes through. Lookups
// scan the rule lists in order, so the case that matches nothing is the slowest: every rule of
// both lists is tried.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sandbox/policy/rules.h"

namespace sandbox::policy {
namespace {

// `count` rule texts: a third exact hosts, a third wildcards, a third networks.
std::vector<std::string> rule_texts_for(const std::string& prefix, int count, int octet) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0:
        texts.push_back(prefix + "host" + std::to_string(i) + ".example.com");
        break;
      case 1:
        texts.push_back("*." + prefix + "zone" + std::to_string(i) + ".example.org");
        break;
      default:
        texts.push_back(std::to_string(octet) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256) + ".0/24");
    }
  }
  return texts;
}

const PolicyMatcher& matcher() {
  static const auto built = [] {
    const auto deny = rule_texts_for("deny-", 500, 10);
    const auto allow = rule_texts_for("allow-", 500, 172);
    return *build_policy_matcher(deny, allow, true);
  }();
  return *built;
}

void run(benchmark::State& state, std::string_view host, const std::vector<IpAddress>& ips) {
  const PolicyMatcher& policy = matcher();
  for (auto _ : state) {
    PolicyDecision decision = decide(policy, host, ips);
    benchmark::DoNotOptimize(decision);
  }
}

void BM_DecideNoMatch(benchmark::State& state) {
  run(state, "Unlisted.Example.NET:443",
      {*IpAddress::parse("192.0.2.1"), *IpAddress::parse("2001:db8::1")});
}
BENCHMARK(BM_DecideNoMatch);

void BM_DecideAllowExact(benchmark::State& state) {
  run(state, "allow-host498.example.com", {*IpAddress::parse("192.0.2.1")});
}
BENCHMARK(BM_DecideAllowExact);

void BM_DecideAllowWildcard(benchmark::State& state) {
  run(state, "a.b.allow-zone499.example.org", {*IpAddress::parse("192.0.2.1")});
}
BENCHMARK(BM_DecideAllowWildcard);

void BM_DecideAllowNetwork(benchmark::State& state) {
  run(state, "api.internal", {*IpAddress::parse("172.1.241.7"), *IpAddress::parse("192.0.2.1")});
}
BENCHMARK(BM_DecideAllowNetwork);

void BM_DecideDenyNetworkMapped(benchmark::State& state) {
  run(state, "api.internal", {*IpAddress::parse("::ffff:10.1.241.7")});
}
BENCHMARK(BM_DecideDenyNetworkMapped);

}  // namespace
}  // namespace sandbox::policy
