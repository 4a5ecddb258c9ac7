// dovractl: builds the code-search index of one git commit. See tool_main.h.
#include <string_view>
#include <vector>

#include "dovra/tool/tool_main.h"

#ifdef DOVRA_USE_MIMALLOC
// mimalloc is the global allocator: the shared library overrides malloc and free, and this
// header routes operator new and delete to it as well.
#include <mimalloc-new-delete.h>
#endif

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  return dovra::tool::tool_main(args);
}
