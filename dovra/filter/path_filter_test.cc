/*
 * Checks the names that select a filter kind and which paths each kind of filter accepts. The path
 * cases sit in one table that is run against four filters built once, and each row picks its
 * filter by index. The expected values also pin down the path rules: a backslash parts components
 * just as a slash does, and "." and ".." do not count as hidden while "..." does.
 */
#include "dovra/filter/path_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace dovra::filter {
namespace {

TEST(FilterKind, Names) {
  const auto names = filter_kind_possible_values();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "no-filter");
  EXPECT_EQ(names[1], "hidden-file-filter");
  EXPECT_EQ(names[2], "ripgrep-default-filter");
  EXPECT_EQ(filter_kind_from_name("no-filter"), FilterKind::kNoFilter);
  EXPECT_EQ(filter_kind_from_name("hidden-file-filter"), FilterKind::kHiddenFileFilter);
  EXPECT_EQ(filter_kind_from_name("ripgrep-default-filter"), FilterKind::kRipgrepDefaultFilter);
  // Near misses in case, separator and trailing blank give nullopt, so a name has to match
  // exactly.
  for (const char* name : {"", "No-Filter", "no_filter", "ripgrep-default-filter "}) {
    EXPECT_EQ(filter_kind_from_name(name), std::nullopt) << name;
  }
}

TEST(PathFilter, Accepts) {
  // The order must match the filters array below, because the enumerators serve as its indices:
  // kHidden is 2 and picks hidden.get().
  enum Filter { kAbsent, kNone, kHidden, kTypes };
  struct Case {
    const char* path;
    Filter filter;
    bool accepted;
  };
  const Case cases[] = {
      // Hidden rule.
      {"src/main.rs", kHidden, true},
      {".rovaru/workflows/ci.yml", kHidden, false},
      {"a/.b/c", kHidden, false},
      {"a/b/.env", kHidden, false},
      {"./a/b", kHidden, true},
      {"a/../b", kHidden, true},
      {"a/.../b", kHidden, false},
      {"sub\\.hidden/x", kHidden, false},
      {"sub\\dir/x", kHidden, true},
      {"dir.with.dots/file", kHidden, true},
      {"", kHidden, true},
      {"C:.git\\config", kHidden, false},
      // File types behind the hidden rule.
      {"docs/guide.md", kTypes, true},
      {"Makefile", kTypes, true},
      {"src/lib.rs", kTypes, true},
      {"bashrc", kTypes, true},
      {"sub\\src\\lib.rs", kTypes, true},
      {"data.bin", kTypes, false},
      {"notes", kTypes, false},
      {"go.mod", kTypes, false},
      {"a/.bashrc", kTypes, false},
      {".rovaru/x.yml", kTypes, false},
      {"a/b/..", kTypes, false},
      {"", kTypes, false},
      {"a/b/", kTypes, false},
      {"src/main.rs/", kTypes, true},
      {"LICENSE-MIT", kTypes, true},
      {"vendor/x/COPYING", kTypes, true},
      {"include/x.hpp", kTypes, true},
      {"man/x.3pm", kTypes, false},
      // Everything else passes without a filter.
      {".rovaru/workflows/ci.yml", kNone, true},
      {"data.bin", kNone, true},
      {"", kNone, true},
      {"a/.bashrc", kAbsent, true},
      {"a/b/..", kAbsent, true},
  };
  const auto absent = make_path_filter(std::nullopt);
  const auto none = make_path_filter(FilterKind::kNoFilter);
  const auto hidden = make_path_filter(FilterKind::kHiddenFileFilter);
  const auto types = make_path_filter(FilterKind::kRipgrepDefaultFilter);
  // These are borrowed pointers; the four owners above have to outlive the loop.
  const PathFilter* filters[] = {absent.get(), none.get(), hidden.get(), types.get()};
  for (const Case& c : cases) {
    // On failure the filter is printed as its number, so 3 means a kTypes row.
    EXPECT_EQ(filters[c.filter]->accepts(c.path), c.accepted)
        << c.path << " with filter " << static_cast<int>(c.filter);
  }
}

// A matcher built with no file types selected rejects even src/main.rs, which the kTypes rows
// above accept.
TEST(PathFilter, FileTypeFilterWithoutGlobsAcceptsNothing) {
  auto matcher = filetypes::FileTypeMatcherBuilder().build_file_type_matcher();
  ASSERT_TRUE(matcher.has_value());
  const FileTypePathFilter filter(std::move(*matcher));
  EXPECT_FALSE(filter.accepts("src/main.rs"));
}

}  // namespace
}  // namespace dovra::filter
