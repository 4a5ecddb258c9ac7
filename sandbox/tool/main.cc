// zembersandbox: runs one command under a sandbox policy, or serves as the filtering proxy of
// such a run. See sandbox_main.h.
#include <string_view>
#include <vector>

#include "platform/std_streams.h"
#include "sandbox/tool/sandbox_main.h"

int main(int argc, char** argv) {
  // First, before any file is opened: a closed standard descriptor must not be taken by one.
  platform::prepare_standard_streams();
  const std::vector<std::string_view> args(argv, argv + argc);
  sandbox::tool::sandbox_main(args);
}
