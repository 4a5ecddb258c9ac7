/*
 * Reads the policy document through field tables, validates it, and reduces it to the ProxyConfig.
 * load_proxy_config runs the whole path: read_network_policy checks shape and types,
 * validate_network_policy checks the version and compiles both lists, and the compiled rules are
 * turned back into texts. The first failure ends the path and is wrapped as a kPolicy error.
 */
#include "sandbox/policy/network_policy.h"

#include "sandbox/policy/json_record.h"

namespace sandbox::policy {
namespace {

// A name's position is cast to the enum, so the order must match DefaultAction: "allow" at 0 is
// kAllow, "deny" at 1 is kDeny. Swapping them would compile and reverse the default of policies
// that name one.
constexpr std::string_view kDefaultActionNames[] = {"allow", "deny"};
constexpr std::string_view kLogFormatNames[] = {"jsonl"};

constexpr FieldReader<LoggingConfig, JsonReader> kLoggingFields[] = {
    field<from_text::Optional<from_text::String>, &LoggingConfig::decision_log_path>(
        "decisionLogPath"),
    field<from_text::UnitEnum<LogFormat, kLogFormatNames>, &LoggingConfig::log_format>("logFormat"),
};
constexpr RecordSchema<LoggingConfig, JsonReader> kLoggingSchema = {"struct LoggingConfig",
                                                                    kLoggingFields};

// The order is part of the format, because the array form assigns elements by position:
// [1,"allow",["a"],["b"]] sets version, default, allow and deny. No field is required, so {} and
// [] leave the defaults. Nested refuses a null "logging"; leaving the key out is the way to have
// none.
constexpr FieldReader<NetworkPolicy, JsonReader> kPolicyFields[] = {
    field<from_text::U32, &NetworkPolicy::version>("version"),
    field<from_text::UnitEnum<DefaultAction, kDefaultActionNames>, &NetworkPolicy::default_action>(
        "default"),
    field<from_text::StringList, &NetworkPolicy::allow>("allow"),
    field<from_text::StringList, &NetworkPolicy::deny>("deny"),
    field<from_text::Nested<LoggingConfig, kLoggingSchema>, &NetworkPolicy::logging>("logging"),
};
constexpr RecordSchema<NetworkPolicy, JsonReader> kPolicySchema = {"struct NetworkPolicy",
                                                                   kPolicyFields};

}  // namespace

std::expected<NetworkPolicy, std::string> read_network_policy(std::string_view text) {
  return read_record_document(text, kPolicySchema);
}

std::expected<std::vector<Rule>, std::string> compile_rule_list(
    std::string_view list_name, std::span<const std::string> texts) {
  std::vector<Rule> rules;
  rules.reserve(texts.size());
  for (const std::string& text : texts) {
    std::expected<Rule, PatternError> rule = parse_rule(text);
    if (!rule)
      return std::unexpected(std::string(list_name) + " invalid: " + rule.error().text());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::expected<CompiledRules, std::string> validate_network_policy(const NetworkPolicy& policy) {
  if (policy.version != 1)
    return std::unexpected("unsupported policy version " + std::to_string(policy.version));
  std::expected<std::vector<Rule>, std::string> deny = compile_rule_list("deny", policy.deny);
  if (!deny)
    return std::unexpected(std::move(deny.error()));
  std::expected<std::vector<Rule>, std::string> allow = compile_rule_list("allow", policy.allow);
  if (!allow)
    return std::unexpected(std::move(allow.error()));
  // CompiledRules declares deny before allow, the reverse of NetworkPolicy, and both have the same
  // type, so a swap here would compile.
  return CompiledRules{std::move(*deny), std::move(*allow)};
}

std::expected<ProxyConfig, ProxyError> load_proxy_config(std::string_view policy_text) {
  std::expected<NetworkPolicy, std::string> policy = read_network_policy(policy_text);
  if (!policy) {
    return std::unexpected(
        ProxyError{ProxyErrorKind::kPolicy, "policy parse error (" + policy.error() + ")"});
  }
  std::expected<CompiledRules, std::string> rules = validate_network_policy(*policy);
  if (!rules) {
    return std::unexpected(
        ProxyError{ProxyErrorKind::kPolicy, "policy validation error (" + rules.error() + ")"});
  }
  // The texts come from the parsed rules and not from policy->deny and policy->allow, which is how
  // " A.B. " ends up as "a.b".
  return ProxyConfig{rule_texts(rules->deny), rule_texts(rules->allow), std::move(policy->logging),
                     policy->default_action};
}

}  // namespace sandbox::policy
