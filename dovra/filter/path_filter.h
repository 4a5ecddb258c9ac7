// Path filters: which tracked files of a build enter the index. One filter is made per build run
// and asked once for every file, from every worker thread at once; the answer depends on the
// path text alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "filetypes/file_types.h"

namespace dovra::filter {

enum class FilterKind {
  kNoFilter,              // "no-filter": every path
  kHiddenFileFilter,      // "hidden-file-filter": paths without a hidden component
  kRipgrepDefaultFilter,  // "ripgrep-default-filter": not hidden and of a built-in file type
};

// The command-line names of the kinds, in declaration order.
std::span<const std::string_view> filter_kind_possible_values();

// The kind with exactly this command-line name.
std::optional<FilterKind> filter_kind_from_name(std::string_view name);

class PathFilter {
 public:
  virtual ~PathFilter() = default;
  // True when the file at `path` is to be indexed. Safe to call from any number of threads.
  virtual bool accepts(std::string_view path) const = 0;
};

class AcceptAllPathFilter final : public PathFilter {
 public:
  bool accepts(std::string_view path) const override;
};

// Skips paths with a component that begins with '.'.
class HiddenPathFilter final : public PathFilter {
 public:
  bool accepts(std::string_view path) const override;
};

// Skips hidden paths and keeps the rest when the file-type matcher selects their file name.
class FileTypePathFilter final : public PathFilter {
 public:
  explicit FileTypePathFilter(filetypes::FileTypeMatcher file_types)
      : file_types_(std::move(file_types)) {}
  bool accepts(std::string_view path) const override;

 private:
  filetypes::FileTypeMatcher file_types_;
};

// An absent kind behaves as kNoFilter. For kRipgrepDefaultFilter every built-in type is
// selected; a failure to build that matcher is an internal fault and stops the program.
std::unique_ptr<PathFilter> make_path_filter(std::optional<FilterKind> kind);

}  // namespace dovra::filter
