// What every connection of the proxy shares: the session id, the compiled policy, the decision
// log, the host resolver and the proxy's own listening ports. Built once at start-up and then
// only read; connections hold it through shared ownership.
#pragma once

#include <memory>
#include <string>

#include "sandbox/policy/decision_log.h"
#include "sandbox/policy/rules.h"
#include "sandbox/proxy/host_resolver.h"
#include "sandbox/proxy/target_connector.h"

namespace sandbox::proxy {

struct ProxyState {
  std::string session_id;
  std::shared_ptr<const policy::PolicyMatcher> matcher;
  std::shared_ptr<policy::DecisionLogger> logger;
  std::shared_ptr<HostResolver> resolver;
  OwnListeners own_listeners;
};

}  // namespace sandbox::proxy
