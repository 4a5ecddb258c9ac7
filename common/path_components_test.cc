#include "common/path_components.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(PathComponents, HiddenRule) {
  struct Case {
    const char* path;
    bool hidden;
  };
  const Case cases[] = {
      {"src/main.rs", false},   {".rovaru/workflows/ci.yml", true},
      {"a/.b/c", true},         {"a/b/.env", true},
      {"./a/b", false},         {"a/../b", false},
      {"a/.../b", true},        {"sub\\.hidden/x", true},
      {"sub\\dir/x", false},    {"dir.with.dots/file", false},
      {"", false},              {"C:.x", true},
      {"\\\\.hidden\\share\\x", false},  // server and share belong to the prefix
  };
  for (const Case& c : cases) EXPECT_EQ(has_hidden_component(c.path), c.hidden) << c.path;
}

TEST(PathComponents, FileName) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: no file name
  };
  const Case cases[] = {
      {"src/main.rs", "main.rs"}, {"Makefile", "Makefile"}, {"a/b/", "b"},
      {"a/b/.", "b"},             {"a/b/..", nullptr},      {"", nullptr},
      {".", nullptr},             {"C:", nullptr},          {"C:\\", nullptr},
      {"/", nullptr},             {"libs/x\\src\\a.c", "a.c"},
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

TEST(PathComponents, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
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
  for (const Case& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace common
