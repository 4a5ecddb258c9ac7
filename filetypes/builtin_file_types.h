// The built-in file types: which file names count as a known kind of source, text or data file.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace filetypes {

// One row of the table: one or two type names sharing the same globs (in order).
struct BuiltinFileType {
  std::span<const std::string_view> names;
  std::span<const std::string_view> globs;
};

inline constexpr size_t kBuiltinFileTypeCount = 202;

// Sorted by first name; every name is distinct and made of lower-case ASCII letters and digits.
extern const std::array<BuiltinFileType, kBuiltinFileTypeCount> BUILTIN_FILE_TYPES;

}  // namespace filetypes
