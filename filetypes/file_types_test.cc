/*
 * Tests the built-in table, the builder and the matcher together. The table tests pin its shape
 * and totals, then run sample paths against a matcher with all built-in types selected. The others
 * use small hand-made definitions, so that glob indices can be worked out by hand and checked
 * against the rule that the last compiled match decides. The final test queries one matcher from
 * several threads.
 */
#include "filetypes/file_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "filetypes/builtin_file_types.h"

namespace filetypes {
namespace {

// The types have to be added before they are selected, because select_all_types only sees names
// already defined.
FileTypeMatcher builtin_matcher() {
  FileTypeMatcherBuilder builder;
  builder.add_builtin_types();
  builder.select_all_types();
  auto matcher = builder.build_file_type_matcher();
  if (!matcher)
    ADD_FAILURE() << matcher.error().display();
  return std::move(*matcher);
}

TEST(BuiltinFileTypes, TableShape) {
  size_t names = 0;
  size_t globs = 0;
  size_t additions = 0;
  std::set<std::string_view> distinct;
  // Starts empty, which sorts before any non-empty name, so the first row passes the strict order
  // check too.
  std::string_view previous;
  for (const BuiltinFileType& row : BUILTIN_FILE_TYPES) {
    ASSERT_GE(row.names.size(), 1u);
    ASSERT_LE(row.names.size(), 2u);
    // Strictly less, so two rows cannot share a first name; the set below also covers second
    // names.
    EXPECT_LT(previous, row.names[0]);
    previous = row.names[0];
    for (const std::string_view name : row.names) {
      distinct.insert(name);
      EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      })) << name;
    }
    names += row.names.size();
    globs += row.globs.size();
    // Each name of a row gets its own copy of the row's globs: two names and three globs make six
    // additions.
    additions += row.names.size() * row.globs.size();
  }
  EXPECT_EQ(names, 206u);
  EXPECT_EQ(distinct.size(), 206u);
  EXPECT_EQ(globs, 562u);
  // The totals tie together: 206 names in 202 rows means four rows have two names, and 576 - 562 =
  // 14 globs sit in those rows and are added twice.
  EXPECT_EQ(additions, 576u);
  EXPECT_EQ(BUILTIN_FILE_TYPES.front().names[0], "ada");
  EXPECT_EQ(BUILTIN_FILE_TYPES.back().names[0], "zstd");
}

