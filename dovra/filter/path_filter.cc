/*
 * Turns a filter's command-line name into a kind and a kind into a PathFilter object, which then
 * answers for each path from its text. The filters change nothing when asked, so one object can
 * serve many threads.
 */
#include "dovra/filter/path_filter.h"

#include <array>

#include "common/fatal.h"
#include "common/path_components.h"

namespace dovra::filter {
namespace {

// Positions must match the enumerators of FilterKind, because a name's index is cast to the kind:
// index 1 becomes kHiddenFileFilter.
constexpr std::array<std::string_view, 3> kFilterKindNames = {"no-filter", "hidden-file-filter",
                                                              "ripgrep-default-filter"};

}  // namespace

std::span<const std::string_view> filter_kind_possible_values() {
  return kFilterKindNames;
}

std::optional<FilterKind> filter_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kFilterKindNames.size(); ++i) {
    if (kFilterKindNames[i] == name)
      return static_cast<FilterKind>(i);
  }
  return std::nullopt;
}

bool AcceptAllPathFilter::accepts(std::string_view /*path*/) const {
  return true;
}

bool HiddenPathFilter::accepts(std::string_view path) const {
  return !common::has_hidden_component(path);
}

bool FileTypePathFilter::accepts(std::string_view path) const {
  // Hidden paths are settled first, so the matcher is not asked about them.
  return !common::has_hidden_component(path) && file_types_.is_selected_type(path);
}

std::unique_ptr<PathFilter> make_path_filter(std::optional<FilterKind> kind) {
  switch (kind.value_or(FilterKind::kNoFilter)) {
    case FilterKind::kNoFilter:
      // Leaves the switch for the accept-all filter at the end, as does an absent kind.
      break;
    case FilterKind::kHiddenFileFilter:
      return std::make_unique<HiddenPathFilter>();
    case FilterKind::kRipgrepDefaultFilter: {
      filetypes::FileTypeMatcherBuilder builder;
      builder.add_builtin_types();
      builder.select_all_types();
      auto matcher = builder.build_file_type_matcher();
      if (!matcher) {
        common::fatal("building the built-in file-type matcher failed: " +
                      matcher.error().display());
      }
      return std::make_unique<FileTypePathFilter>(std::move(*matcher));
    }
  }
  return std::make_unique<AcceptAllPathFilter>();
}

}  // namespace dovra::filter
