/*
 * Checks the glob compiler and the glob set against each other and against tables of expected
 * results. Single globs are compiled and matched directly, then wrapped in a set of one, so a row
 * passes only when the automaton side and the set's lookup side give the same answer. Faulty globs
 * are checked by their exact error text. Sets of several globs are checked for which indices they
 * report and in what order, first on a small hand-made list and then on the whole built-in table,
 * where matching each glob on its own supplies the expected result.
 */
#include "filetypes/glob.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "filetypes/builtin_file_types.h"

namespace filetypes {
namespace {

// A set of one glob must agree with the glob itself, whichever way the set matches it.
bool set_of_one_matches(const CompiledGlob& glob, std::string_view candidate) {
  // Copies the glob into a one-element list, so the only index the set can report is 0 and an
  // empty result means no match.
  const GlobSet set({glob});
  std::vector<size_t> out;
  set.matches(candidate, out);
  // Both queries must agree on whether anything matched. EXPECT rather than ASSERT, because ASSERT
  // needs a void function and this one returns a value.
  EXPECT_EQ(out.empty(), !set.greatest_match(candidate).has_value());
  return !out.empty();
}

TEST(Glob, Matches) {
  struct Case {
    const char* glob;
    const char* candidate;
    bool match;
  };
  // Both strings are NUL-terminated, so a row cannot hold an embedded zero byte. A hex escape also
  // takes in every hex digit after it: "\xff.c" works because '.' ends the escape, while a letter
  // from a to f there would need a split literal. Rows that look alike often test a boundary:
  // "docker-compose.*.yml" rejects "docker-compose.yml" because prefix (15 bytes) and suffix (4)
  // would have to share one dot of an 18-byte name.
  const Case cases[] = {
      // Literals: whole name, case-sensitive.
      {"Makefile", "Makefile", true},
      {"Makefile", "makefile", false},
      {"Makefile", "Makefile.bak", false},
      {"Makefile", "aMakefile", false},
      {"", "", true},
      {"", "a", false},
      // Star and suffix.
      {"*.rs", "main.rs", true},
      {"*.rs", ".rs", true},
      {"*.rs", "main.RS", false},
      {"*.rs", "main.rs.bak", false},
      {"*.rs", "a/main.rs", false},  // '*' never matches '/'
      {"*.aspx.cs", "x.aspx.cs", true},
      {"*.ts", "index.d.ts", true},
      {"*.tar.gz", "a.b.tar.gz", true},
      {"*README", "README", true},
      {"*README", "OLD-README", true},
      {"*README", "README.md", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*", "a/b", false},
      // Inner and trailing stars.
      {"README*", "README", true},
      {"README*", "README.md", true},
      {"README*", "readme", false},
      {"*Dockerfile*", "Dockerfile", true},
      {"*Dockerfile*", "Dockerfile.prod", true},
      {"*Dockerfile*", "app.Dockerfile", true},
      {"*Dockerfile*", "dockerfile", false},
      {"docker-compose.*.yml", "docker-compose.dev.yml", true},
      {"docker-compose.*.yml", "docker-compose.yml", false},
      {"docker-compose.*.yml", "docker-compose..yml", true},
      {"AGPL-*[0-9]*", "AGPL-3.0", true},
      {"AGPL-*[0-9]*", "AGPL-", false},
      {"AGPL-*[0-9]*", "AGPL-v", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      // Classes.
      {"*.[chH]", "x.c", true},
      {"*.[chH]", "x.H", true},
      {"*.[chH]", "x.C", false},
      {"*.[chH]", "x.ch", false},
      {"*.[ch]pp.in", "x.hpp.in", true},
      {"*.[0-9lnpx]", "x.3", true},
      {"*.[0-9lnpx]", "x.l", true},
      {"*.[0-9lnpx]", "x.3pm", false},
      {"*.[0-9][cEFMmpSx]", "x.1x", true},
      {"*.[0-9][cEFMmpSx]", "x.3pm", false},
      {"COPYING[.-]*", "COPYING.LIB", true},
      {"COPYING[.-]*", "COPYING-2", true},
      {"COPYING[.-]*", "COPYING_2", false},
      {"*[.-]LICEN[CS]E*", "X-LICENSE", true},
      {"*[.-]LICEN[CS]E*", "X.LICENCE.txt", true},
      {"*[.-]LICEN[CS]E*", "LICENSE", false},
      {"[Gg][Nn][Uu]makefile", "GNUmakefile", true},
      {"[Gg][Nn][Uu]makefile", "gnumakefile", true},
      {"[Gg][Nn][Uu]makefile", "GNUMakefile", false},
      {"[!a]", "b", true},
      {"[!a]", "a", false},
      {"[^a]", "b", true},
      {"[!a]", "/", false},  // classes never match '/'
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[é]", "é", true},
      {"[à-ä]", "â", true},
      {"x[/]y", "x/y", false},
      // '?'.
      {"?.c", "a.c", true},
      {"?.c", ".c", false},
      {"?.c", "é.c", true},  // one character, two bytes
      {"?", "/", false},
      // Alternatives; an empty one is dropped.
      {"*.{js,ts}", "a.ts", true},
      {"*.{js,ts}", "a.rs", false},
      {"a{b,}", "ab", true},
      {"a{b,}", "a", false},
      {"a{}", "a", true},
      {"x,y", "x,y", true},
      // Backslash stands for '/'.
      {"a\\b", "a/b", true},
      {"a\\b", "a\\b", false},
      {"*.a\\b", "x.a/b", true},
      {"*.a\\b", "x/y.a/b", false},
      // "**".
      {"**", "a/b/c", true},
      {"**/x.c", "x.c", true},
      {"**/x.c", "a/b/x.c", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a**b", "aXb", true},
      {"a**b", "a/b", false},
      // Bytes outside UTF-8 are characters of their own.
      {"*.c", "\xff.c", true},
      {"?.c", "\xff.c", true},
      {"[a].c", "\xff.c", false},
      {"[\xff].c", "\xff.c", true},
      {"\xff.c", "\xff.c", true},
      {"[\xc3]\xa9", "\xc3\xa9", false},  // two stray bytes in the glob, one character here
  };
  for (const Case& c : cases) {
    const auto glob = CompiledGlob::compile(c.glob);
    // ASSERT leaves the test here, since the lines below dereference the result. The streamed
    // error() is evaluated only on failure, which matters because it may not be called on a result
    // that holds a value.
    ASSERT_TRUE(glob.has_value()) << c.glob << ": " << glob.error();
    EXPECT_EQ(glob->is_match(c.candidate), c.match) << c.glob << " vs " << c.candidate;
    EXPECT_EQ(set_of_one_matches(*glob, c.candidate), c.match) << c.glob << " vs " << c.candidate;
  }
}

TEST(Glob, CompileErrors) {
  struct Case {
    const char* glob;
    const char* message;
  };
  // "[]" and "[!]" count as unclosed because a ']' in first place, also after the negation, is a
  // member of the class, which leaves nothing to close it.
  const Case cases[] = {
      {"[", "unclosed character class; missing ']'"},
      {"*.[ch", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"[!]", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
  };
  for (const Case& c : cases) {
    const auto glob = CompiledGlob::compile(c.glob);
    // Must stop the test on failure, as error() below is valid only when there is no value.
    ASSERT_FALSE(glob.has_value()) << c.glob;
    EXPECT_EQ(glob.error(), c.message) << c.glob;
  }
}

TEST(GlobSet, ReportsEveryMatchingIndex) {
  std::vector<CompiledGlob> globs;
  // The position in this list is the index the set reports. "*.c" appears twice, at 0 and 4, to
  // show that equal globs keep separate indices.
  for (const char* text : {"*.c", "x.c", "*.[ch]", "x*", "*.c", "*.h"}) {
    globs.push_back(*CompiledGlob::compile(text));
  }
  const GlobSet set(std::move(globs));
  EXPECT_EQ(set.size(), 6u);
  // Starts with a stale 99 so that the comparison fails if matches() appends instead of replacing
  // the contents.
  std::vector<size_t> out = {99};
  set.matches("x.c", out);
  // Everything but "*.h" at 5 matches "x.c". The indices come from exact names, suffixes, an
  // expanded class and a trailing star, yet must arrive merged in ascending order.
  EXPECT_EQ(out, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(set.greatest_match("x.c"), 4u);
  // Here 2, 3 and 5 match, so the greatest comes from a suffix glob; for "xyz" below only "x*" at
  // 3 matches.
  EXPECT_EQ(set.greatest_match("x.h"), 5u);
  EXPECT_EQ(set.greatest_match("xyz"), 3u);
  EXPECT_EQ(set.greatest_match("y.z"), std::nullopt);
  // The vector still holds five indices from the earlier query, so a query without matches has to
  // clear it.
  set.matches("y.z", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(GlobSet({}).greatest_match("x"), std::nullopt);
}

// The set's hash lookups must report exactly what running every built-in glob on its own does.
TEST(GlobSet, BuiltinGlobsAgreeWithTheAutomaton) {
  std::vector<CompiledGlob> globs;
  for (const BuiltinFileType& row : BUILTIN_FILE_TYPES) {
    for (const std::string_view text : row.globs)
      globs.push_back(*CompiledGlob::compile(text));
  }
  // Copied before the move below empties the list. Position i here is index i in the set, which is
  // what makes the two results comparable.
  const std::vector<CompiledGlob> copies = globs;
  const GlobSet set(std::move(globs));
  const char* candidates[] = {
      "main.rs",
      "Makefile",
      "makefile",
      "GNUmakefile",
      "MAKEFILE",
      "foo.RS",
      "README",
      "readme",
      "readme.txt",
      "go.mod",
      "x.jsonc",
      "x.3pm",
      "x.3",
      "x.1x",
      "Dockerfile.prod",
      "LICENSE-MIT",
      "COPYING",
      "index.d.ts",
      "x.c.in",
      "Cargo.lock",
      "foo.in",
      ".bashrc",
      "bashrc",
      "x.tar.gz",
      "a.min.js",
      "LICENSE",
      "MIT-0",
      "gpl-3.0.txt",
      "x.aspx.cs",
      "CMakeLists.txt",
      "",
      ".",
      "x.",
      "x.Z",
      "terraform.tfvars.json",
      "a.b.c.d.e.rs",
      "\xff\xfe.py",
      "docker-compose.prod.yml",
      "CC-BY-4.0",
  };
  // A name made from every glob: stars become "x" or nothing, a class its first member.
  std::vector<std::string> names(std::begin(candidates), std::end(candidates));
  for (const CompiledGlob& glob : copies) {
    // Both fillings are needed to cover a star that matches something and one that matches
    // nothing: "*.rs" gives "x.rs" and ".rs".
    for (const char* star : {"x", ""}) {
      std::string name;
      const std::string& text = glob.text();
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '*') {
          name += star;
        } else if (text[i] == '[') {
          // Takes the byte after '[' and jumps to the closing ']', which the loop's increment then
          // steps over. The search starts at i + 2 so that a ']' standing first is taken as a
          // member. For "*.[ch]pp", i is 2, 'c' is added, i becomes 5 and the name ends as
          // "x.cpp".
          name += text[i + 1];
          i = text.find(']', i + 2);
        } else {
          // Braces are copied as they stand, so a glob with alternatives would not match the name
          // built from it.
          name += text[i];
        }
      }
      names.push_back(name);
    }
  }
  std::vector<size_t> out;
  // One flag per glob, kept across all candidates and read after the loop.
  std::vector<bool> matched(copies.size());
  for (const std::string& candidate : names) {
    std::vector<size_t> expected;
    for (size_t i = 0; i < copies.size(); ++i) {
      if (copies[i].is_match(candidate)) {
        expected.push_back(i);
        matched[i] = true;
      }
    }
    set.matches(candidate, out);
    // Compares order as well as content: expected is filled by rising i, so an unsorted or
    // repeated index in the set's answer fails.
    EXPECT_EQ(out, expected) << candidate;
    // The last expected index is the greatest, for the same reason; back() is reached only when
    // the list is not empty.
    EXPECT_EQ(set.greatest_match(candidate),
              expected.empty() ? std::nullopt : std::optional<size_t>(expected.back()))
        << candidate;
  }
  // Every glob must have matched at least one name; otherwise the agreement above would say
  // nothing about how the set finds its matches.
  EXPECT_EQ(std::count(matched.begin(), matched.end(), false), 0);
}

}  // namespace
}  // namespace filetypes
