// Splitting paths into components by the rules of Windows paths, on every platform: '/' and '\'
// both separate; a leading drive ("C:") or a prefix that begins with two separators (UNC share,
// device or verbatim path) is not a name component; a separator right after the start or the
// prefix is the root; empty pieces are dropped; "." is dropped except at the very start of a
// relative path; ".." is a parent component, never a name.
//
// The hidden-path rule, the file name used for file-type matching and the path equality of the
// definitions cache all rest on this one splitter.
#pragma once

#include <optional>
#include <string_view>

namespace common {

enum class PathComponentKind { kPrefix, kRoot, kCurDir, kParentDir, kNormal };

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;  // the bytes of the component (for kRoot: the separator)
};

// Forward iteration over the components of a path without allocating.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path);
  // Stores the next component in `out`; false at the end.
  bool next(PathComponent& out);

 private:
  std::string_view path_;
  size_t pos_ = 0;
  std::string_view prefix_;
  bool has_root_ = false;
  enum class State { kPrefix, kRoot, kBody } state_ = State::kPrefix;
  bool at_body_start_ = true;
};

inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// True when any name component begins with '.'.
bool has_hidden_component(std::string_view path);

// The last component when it is a name component; none for "a/..", "", "." or "C:\".
std::optional<std::string_view> path_file_name(std::string_view path);

// Component-wise equality: drive letters compare without regard to case, everything else byte
// for byte; nothing is resolved on disk.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace common
