/*
 * Tests the path rules in two ways. Tables fix the expected answers for hidden names, file names
 * and equality, while an exhaustive run over short paths compares the two direct scans with
 * results derived from the component iterator. A change to prefix or separator handling must
 * therefore be made in both places.
 */
#include "common/path_components.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(PathComponents, HiddenRule) {
  struct Case {
    const char* path;
    bool hidden;
  };
  // "..." is an ordinary name that begins with a dot, so it is hidden. In "C:.x" the name starts
  // right after the two-byte drive prefix.
  const Case cases[] = {
      {"src/main.rs", false},
      {".rovaru/workflows/ci.yml", true},
      {"a/.b/c", true},
      {"a/b/.env", true},
      {"./a/b", false},
      {"a/../b", false},
      {"a/.../b", true},
      {"sub\\.hidden/x", true},
      {"sub\\dir/x", false},
      {"dir.with.dots/file", false},
      {"", false},
      {"C:.x", true},
      {"\\\\.hidden\\share\\x", false},  // server and share belong to the prefix
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_hidden_component(c.path), c.hidden) << c.path;
}

TEST(PathComponents, FileName) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: no file name
  };
  // For "a/b/." the backward scan drops the "." and steps on to "b", but ".." ends it without a
  // name.
  const Case cases[] = {
      {"src/main.rs", "main.rs"},
      {"Makefile", "Makefile"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a/b/..", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"C:", nullptr},
      {"C:\\", nullptr},
      {"/", nullptr},
      {"libs/x\\src\\a.c", "a.c"},
      {"\\\\server\\share", nullptr},
  };
  for (const Case& c : cases) {
    const auto name = path_file_name(c.path);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value()) << c.path;
    } else {
      ASSERT_TRUE(name.has_value()) << c.path;
      EXPECT_EQ(*name, c.name) << c.path;
    }
  }
}

// The direct scans must agree with the component walk on every short path over the characters
// that matter.
TEST(PathComponents, ScansAgreeWithTheWalk) {
  auto hidden_by_walk = [](std::string_view path) {
    PathComponents components(path);
    PathComponent c;
    while (components.next(c)) {
      // "." and ".." arrive with kinds of their own, so a leading dot is enough here. Pieces are
      // never empty, which makes front() valid.
      if (c.kind == PathComponentKind::kNormal && c.text.front() == '.')
        return true;
    }
    return false;
  };
  auto file_name_by_walk = [](std::string_view path) -> std::optional<std::string_view> {
    PathComponents components(path);
    PathComponent c;
    // Stays empty when the path has no components at all.
    std::optional<PathComponent> last;
    while (components.next(c))
      last = c;
    if (last && last->kind == PathComponentKind::kNormal)
      return last->text;
    return std::nullopt;
  };
  constexpr std::string_view kAlphabet = "a.:/\\?C";
  std::string path;
  for (size_t length = 0; length <= 6; ++length) {
    // The number of strings of this length, 7^length: 117649 for length 6.
    size_t count = 1;
    for (size_t i = 0; i < length; ++i)
      count *= kAlphabet.size();
    for (size_t n = 0; n < count; ++n) {
      path.clear();
      // Reads n as a base-7 number, lowest digit first. With length 2, n = 8 gives the digits 1
      // and 1, which spell "..".
      for (size_t k = 0, rest = n; k < length; ++k, rest /= kAlphabet.size()) {
        path += kAlphabet[rest % kAlphabet.size()];
      }
      ASSERT_EQ(has_hidden_component(path), hidden_by_walk(path)) << path;
      ASSERT_EQ(path_file_name(path), file_name_by_walk(path)) << path;
    }
  }
}

TEST(PathComponents, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // A leading "." is a component, so "./a" and "a" differ in kind at the first step. "a/../b"
  // already fails on "a" against "b".
  const Case cases[] = {
      {"a/definitions.bin", "a/./definitions.bin", true},
      {"a/definitions.bin", "a//definitions.bin", true},
      {"a/definitions.bin", "a\\definitions.bin", true},
      {"a/definitions.bin/", "a/definitions.bin", true},
      {"./a", "a", false},
      {"a/../b", "b", false},
      {"C:\\x", "c:/x", true},
      {"/x", "x", false},
      {"A/x", "a/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace common
