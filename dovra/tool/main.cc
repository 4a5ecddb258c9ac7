// dovractl: builds the code-search index of one git commit. See tool_main.h.
#include <string_view>
#include <vector>

#include "dovra/tool/tool_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  return dovra::tool::tool_main(args);
}