TEST(FileTypeMatcher, BuiltinTable) {
  const FileTypeMatcher matcher = builtin_matcher();
  EXPECT_EQ(matcher.definitions().size(), 206u);
  EXPECT_EQ(matcher.selections().size(), 206u);
  // Every type is selected once, so the number of compiled globs equals the number of additions.
  EXPECT_EQ(matcher.glob_count(), 576u);
  EXPECT_EQ(matcher.glob_owner().size(), 576u);

  struct Case {
    const char* path;
    bool selected;
  };
  // The rows show that matching is case-sensitive, that only the last path component counts, that
  // a trailing separator or "/." is ignored, and that a backslash separates components as well.
  const Case cases[] = {
      {"src/main.rs", true},
      {"Makefile", true},
      {"makefile", true},
      {"GNUmakefile", true},
      {"MAKEFILE", false},
      {"foo.RS", false},
      {"README", true},
      {"readme", false},
      {"readme.txt", true},
      {"go.mod", false},
      {"go.sum", false},
      {"noextension", false},
      {"x.jsonc", false},
      {"x.3pm", false},
      {"x.3", true},
      {"x.1x", true},
      {"Dockerfile.prod", true},
      {"docker-compose.dev.yml", true},
      {"LICENSE-MIT", true},
      {"COPYING", true},
      {"index.d.ts", true},
      {"x.c.in", true},
      {"Cargo.lock", true},
      {"foo.in", false},
      {"a/b/..", false},
      {"", false},
      {"a/b/", false},  // judged by "b"
      {"src/b/", false},
      {"a/main.rs/", true},
      {"a/main.rs/.", true},
      {".bashrc", true},  // hidden paths are the filter's business
      {"sub\\lib\\x.hpp", true},
      {"C:", false},
      {"C:\\", false},
      {"docs/guide.md", true},
      {"bashrc", true},
      {"data.bin", false},
      {"notes", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matcher.is_selected_type(c.path), c.selected) << c.path;
}

// The matcher keeps two views of a definition: a sorted one for listing and one in added order for
// each selection.
TEST(FileTypeMatcher, DefinitionsAreSortedCopies) {
  FileTypeMatcherBuilder builder;
  ASSERT_TRUE(builder.add_type_glob("zz", "*.b").has_value());
  ASSERT_TRUE(builder.add_type_glob("zz", "*.a").has_value());
  ASSERT_TRUE(builder.add_type_glob("zz", "*.b").has_value());
  // Differs from "zz" only in case and is a separate type; it sorts first because 'Z' (0x5A) is
  // below 'z' (0x7A).
  ASSERT_TRUE(builder.add_type_glob("Zz", "Z").has_value());
  ASSERT_TRUE(builder.add_type_glob("z", "z").has_value());
  builder.add_selection({SelectionKind::kSelect, "zz"});
  const auto matcher = builder.build_file_type_matcher();
  ASSERT_TRUE(matcher.has_value());
  const std::vector<FileTypeDefinition> sorted = {
      {"Zz", {"Z"}}, {"z", {"z"}}, {"zz", {"*.a", "*.b", "*.b"}}};
  EXPECT_EQ(matcher->definitions(), sorted);
  ASSERT_EQ(matcher->selections().size(), 1u);
  // The selection keeps the added order and the repeated "*.b", unlike the sorted list above.
  EXPECT_EQ(matcher->selections()[0].definition, (FileTypeDefinition{"zz", {"*.b", "*.a", "*.b"}}));
  EXPECT_EQ(matcher->glob_count(), 3u);
  EXPECT_EQ(matcher->glob_owner()[2].selection, 0u);
  // The third compiled glob is the repeated "*.b", at position 2 of selection 0; repeats are
  // compiled again, not merged.
  EXPECT_EQ(matcher->glob_owner()[2].glob, 2u);
  EXPECT_TRUE(matcher->is_selected_type("x.a"));
  EXPECT_FALSE(matcher->is_selected_type("z"));  // defined, not selected
}

// Type names may use any Unicode letter or number, while punctuation, spaces and malformed UTF-8
// are refused. The reserved word is matched exactly, so "All" is an ordinary name.
TEST(FileTypeMatcherBuilder, NameCheck) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"rust", true},
      {"C99", true},
      {"", true},
      {"All", true},
      {"all", false},
      {"c++", false},
      {"objective-c", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"\xc3\xa9t\xc3\xa9", true},  // "été"
      {"\xc2\xbd", true},           // '½', other number
      {"\xe2\x85\xab", true},       // 'Ⅻ', letter number
      {"\xd9\xa3", true},           // Arabic-Indic digit three
      {"\xe2\x80\x94", false},      // em dash
      {"\xff", false},              // not UTF-8
  };
  // A fresh builder for each row lets the empty-map check prove that a refused name left nothing
  // behind.
  for (const Case& c : cases) {
    FileTypeMatcherBuilder builder;
    const auto added = builder.add_type_glob(c.name, "*.x");
    EXPECT_EQ(added.has_value(), c.valid) << c.name;
    if (!added) {
      EXPECT_NE(added.error().get_if<FileTypeError::InvalidDefinition>(), nullptr);
      EXPECT_TRUE(builder.definitions().empty());
    }
  }
  // The check runs also when the definition exists.
  FileTypeMatcherBuilder builder;
  ASSERT_TRUE(builder.add_type_glob("x", "a").has_value());
  EXPECT_FALSE(builder.add_type_glob("x-", "b").has_value());
  // The refused call must not have touched the neighbouring definition.
  EXPECT_EQ(builder.definitions().at("x").globs, std::vector<std::string>{"a"});
}

TEST(FileTypeMatcherBuilder, BuildErrors) {
  {
    FileTypeMatcherBuilder builder;
    // A selection is accepted without a definition; the missing name only comes up in the build.
    builder.add_selection({SelectionKind::kSelect, "rust"});
    const auto matcher = builder.build_file_type_matcher();
    ASSERT_FALSE(matcher.has_value());
    EXPECT_EQ(matcher.error().display(), "unrecognized file type: rust");
  }
  {
    FileTypeMatcherBuilder builder;
    builder.add_builtin_types();
    // Adding succeeds because glob syntax is not examined until the build.
    ASSERT_TRUE(builder.add_type_glob("broken", "*.[ch").has_value());
    builder.select_all_types();
    const auto matcher = builder.build_file_type_matcher();
    ASSERT_FALSE(matcher.has_value());
    EXPECT_EQ(matcher.error().display(),
              "error parsing glob '*.[ch': unclosed character class; missing ']'");
    // The builder is left as it was and builds once the fault is gone.
    EXPECT_EQ(builder.definitions().size(), 207u);
    // One more than the 206 built-in names, for "broken"; the failed build has removed neither
    // definitions nor selections.
    EXPECT_EQ(builder.selections().size(), 207u);
  }
  {
    // An unselected broken glob is never compiled.
    FileTypeMatcherBuilder builder;
    // Malformed on purpose: the build succeeds only because it compiles just the globs of selected
    // types.
    ASSERT_TRUE(builder.add_type_glob("broken", "[").has_value());
    ASSERT_TRUE(builder.add_type_glob("fine", "*.x").has_value());
    builder.add_selection({SelectionKind::kSelect, "fine"});
    EXPECT_TRUE(builder.build_file_type_matcher().has_value());
  }
}

