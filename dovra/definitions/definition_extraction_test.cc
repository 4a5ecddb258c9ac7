/*
 * Pins down the visible results of extraction: the numbering of kinds, the language chosen for a
 * path, and the exact names and positions found in small sources. The extraction tests go through
 * the extract helpers, which use describe to turn each definition into one line of text, so
 * expectations are plain strings. The overload without a cache starts from nothing on each call.
 * Tests about reuse, failed setup or moves create their own LanguageQueryCache and pass it in,
 * because its state carries over from call to call.
 */
#include "dovra/definitions/definition_extraction.h"

#include <tree_sitter/api.h>
// The layout of a language, to make one with an unsupported version.
#include <tree_sitter/parser.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Declared here so that tests can hand the Go grammar to other languages or copy it and change its
// version.
extern "C" const TSLanguage* tree_sitter_go(void);

namespace dovra::definitions {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A definition as one readable line: "kind name start_line:start_column-end_line:end_column".
std::string describe(const Definition& d) {
  // The name is printed as it is, so an empty one leaves two spaces in a row between the kind and
  // the position.
  return std::string(definition_kind_name(d.kind)) + " " + d.name + " " +
         std::to_string(d.start_line) + ":" + std::to_string(d.start_column) + "-" +
         std::to_string(d.end_line) + ":" + std::to_string(d.end_column);
}

// Keeps the order in which extract_definitions returns the definitions, so comparisons check the
// order too.
std::vector<std::string> extract(std::string_view content, std::string_view path,
                                 LanguageQueryCache& cache) {
  std::vector<std::string> lines;
  for (const Definition& d : extract_definitions(content, path, cache)) {
    lines.push_back(describe(d));
  }
  return lines;
}

// Builds parser and query anew on each call, so nothing from an earlier extraction can influence
// the result.
std::vector<std::string> extract(std::string_view content, std::string_view path) {
  LanguageQueryCache cache;
  return extract(content, path, cache);
}

// The header says that kinds are stored on disk by number, so a renumbering would change what
// stored data means. The loop checks that name and number convert both ways, and the sort check
// ties the numbers to alphabetical order.
TEST(DefinitionKindTest, NamesFollowAlphabeticalNumbering) {
  std::vector<std::string_view> names;
  for (size_t i = 0; i < kDefinitionKindCount; ++i) {
    names.push_back(definition_kind_name(static_cast<DefinitionKind>(i)));
    EXPECT_EQ(definition_kind_from_name(names.back()), static_cast<DefinitionKind>(i));
  }
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_EQ(names.front(), "annotation");
  EXPECT_EQ(names.back(), "variable");
  EXPECT_EQ(definition_kind_from_name("enum_member"), DefinitionKind::kEnumMember);
  // Matching is case-sensitive, and a capture name outside the table gives no kind instead of a
  // default.
  EXPECT_EQ(definition_kind_from_name("Class"), std::nullopt);
  EXPECT_EQ(definition_kind_from_name("name"), std::nullopt);
}

TEST(DefinitionLanguageTest, ExtensionRules) {
  using L = DefinitionLanguage;
  // The rows without a language cover the ways a lookup can miss: no dot, nothing after the dot, a
  // dot in a directory name, a trailing space, an unknown extension of allowed length ("json") and
  // one character too many ("javas"). The capitalised rows show that "C" and "H" are treated like
  // "c" and "h".
  const struct {
    std::string_view path;
    std::optional<DefinitionLanguage> language;
  } rows[] = {
      {"a.ts", L::kTypeScript},  {"a.mts", L::kTypeScript},
      {"a.cts", L::kTypeScript}, {"Foo.TS", L::kTypeScript},
      {"a.tsx", L::kTsx},        {"a.js", L::kJavaScript},
      {"a.mjs", L::kJavaScript}, {"a.cjs", L::kJavaScript},
      {"a.jsx", L::kJavaScript}, {"a.py", L::kPython},
      {"a.pyi", L::kPython},     {"a.go", L::kGo},
      {"a.rs", L::kRust},        {"a.java", L::kJava},
      {"a/b.c", L::kC},          {"a/b.C", L::kC},
      {"a/b.h", L::kCpp},        {"a/b.H", L::kCpp},
      {"a/b.Hpp", L::kCpp},      {"a.cc", L::kCpp},
      {"a.hh", L::kCpp},         {"a.cpp", L::kCpp},
      {"a.cxx", L::kCpp},        {"a.c++", L::kCpp},
      {"a.hxx", L::kCpp},        {"a.h++", L::kCpp},
      {"a.cs", L::kCSharp},      {"a.rb", L::kRuby},
      {"a.php", L::kPhp},        {"sub\\x.RB", L::kRuby},
      {"a/b.", std::nullopt},    {"a/b", std::nullopt},
      {"a.rs/b", std::nullopt},  {"dir.d/Makefile", std::nullopt},
      {"a.json", std::nullopt},  {"a.rs ", std::nullopt},
      {"", std::nullopt},        {".", std::nullopt},
      {"a.javas", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(definition_language_for_path(row.path), row.language) << row.path;
  }
}

// Path and source are views, so they must refer to text that outlives the case, as the string
// literals below do.
struct GoldenCase {
  std::string_view path;
  std::string_view source;
  std::vector<std::string> expected;
};

TEST(ExtractDefinitionsTest, GoldenCapturesPerLanguage) {
  // Expected lines follow the order of the names in the source, count rows and columns from zero
  // and exclude the end: in "function f" the name covers 0:9-0:10. The kinds depend on each
  // language's query, so similar constructs differ: a Go struct is a type, a C# field is a
  // variable and a Python method is a function. Changing a query means updating its list here.
  const std::vector<GoldenCase> cases = {
      {"a.ts",
       "function f(a: number): void {}\n"
       "function* g() {}\n"
       "declare function h(): void;\n"
       "class C { m() {} x = 1; }\n"
       "abstract class D { abstract am(): void; }\n"
       "interface I { p: string; ms(): void; }\n"
       "type T = number;\n"
       "enum E { A }\n"
       "namespace N {}\n"
       "const v = 1;\n",
       {"function f 0:9-0:10", "function g 1:10-1:11", "function h 2:17-2:18", "class C 3:6-3:7",
        "method m 3:10-3:11", "field x 3:17-3:18", "class D 4:15-4:16", "method am 4:28-4:30",
        "interface I 5:10-5:11", "property p 5:14-5:15", "method ms 5:25-5:27", "type T 6:5-6:6",
        "enum E 7:5-7:6", "namespace N 8:10-8:11", "variable v 9:6-9:7"}},
      {"a.js",
       "function f() {}\n"
       "function* g() {}\n"
       "class C { m() {} x = 1; }\n"
       "let v = 1, w;\n",
       {"function f 0:9-0:10", "function g 1:10-1:11", "class C 2:6-2:7", "method m 2:10-2:11",
        "field x 2:17-2:18", "variable v 3:4-3:5", "variable w 3:11-3:12"}},
      {"a.py",
       "X = 1\n"
       "def f():\n"
       "    y = 2\n"
       "class C:\n"
       "    z = 3\n"
       "    def m(self):\n"
       "        self.q = 4\n",
       // Module level: variable; class body: field; inside a function: nothing.
       {"variable X 0:0-0:1", "function f 1:4-1:5", "class C 3:6-3:7", "field z 4:4-4:5",
        "function m 5:8-5:9"}},
      {"a.go",
       "package p\n"
       "func F() {}\n"
       "func (r R) M() {}\n"
       "type R struct { A int }\n"
       "const K = 1\n"
       "var V = 2\n",
       {"function F 1:5-1:6", "method M 2:11-2:12", "type R 3:5-3:6", "field A 3:16-3:17",
        "constant K 4:6-4:7", "variable V 5:4-5:5"}},
      {"a.rs",
       "fn f() {}\n"
       "struct S { a: i32 }\n"
       "enum E { A }\n"
       "union U { x: u32 }\n"
       "trait T {}\n"
       "type Y = i32;\n"
       "mod m {}\n"
       "const K: i32 = 1;\n"
       "static V: i32 = 2;\n"
       "macro_rules! mac { () => {} }\n",
       {"function f 0:3-0:4", "struct S 1:7-1:8", "field a 1:11-1:12", "enum E 2:5-2:6",
        "enum_member A 2:9-2:10", "union U 3:6-3:7", "field x 3:10-3:11", "trait T 4:6-4:7",
        "type Y 5:5-5:6", "module m 6:4-6:5", "constant K 7:6-7:7", "variable V 8:7-8:8",
        "macro mac 9:13-9:16"}},
      {"A.java",
       "class C { int x; C() {} void m() {} }\n"
       "interface I {}\n"
       "enum E { A }\n"
       "record R(int a) {}\n"
       "@interface Ann {}\n",
       {"class C 0:6-0:7", "field x 0:14-0:15", "constructor C 0:17-0:18", "method m 0:29-0:30",
        "interface I 1:10-1:11", "enum E 2:5-2:6", "enum_member A 2:9-2:10", "record R 3:7-3:8",
        "annotation Ann 4:11-4:14"}},
      {"a.c",
       "int f(void);\n"
       "typedef int T;\n"
       "struct S { int a; };\n"
       "union U { int b; };\n"
       "enum E { A };\n"
       "int v = 1;\n"
       "#define K 1\n"
       "#define M(x) x\n",
       {"function f 0:4-0:5", "type T 1:12-1:13", "struct S 2:7-2:8", "field a 2:15-2:16",
        "union U 3:6-3:7", "field b 3:14-3:15", "enum E 4:5-4:6", "enum_member A 4:9-4:10",
        "variable v 5:4-5:5", "constant K 6:8-6:9", "macro M 7:8-7:9"}},
      {"a.h",  // a header is C++
       "namespace n { class C { void m(); int x; }; }\n"
       "void C::q() {}\n"
       "using Y = int;\n"
       "struct S {}; union U {}; enum E { A };\n"
       "int f(int);\n"
       "int v = 2;\n"
       "#define K 1\n"
       "#define M(x) x\n"
       "typedef int T;\n",
       {"namespace n 0:10-0:11", "class C 0:20-0:21", "method m 0:29-0:30", "field x 0:38-0:39",
        "method q 1:8-1:9", "type Y 2:6-2:7", "struct S 3:7-3:8", "union U 3:19-3:20",
        "enum E 3:30-3:31", "enum_member A 3:34-3:35", "function f 4:4-4:5", "variable v 5:4-5:5",
        "constant K 6:8-6:9", "macro M 7:8-7:9", "type T 8:12-8:13"}},
      {"a.cs",
       "class C { int x = 1; C() {} void M() {} int P { get; set; } }\n"
       "interface I {}\n"
       "struct S {}\n"
       "enum E { A }\n"
       "record R(int a);\n"
       "delegate void D();\n",
       {"class C 0:6-0:7", "variable x 0:14-0:15", "constructor C 0:21-0:22", "method M 0:33-0:34",
        "property P 0:44-0:45", "interface I 1:10-1:11", "struct S 2:7-2:8", "enum E 3:5-3:6",
        "enum_member A 3:9-3:10", "record R 4:7-4:8", "delegate D 5:14-5:15"}},
      {"a.rb",
       "class C\n"
       "  K = 1\n"
       "  def m; end\n"
       "  def self.s; end\n"
       "end\n"
       "module M; end\n",
       {"class C 0:6-0:7", "constant K 1:2-1:3", "method m 2:6-2:7", "method s 3:11-3:12",
        "module M 5:7-5:8"}},
      {"a.php",
       "<?php\n"
       "function f() {}\n"
       "class C { const K = 1; function m() {} }\n"
       "interface I {}\n"
       "trait T {}\n"
       "enum E {}\n",
       {"function f 1:9-1:10", "class C 2:6-2:7", "constant K 2:16-2:17", "method m 2:32-2:33",
        "interface I 3:10-3:11", "trait T 4:6-4:7", "enum E 5:5-5:6"}},
  };
  // One cache serves all languages, so scratch data passes from case to case. The TypeScript and
  // JavaScript sources both have a name at 0:9-0:10, and the second would vanish if the ranges
  // seen in the first were not cleared.
  LanguageQueryCache cache;
  for (const GoldenCase& c : cases) {
    // The first pass compiles the query or reuses one from an earlier case of the same language.
    EXPECT_EQ(extract(c.source, c.path, cache), c.expected) << c.path;
    // The same file again, through the now-populated cache.
    EXPECT_EQ(extract(c.source, c.path, cache), c.expected) << c.path << " (cached)";
  }
}

TEST(ExtractDefinitionsTest, TsxUsesItsOwnGrammarWithTheTypeScriptQuery) {
  const std::string_view source = "const el = <div>hi</div>;\nfunction k() {}\n";
  EXPECT_THAT(extract(source, "view.tsx"),
              ElementsAre("variable el 0:6-0:8", "function k 1:9-1:10"));
  // The TypeScript grammar does not take JSX, so the same text yields less there.
  EXPECT_THAT(extract(source, "view.ts"), ElementsAre("variable el 0:6-0:8"));
  LanguageQueryCache cache;
  // The result is dropped; the call is there only to fill the cache. TSX and TypeScript have
  // separate slots although they share the query text, because a compiled query belongs to one
  // grammar.
  extract(source, "view.tsx", cache);
  EXPECT_TRUE(cache.has_entry(DefinitionLanguage::kTsx));
  EXPECT_FALSE(cache.has_entry(DefinitionLanguage::kTypeScript));
}

TEST(ExtractDefinitionsTest, ColumnsCountUtf16CodeUnits) {
  // é is two bytes and one unit; 😀 is four bytes and two units.
  EXPECT_THAT(extract("/*é😀*/ fn v() {}\n", "a.rs"), ElementsAre("function v 0:11-0:12"));
  // The y stands at byte 14 but in column 11: é takes one byte more than it has units, and 😀 takes
  // two more.
  EXPECT_THAT(extract("x = \"é😀\"; y = 1\n", "a.py"),
              ElementsAre("variable x 0:0-0:1", "variable y 0:11-0:12"));
  // The name is five bytes long but ends in column 4, so the end column has to be converted as
  // well as the start.
  EXPECT_THAT(extract("café = 1\n", "a.py"), ElementsAre("variable café 0:0-0:4"));
  // A multi-line node: each end is counted from its own line start.
  EXPECT_THAT(extract("é = \"\"\"😀\n😀\"\"\"\nz = 1\n", "a.py"),
              ElementsAre("variable é 0:0-0:1", "variable z 2:0-2:1"));
}

// The expected columns are worked out apart from the code under test, by adding up the units of
// each piece of text as it is appended.
TEST(ExtractDefinitionsTest, ManyNamesOnOneLongLine) {
  // Minified code: every column on one line, counted on from the previous name.
  std::string source = "let x = 1;\n";
  std::vector<std::string> expected = {"variable x 0:4-0:5"};
  // Column reached so far on the long line, in UTF-16 units. The first name starts at 4 and the
  // second at 4 + 2 + 7 + 4 = 17.
  uint32_t units = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "v" + std::to_string(i);
    source += "var ";
    units += 4;
    expected.push_back("variable " + name + " 1:" + std::to_string(units) +
                       "-1:" + std::to_string(units + name.size()));
    source += name + "='é😀';";
    // The seven units are the equals sign, two quotes, é as one, 😀 as two, and the semicolon. In
    // bytes the same text is ten long, so counting bytes would drift by three with each name.
    units += static_cast<uint32_t>(name.size()) + 7;
  }
  source += "\nvar last = 0;\n";
  // A name on the row after the long one shows that counting starts again at the new line.
  expected.push_back("variable last 2:4-2:8");
  EXPECT_EQ(extract(source, "min.js"), expected);
}

TEST(ExtractDefinitionsTest, CarriageReturnBelongsToItsLine) {
  // The lines start at bytes 0 and 7, so the '\r' at byte 5 stays on the first line and b is in
  // column 0.
  EXPECT_THAT(extract("a = 1\r\nb = 2\r\n", "a.py"),
              ElementsAre("variable a 0:0-0:1", "variable b 1:0-1:1"));
  // The blank line still counts as a row. The third line starts at byte 10 and bb at byte 14,
  // which gives column 4. The declaration of a has no initializer and is not reported.
  EXPECT_THAT(extract("int a;\r\n\r\nint bb = 1;\r\n", "a.c"), ElementsAre("variable bb 2:4-2:6"));
}

// Start and end are equal here, which the range check in extract_definitions lets through, so the
// definition is kept with an empty name. The expected line therefore has two spaces after the
// kind.
TEST(ExtractDefinitionsTest, ZeroWidthNodeGivesAnEmptyName) {
  // Error recovery inserts a missing identifier after "int".
  EXPECT_THAT(extract("int = 3;\n", "a.c"), ElementsAre("variable  0:3-0:3"));
}

TEST(ExtractDefinitionsTest, SizeLimit) {
  const std::string head = "fn a() {}\n//";
  // The head is 12 bytes and the final newline one, so 524275 fill characters bring the text to
  // exactly the limit. They sit in a line comment and add no definitions.
  std::string source = head + std::string(kMaxDefinitionSourceBytes - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(source.size(), 524288u);
  EXPECT_THAT(extract(source, "a.rs"), ElementsAre("function a 0:3-0:4"));
  // Inserting before the final newline only lengthens the comment, so size is the one thing that
  // can change the result.
  source.insert(source.size() - 1, "x");
  ASSERT_EQ(source.size(), 524289u);
  EXPECT_THAT(extract(source, "a.rs"), IsEmpty());
}

TEST(ExtractDefinitionsTest, ZeroByteMeansNoSourceText) {
  using namespace std::string_literals;
  // The s suffix makes std::string values, which keep an embedded zero byte; a plain literal
  // turned into a view would end at the first one. This line is the control without a zero byte.
  EXPECT_THAT(extract("fn a() {}\n"s, "a.rs"), ElementsAre("function a 0:3-0:4"));
  EXPECT_THAT(extract("fn a() {}\n\0"s, "a.rs"), IsEmpty());
  EXPECT_THAT(extract("\0fn a() {}\n"s, "a.rs"), IsEmpty());
  EXPECT_THAT(extract("X = 1\0\n"s, "a.py"), IsEmpty());
}

TEST(ExtractDefinitionsTest, UnknownExtensionsYieldNothing) {
  LanguageQueryCache cache;
  for (std::string_view path : {"a.rs/b", "Makefile", "a.", "a.txt"}) {
    EXPECT_THAT(extract("fn a() {}\n", path, cache), IsEmpty()) << path;
  }
  // The path is checked before the cache is asked for an entry, so a file of unknown type must not
  // cause any parser to be made.
  for (size_t i = 0; i < kDefinitionLanguageCount; ++i) {
    EXPECT_FALSE(cache.has_entry(static_cast<DefinitionLanguage>(i)));
  }
}

TEST(ExtractDefinitionsTest, RejectedGrammarLeavesNoEntry) {
  // Every language gets the Go grammar: the Go query compiles, every other does not.
  LanguageQueryCache cache(+[](DefinitionLanguage) { return tree_sitter_go(); });
  // The second attempt shows that a failure is not remembered as an entry and gives the same empty
  // result again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(extract("fn a() {}\n", "a.rs", cache), IsEmpty());
    EXPECT_FALSE(cache.has_entry(DefinitionLanguage::kRust));
  }
  // The failed Rust setup must leave the same cache usable for a language whose query does
  // compile.
  EXPECT_THAT(extract("package p\nfunc F() {}\n", "a.go", cache),
              ElementsAre("function F 1:5-1:6"));
  EXPECT_TRUE(cache.has_entry(DefinitionLanguage::kGo));
  // A source that returns no grammar at all takes an earlier exit than a query that fails to
  // compile, with the same outcome.
  LanguageQueryCache none(+[](DefinitionLanguage) -> const TSLanguage* { return nullptr; });
  EXPECT_THAT(extract("package p\nfunc F() {}\n", "a.go", none), IsEmpty());
  EXPECT_FALSE(none.has_entry(DefinitionLanguage::kGo));
}

TEST(ExtractDefinitionsTest, UnsupportedLanguageVersionLeavesNoEntry) {
  for (uint32_t version : {12u, 13u, 14u, 15u}) {
    // Static, because the lambda below may not capture anything if it is to convert to a plain
    // function pointer.
    static TSLanguage changed;
    // Copied afresh in each round, so the only difference from the real Go grammar is the version
    // set next.
    changed = *tree_sitter_go();
    changed.version = version;
    // The bounds come from constants in tree-sitter's own header, so moving to a library with
    // another range means changing this line and the list of versions.
    const bool supported = version == 13 || version == 14;
    // A new cache for each version; a kept one would go on using the entry made for an earlier,
    // supported version.
    LanguageQueryCache cache(+[](DefinitionLanguage) -> const TSLanguage* { return &changed; });
    EXPECT_EQ(extract("package p\nfunc F() {}\n", "a.go", cache).size(), supported ? 1u : 0u)
        << version;
    EXPECT_EQ(cache.has_entry(DefinitionLanguage::kGo), supported) << version;
  }
}

TEST(ExtractDefinitionsTest, CacheSurvivesAMove) {
  LanguageQueryCache cache;
  EXPECT_THAT(extract("fn a() {}\n", "a.rs", cache), ElementsAre("function a 0:3-0:4"));
  // The ready entry moves along with the state, so the Rust parser and query need not be built
  // again.
  LanguageQueryCache moved = std::move(cache);
  EXPECT_TRUE(moved.has_entry(DefinitionLanguage::kRust));
  EXPECT_THAT(extract("fn b() {}\n", "b.rs", moved), ElementsAre("function b 0:3-0:4"));
  // Assigning to a moved-from cache is allowed and gives it the working state back.
  cache = std::move(moved);
  EXPECT_THAT(extract("fn c() {}\n", "c.rs", cache), ElementsAre("function c 0:3-0:4"));
}

TEST(ExtractDefinitionsTest, NamesWithInvalidUtf8AreSkipped) {
  // Ruby identifiers take any byte the grammar does not reserve, so a stray continuation byte
  // ends up inside the captured name.
  EXPECT_THAT(extract("def mx; end\nK = 1\ndef ok; end\n", "a.rb"),
              ElementsAre("method mx 0:4-0:6", "constant K 1:0-1:1", "method ok 2:4-2:6"));
  // Both the method on the first line and the constant on the second contain the byte 0x80 and are
  // dropped. The name after them is still found at its proper place, so a skipped capture does not
  // end the walk.
  EXPECT_THAT(extract("def m\x80x; end\nK\x80 = 1\ndef ok; end\n", "a.rb"),
              ElementsAre("method ok 2:4-2:6"));
}

}  // namespace
}  // namespace dovra::definitions
