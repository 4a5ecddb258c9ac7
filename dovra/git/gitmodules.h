// Reading the submodule configuration (.gitmodules) from its text. The text comes from the
// repository's content, so it is parsed here rather than by libgit2's on-disk config reader,
// which would follow include directives to other files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dovra::git {

struct GitmodulesEntry {
  std::string name;
  // The last "path" value of the submodule's sections; none when absent or given without a value.
  std::optional<std::string> path;
};

// One entry per submodule name, in the order in which each name is first met. Sections other
// than "submodule" (includes among them) are read for syntax only.
common::Result<std::vector<GitmodulesEntry>> parse_gitmodules(std::string_view text);

}  // namespace dovra::git
