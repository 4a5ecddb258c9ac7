// The policy file of a normal run: the sandbox policy, the optional network policy and the
// strict flag, read strictly from one JSON document.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/policy/json_value.h"

namespace sandbox::policy {

enum class ReadBoundary : uint8_t { kSystem = 0, kWorkspace = 1 };

using PathListMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct InsecureNone {};

struct WorkspaceReadwrite {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::kSystem;
  std::vector<std::string> hardcoded_read_paths;
  std::vector<std::string> additional_readwrite_paths;
  std::optional<PathListMap> additional_readonly_paths;
  bool network_access = false;
  bool disable_tmp_write = false;
  bool block_git_writes = false;
  std::optional<PathListMap> ignore_mapping;
};

struct WorkspaceReadonly {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::kSystem;
  std::vector<std::string> hardcoded_read_paths;
  std::optional<PathListMap> additional_readonly_paths;
  bool network_access = false;
  std::optional<PathListMap> ignore_mapping;
};

using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

// "." for InsecureNone, else the policy's "cwd" unchanged.
std::string working_directory(const SandboxPolicy& policy);
// Always true for InsecureNone, else "networkAccess".
bool allows_network(const SandboxPolicy& policy);

struct PolicyFile {
  SandboxPolicy sandbox;
  std::optional<JsonValue> network_policy;  // none when absent or null
  bool network_policy_strict = true;
};

// The reader's error text ("{message} at line {L} column {C}") on failure.
std::expected<PolicyFile, std::string> parse_policy_file(std::string_view bytes);

// The "decisionLogPath" string under "networkPolicy" and "logging" of a generic value; none when
// any step is not an object holding the key or the last value is not a string.
std::optional<std::string> decision_log_path_of(const JsonValue& document);

}  // namespace sandbox::policy
