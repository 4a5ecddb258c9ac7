/*
 * Collects named glob lists and selections, then compiles them into a matcher that judges a path
 * by its file name alone. Definitions must exist by the time of the build, since selections refer
 * to them by name and are resolved only then. The build lays out the globs of the selections one
 * after another, so a glob's index reflects selection order. A query asks the glob set for the
 * greatest matching index and maps it back through the owner table to a selection, whose kind is
 * the answer.
 */
#include "filetypes/file_types.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/fatal.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "filetypes/builtin_file_types.h"

namespace filetypes {
namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i` past it.
char32_t decode_valid_utf8(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80)
    return b0;
  // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits: C3
  // A9 has one extra byte, so 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is U+00E9.
  const size_t extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> extra);
  for (size_t k = 0; k < extra; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return cp;
}

bool is_alphanumeric(char32_t c) {
  // ASCII is settled by ranges, without a Unicode lookup.
  if (c < 0x80)
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp))
    return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_valid_type_name(std::string_view name) {
  // The UTF-8 check must come before the loop, because the decoder reads continuation bytes
  // without bounds checks. An empty name passes.
  if (name == "all" || !common::is_valid_utf8(name))
    return false;
  for (size_t i = 0; i < name.size();) {
    if (!is_alphanumeric(decode_valid_utf8(name, i)))
      return false;
  }
  return true;
}

}  // namespace

FileTypeResult<void> FileTypeMatcherBuilder::add_type_glob(std::string_view name,
                                                           std::string_view glob) {
  // Checked before the map is touched, so a refused name leaves no empty definition behind.
  if (!is_valid_type_name(name)) {
    return std::unexpected(FileTypeError(FileTypeError::InvalidDefinition{}));
  }
  auto [it, inserted] = definitions_.try_emplace(std::string(name));
  if (inserted)
    it->second.name = it->first;
  it->second.globs.emplace_back(glob);
  return {};
}

void FileTypeMatcherBuilder::add_builtin_types() {
  for (const BuiltinFileType& row : BUILTIN_FILE_TYPES) {
    for (const std::string_view name : row.names) {
      for (const std::string_view glob : row.globs) {
        common::check(add_type_glob(name, glob).has_value(),
                      "adding a default type should never fail");
      }
    }
  }
}

void FileTypeMatcherBuilder::select_all_types() {
  // Covers only names defined so far, and a second call appends them all again.
  for (const auto& [name, definition] : definitions_) {
    selections_.push_back({SelectionKind::kSelect, name});
  }
}

void FileTypeMatcherBuilder::add_selection(TypeSelection selection) {
  selections_.push_back(std::move(selection));
}

FileTypeResult<FileTypeMatcher> FileTypeMatcherBuilder::build_file_type_matcher() const {
  std::vector<FileTypeDefinition> definitions;
  definitions.reserve(definitions_.size());
  for (const auto& [name, definition] : definitions_) {
    definitions.push_back(definition);
    // Sorts the copy; the selections below keep the order in which globs were added, which the
    // owner positions rely on.
    std::sort(definitions.back().globs.begin(), definitions.back().globs.end());
  }
  std::sort(definitions.begin(), definitions.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  std::vector<FileTypeMatcher::Selection> selections;
  std::vector<FileTypeMatcher::GlobOwner> glob_owner;
  std::vector<CompiledGlob> compiled;
  for (size_t s = 0; s < selections_.size(); ++s) {
    const TypeSelection& selection = selections_[s];
    const auto it = definitions_.find(selection.name);
    if (it == definitions_.end()) {
      return std::unexpected(FileTypeError(FileTypeError::UnrecognizedFileType{selection.name}));
    }
    const FileTypeDefinition& definition = it->second;
    for (size_t g = 0; g < definition.globs.size(); ++g) {
      auto glob = CompiledGlob::compile(definition.globs[g]);
      if (!glob) {
        return std::unexpected(
            FileTypeError(FileTypeError::Glob{definition.globs[g], std::move(glob.error())}));
      }
      // These two lists grow in step, so a glob's index in the set is also its index in the owner
      // table.
      compiled.push_back(std::move(*glob));
      glob_owner.push_back({s, g});
    }
    selections.push_back({selection.kind, selection.name, definition});
  }
  return FileTypeMatcher(std::move(definitions), std::move(selections), std::move(glob_owner),
                         GlobSet(std::move(compiled)));
}

bool FileTypeMatcher::is_selected_type(std::string_view path) const {
  if (globs_.size() == 0)
    return false;
  const auto name = common::path_file_name(path);
  if (!name)
    return false;
  const auto index = globs_.greatest_match(*name);
  if (!index)
    return false;
  // The greatest index wins, so a later negation overrides an earlier select.
  return selections_[glob_owner_[*index].selection].kind == SelectionKind::kSelect;
}

}  // namespace filetypes