// Definitions alone accept nothing: with no selection no glob is compiled, and each query ends at
// the empty-set check.
TEST(FileTypeMatcher, WithoutSelectionsNothingMatches) {
  FileTypeMatcherBuilder builder;
  builder.add_builtin_types();
  const auto matcher = builder.build_file_type_matcher();
  ASSERT_TRUE(matcher.has_value());
  EXPECT_EQ(matcher->glob_count(), 0u);
  EXPECT_FALSE(matcher->is_selected_type("src/main.rs"));
  // The builder is a temporary here, and even one with no definitions at all builds a usable
  // matcher.
  EXPECT_FALSE(FileTypeMatcherBuilder().build_file_type_matcher()->is_selected_type("a"));
}

// Shows that the position of a selection matters, not how specific its glob is.
TEST(FileTypeMatcher, GreatestMatchingGlobDecides) {
  FileTypeMatcherBuilder builder;
  ASSERT_TRUE(builder.add_type_glob("code", "*.c").has_value());
  ASSERT_TRUE(builder.add_type_glob("code", "*.h").has_value());
  ASSERT_TRUE(builder.add_type_glob("generated", "*.gen.c").has_value());
  ASSERT_TRUE(builder.add_type_glob("generated", "gen_*").has_value());
  builder.add_selection({SelectionKind::kSelect, "code"});
  builder.add_selection({SelectionKind::kNegate, "generated"});
  // Selecting "code" again compiles its two globs a second time, as indices 4 and 5, above those
  // of the negation.
  builder.add_selection({SelectionKind::kSelect, "code"});
  const auto matcher = builder.build_file_type_matcher();
  ASSERT_TRUE(matcher.has_value());
  // Globs: 0 *.c, 1 *.h, 2 *.gen.c, 3 gen_*, 4 *.c, 5 *.h.
  EXPECT_TRUE(matcher->is_selected_type("a.gen.c"));  // 4 beats 2
  EXPECT_FALSE(matcher->is_selected_type("gen_x"));   // 3 alone
  EXPECT_TRUE(matcher->is_selected_type("gen_x.h"));  // 5 beats 3

  // The same conflict without the repeat: 0 is *.c and 1 is *.gen.c, so "a.gen.c" is decided by
  // the negation, while "a.c" matches only 0.
  FileTypeMatcherBuilder negate_last;
  ASSERT_TRUE(negate_last.add_type_glob("code", "*.c").has_value());
  ASSERT_TRUE(negate_last.add_type_glob("generated", "*.gen.c").has_value());
  negate_last.add_selection({SelectionKind::kSelect, "code"});
  negate_last.add_selection({SelectionKind::kNegate, "generated"});
  const auto negating = negate_last.build_file_type_matcher();
  ASSERT_TRUE(negating.has_value());
  EXPECT_FALSE(negating->is_selected_type("a.gen.c"));
  EXPECT_TRUE(negating->is_selected_type("a.c"));
}

// The answers are first computed on one thread, then four threads each repeat the eight paths 500
// times and count differences.
TEST(FileTypeMatcher, ConcurrentQueries) {
  const FileTypeMatcher matcher = builtin_matcher();
  const std::vector<std::string> paths = {"src/main.rs", "Makefile", "x.jsonc", "LICENSE-MIT",
                                          "a/b/..",      "README",   "go.mod",  "Dockerfile"};
  std::vector<bool> expected;
  for (const auto& path : paths)
    expected.push_back(matcher.is_selected_type(path));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop goes on changing it; each thread then writes only
    // its own counter, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
          if (matcher.is_selected_type(paths[i]) != expected[i])
            ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after the joins.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace filetypes
