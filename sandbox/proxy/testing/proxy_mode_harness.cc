// Test-only entry into proxy mode: "harness --run-proxy --policy-json TEXT", answering as the
// program's entry does ("ERR ..." on standard output and status 1 when proxy mode fails).
#include <cstring>
#include <string>

#include "platform/std_streams.h"
#include "sandbox/policy/pages.h"
#include "sandbox/proxy/proxy_mode.h"

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  const char* policy = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--policy-json") == 0)
      policy = argv[i + 1];
  }
  if (policy == nullptr) {
    (void)platform::write_standard_output("ERR missing_policy\n");
    return 1;
  }
  auto result = sandbox::proxy::run_proxy_mode(policy);
  if (!result) {
    const std::string text = sandbox::policy::fmt_proxy_error(result.error());
    (void)platform::write_standard_output("ERR " + sandbox::policy::sanitize_label(text) + "\n");
    (void)platform::write_standard_error("Error: Failed to start proxy: " + text + "\n");
    return 1;
  }
  return 0;
}
