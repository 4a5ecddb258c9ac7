// The network policy document: the JSON text proxy mode receives, read strictly into a
// NetworkPolicy, validated, and turned into the proxy's configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/policy/proxy_error.h"
#include "sandbox/policy/rules.h"

namespace sandbox::policy {

enum class DefaultAction : uint8_t { kAllow = 0, kDeny = 1 };
enum class LogFormat : uint8_t { kJsonl = 0 };

struct LoggingConfig {
  std::optional<std::string> decision_log_path;
  LogFormat log_format = LogFormat::kJsonl;
};

struct NetworkPolicy {
  uint32_t version = 1;
  DefaultAction default_action = DefaultAction::kDeny;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<LoggingConfig> logging;
};

// The reader's error text ("{message} at line {L} column {C}") on failure.
std::expected<NetworkPolicy, std::string> read_network_policy(std::string_view text);

// "{list name} invalid: invalid pattern: {message}" at the first text that fails.
std::expected<std::vector<Rule>, std::string> compile_rule_list(std::string_view list_name,
                                                                std::span<const std::string> texts);

struct CompiledRules {
  std::vector<Rule> deny;
  std::vector<Rule> allow;
};
// The version must be 1 ("unsupported policy version {}"), then the deny list, then the allow
// list.
std::expected<CompiledRules, std::string> validate_network_policy(const NetworkPolicy& policy);

// What proxy mode keeps of its policy: the normalised rule texts, the log path and the default.
struct ProxyConfig {
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  std::optional<LoggingConfig> logging;
  DefaultAction default_action = DefaultAction::kDeny;
};

// Reading and validation, wrapped as ProxyError kPolicy: "policy parse error ({})" and
// "policy validation error ({})".
std::expected<ProxyConfig, ProxyError> load_proxy_config(std::string_view policy_text);

}  // namespace sandbox::policy
