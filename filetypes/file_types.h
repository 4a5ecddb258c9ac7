// File types: named lists of globs over file names. A builder collects type definitions and
// selections; the matcher compiled from it answers, for a path, whether its file name belongs to
// a selected type. When several selected types match, the one whose matching glob was compiled
// last decides, so a later selection overrides an earlier one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filetypes/file_type_error.h"
#include "filetypes/glob.h"

namespace filetypes {

struct FileTypeDefinition {
  std::string name;
  std::vector<std::string> globs;  // in the order they were added; repeats stay

  bool operator==(const FileTypeDefinition&) const = default;
};

enum class SelectionKind : uint8_t {
  kSelect = 0,  // a file whose deciding glob belongs to the type is accepted
  kNegate = 1,  // such a file is rejected
};

struct TypeSelection {
  SelectionKind kind;
  std::string name;
};

class FileTypeMatcher;

class FileTypeMatcherBuilder {
 public:
  // Appends `glob` to the definition of `name`, creating it when there is none. The glob is not
  // looked at until the build. Fails with InvalidDefinition when the name is "all" or holds a
  // character that is not alphanumeric (in the Unicode sense).
  FileTypeResult<void> add_type_glob(std::string_view name, std::string_view glob);

  // Every name and glob of BUILTIN_FILE_TYPES, in table order.
  void add_builtin_types();

  // One Select selection for every defined name, in the map's order.
  void select_all_types();

  void add_selection(TypeSelection selection);

  // Fails with UnrecognizedFileType when a selection names no definition, and with Glob when a
  // selected glob does not compile. The builder stays as it was either way.
  FileTypeResult<FileTypeMatcher> build_file_type_matcher() const;

  const std::unordered_map<std::string, FileTypeDefinition>& definitions() const {
    return definitions_;
  }
  const std::vector<TypeSelection>& selections() const { return selections_; }

 private:
  std::unordered_map<std::string, FileTypeDefinition> definitions_;
  std::vector<TypeSelection> selections_;
};

// Immutable once built; is_selected_type may run on any number of threads at once.
class FileTypeMatcher {
 public:
  struct Selection {
    SelectionKind kind;
    std::string name;
    FileTypeDefinition definition;  // globs in the order they were added
  };
  struct GlobOwner {
    uint64_t selection;  // index into selections()
    uint64_t glob;       // position within that selection's definition
  };

  // True when the path's file name matches a glob and the greatest such glob index belongs to a
  // Select selection. A path without a file name ("", "a/..") is never selected.
  bool is_selected_type(std::string_view path) const;

  // Every definition of the builder, sorted by name, each with its globs sorted (bytewise).
  const std::vector<FileTypeDefinition>& definitions() const { return definitions_; }
  const std::vector<Selection>& selections() const { return selections_; }
  // Indexed by glob index.
  const std::vector<GlobOwner>& glob_owner() const { return glob_owner_; }
  size_t glob_count() const { return globs_.size(); }

 private:
  friend class FileTypeMatcherBuilder;
  FileTypeMatcher(std::vector<FileTypeDefinition> definitions, std::vector<Selection> selections,
                  std::vector<GlobOwner> glob_owner, GlobSet globs)
      : definitions_(std::move(definitions)),
        selections_(std::move(selections)),
        glob_owner_(std::move(glob_owner)),
        globs_(std::move(globs)) {}

  std::vector<FileTypeDefinition> definitions_;
  std::vector<Selection> selections_;
  std::vector<GlobOwner> glob_owner_;
  GlobSet globs_;
};

}  // namespace filetypes
