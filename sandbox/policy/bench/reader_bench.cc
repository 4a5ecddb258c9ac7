// Cost of reading a 1 MB network policy (5,000 allow and 5,000 deny rules, a foreign key holding
// a nested value, and a logging section) with the strict reader, to the NetworkPolicy and through
// validation to the proxy's configuration; as a generic tree (parse_json_value, the runner's
// second reading of its policy file); and, as a yardstick on the same text, nlohmann-json
// building its own tree (which checks no schema, keys or duplicates). A 1 MB policy file with the
// same network policy inside is read too.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "sandbox/policy/json_value.h"
#include "sandbox/policy/network_policy.h"
#include "sandbox/policy/policy_file.h"

namespace sandbox::policy {
namespace {

std::string list(const std::string& prefix, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      out += ",\n    ";
    switch (i % 3) {
      case 0:
        out += "\"" + prefix + "service-" + std::to_string(i) + ".internal.example.com\"";
        break;
      case 1:
        out += "\"*." + prefix + "zone-" + std::to_string(i) + ".example.org\"";
        break;
      default:
        out += "\"10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24\"";
    }
  }
  return out + "]";
}

// About 1 MB: rule lists, then a foreign value padded until the size is reached.
const std::string& policy_text() {
  static const std::string text = [] {
    std::string body =
        "{\n  \"version\": 1,\n  \"default\": \"deny\",\n  \"allow\": " + list("a-", 5000) +
        ",\n  \"deny\": " + list("d-", 5000) +
        ",\n  \"logging\": {\"decisionLogPath\": \"/tmp/decisions.jsonl\", "
        "\"logFormat\": \"jsonl\"},\n  \"comment\": [";
    for (int i = 0; body.size() < (1 << 20) - 64; ++i) {
      if (i > 0)
        body += ", ";
      body += "{\"note\": \"entry " + std::to_string(i) + " \\u00e9\", \"n\": [1, 2.5, true]}";
    }
    return body + "]\n}\n";
  }();
  return text;
}

const std::string& policy_file_text() {
  static const std::string text =
      "{\"sandbox\": {\"type\": \"workspace_readwrite\", \"cwd\": \"/work\", \"networkAccess\": "
      "true}, \"networkPolicy\": " +
      policy_text() + "}";
  return text;
}

void BM_ReadNetworkPolicy(benchmark::State& state) {
  const std::string& text = policy_text();
  for (auto _ : state) {
    auto policy = read_network_policy(text);
    benchmark::DoNotOptimize(policy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadNetworkPolicy)->Unit(benchmark::kMillisecond);

void BM_LoadProxyConfig(benchmark::State& state) {
  const std::string& text = policy_text();
  for (auto _ : state) {
    auto config = load_proxy_config(text);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadProxyConfig)->Unit(benchmark::kMillisecond);

void BM_ParsePolicyFile(benchmark::State& state) {
  const std::string& text = policy_file_text();
  for (auto _ : state) {
    auto file = parse_policy_file(text);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePolicyFile)->Unit(benchmark::kMillisecond);

void BM_ParseJsonValue(benchmark::State& state) {
  const std::string& text = policy_text();
  for (auto _ : state) {
    auto value = parse_json_value(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = policy_text();
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sandbox::policy

BENCHMARK_MAIN();
