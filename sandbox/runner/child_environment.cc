/*
 * Builds the variable map for a command by copying the runner's entries, then filling in pager
 * defaults, then applying the network mode. The order matters: defaults go through set_when_absent
 * and so yield to copied entries, while set overwrites them. The proxy step collects its pairs in
 * a list first, so that the same list feeds both the map and the restore line.
 */
#include "sandbox/runner/child_environment.h"

#include <set>
#include <vector>

#include "common/ascii.h"
#include "platform/environment.h"
#include "sandbox/policy/unicode_text.h"

namespace sandbox::runner {
namespace {

constexpr std::string_view kDeadProxy = "http://127.0.0.1:9";

// A second call with the same name replaces the value, so of two runner entries "A=1" and "A=2"
// the later one stays.
void set(ChildEnvironment& env, std::string_view name, std::string value) {
  env.insert_or_assign(std::string(name), std::move(value));
}

// Presence decides, not content: an entry that exists with an empty value counts as set and is
// kept.
void set_when_absent(ChildEnvironment& env, std::string_view name, std::string_view value) {
  env.try_emplace(std::string(name), value);
}

// The marker variable is forced, so an inherited SBX_NONET_ACTIVE=0 becomes 1; the rest give way
// to what the runner already had. Just the upper-case proxy names are written here.
void add_deny_variables(ChildEnvironment& env) {
  set(env, "SBX_NONET_ACTIVE", "1");
  set_when_absent(env, "HTTP_PROXY", kDeadProxy);
  set_when_absent(env, "HTTPS_PROXY", kDeadProxy);
  set_when_absent(env, "ALL_PROXY", kDeadProxy);
  set_when_absent(env, "NO_PROXY", "localhost,127.0.0.1,::1");
  set_when_absent(env, "PIP_NO_INDEX", "1");
  set_when_absent(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
  set_when_absent(env, "NPM_CONFIG_OFFLINE", "true");
  set_when_absent(env, "CARGO_NET_OFFLINE", "true");
  set_when_absent(env, "GIT_HTTP_PROXY", kDeadProxy);
  set_when_absent(env, "GIT_HTTPS_PROXY", kDeadProxy);
  set_when_absent(env, "GIT_SSH_COMMAND", "cmd /c exit 1");
  set_when_absent(env, "GIT_ALLOW_PROTOCOLS", "");
}

void add_proxy_variables(ChildEnvironment& env, const ProxyPorts& ports) {
  std::optional<std::string> previous_no_proxy;
  // Looks at the upper-case name alone; an inherited no_proxy does not enter the merge and is
  // overwritten below.
  if (auto it = env.find("NO_PROXY"); it != env.end())
    previous_no_proxy = it->second;

  const std::string http = "http://127.0.0.1:" + std::to_string(ports.http_port);
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(ports.socks_port);
  std::vector<EnvEntry> pairs;
  for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"})
    pairs.emplace_back(name, http);
  // A SOCKS port of 0 means there is no SOCKS listener to name, so none of the four pairs is added
  // to the map or the restore line.
  if (ports.socks_port != 0) {
    for (std::string_view name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"})
      pairs.emplace_back(name, socks);
  }
  pairs.emplace_back("ALL_PROXY", http);
  pairs.emplace_back("all_proxy", http);
  const std::string no_proxy = merged_no_proxy(previous_no_proxy);
  pairs.emplace_back("NO_PROXY", no_proxy);
  pairs.emplace_back("no_proxy", no_proxy);
  // Must run before the next line adds the restore variable to the list, or the text would have to
  // contain itself.
  std::string restore = restore_text(pairs);
  pairs.emplace_back("__ZEMBER_SANDBOX_ENV_RESTORE", std::move(restore));

  for (EnvEntry& pair : pairs)
    set(env, pair.first, std::move(pair.second));
  // These two come after the restore line was built and are not part of it; inherited values win.
  set_when_absent(env, "GIT_SSH_COMMAND", "cmd /c exit 1");
  set_when_absent(env, "GIT_ALLOW_PROTOCOLS", "http,https");
}

}  // namespace

bool names_unix_null_device(std::string_view value) {
  const std::string_view trimmed = policy::trim_unicode_space(value);
  return common::ascii_iequals(trimmed, "/dev/null") ||
         common::ascii_iequals(trimmed, "\\\\\\\\dev\\\\\\\\null");
}

std::string merged_no_proxy(const std::optional<std::string>& previous_no_proxy) {
  std::set<std::string> items = {"localhost", "127.0.0.1", "::1"};
  if (previous_no_proxy) {
    std::string_view rest = *previous_no_proxy;
    for (;;) {
      const size_t comma = rest.find(',');
      // Without a further comma the count is npos, and substr then takes the whole remainder as
      // the last piece.
      const std::string_view piece = policy::trim_unicode_space(rest.substr(0, comma));
      if (!piece.empty())
        items.emplace(piece);
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string joined;
  for (const std::string& item : items) {
    // Works as a test for the first item because empty pieces never enter the set.
    if (!joined.empty())
      joined += ',';
    joined += item;
  }
  return joined;
}

// Names are written as they are, so callers must pass plain shell identifiers; quoting covers just
// the values.
std::string restore_text(std::span<const EnvEntry> pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty())
      text += "; ";
    text += "builtin export " + name + "='";
    for (char c : value) {
      // A single-quoted shell string cannot hold a single quote, so it is closed, an escaped quote
      // added, and a new one opened: it's becomes 'it'\''s'.
      if (c == '\'')
        text += "'\\''";
      else
        text += c;
    }
    text += '\'';
  }
  return text;
}

common::Result<ChildEnvironment> shape_child_environment(
    NetworkMode mode, const std::optional<ProxyPorts>& ports,
    std::span<const std::string> runner_entries, const HostForms& forms) {
  // Checked up front because the kProxy case below dereferences ports without asking again.
  if (mode == NetworkMode::kProxy && !ports)
    return common::fail("Proxy ports missing for network policy");

  ChildEnvironment env;
  for (const std::string& entry : runner_entries) {
    // The name may begin with '=' (Windows keeps per-drive folders so); it ends at the next one.
    const size_t equals = entry.find('=', 1);
    if (entry.empty() || equals == std::string::npos)
      continue;
    std::string value = entry.substr(equals + 1);
    if (forms.rewrites_null_device && names_unix_null_device(value))
      value = "NUL";
    set(env, std::string_view(entry).substr(0, equals), std::move(value));
  }

  set_when_absent(env, "GIT_PAGER", "more.com");
  set_when_absent(env, "PAGER", "more.com");
  set_when_absent(env, "LESS", "");

  switch (mode) {
    case NetworkMode::kDirect:
      break;
    case NetworkMode::kDeny:
      add_deny_variables(env);
      break;
    case NetworkMode::kProxy:
      add_proxy_variables(env, *ports);
      break;
  }
  return env;
}

common::Result<ChildEnvironment> shape_child_environment(NetworkMode mode,
                                                         const std::optional<ProxyPorts>& ports) {
  const std::vector<std::string> entries = platform::environment_entries();
  return shape_child_environment(mode, ports, entries, kHostForms);
}

}  // namespace sandbox::runner
