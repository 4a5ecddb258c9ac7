/*
 * Exercises both overloads against a real scratch directory that the fixture makes before each
 * test and removes after it. Random names are checked by shape, while the retry count is checked
 * with a scripted suffix callback that counts its calls.
 */
#include "platform/temp_dir.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace platform {
namespace {

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = testing::TempDir() + "temp_dir_test_" + std::to_string(::getpid());
    ASSERT_TRUE(create_directories(dir_));
  }
  void TearDown() override { remove_all_quietly(dir_); }
  std::string dir_;
};

TEST_F(TempDirTest, MakesDistinctNamesOfThePrefixAndAlphanumerics) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto path = create_temp_directory(dir_, "spill-", 6, 100);
    ASSERT_TRUE(path) << path.error().message();
    ASSERT_TRUE(std::filesystem::is_directory(*path));
    const std::string name = std::filesystem::path(*path).filename();
    // 6 characters of prefix plus 6 random ones.
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(0, 6), "spill-");
    for (char c : name.substr(6))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    names.insert(name);
  }
  // The directories stay until TearDown, so a repeated name would be refused and redrawn; the
  // count does not rest on luck.
  EXPECT_EQ(names.size(), 50u);
}

TEST_F(TempDirTest, RetriesTakenNamesThenGivesUp) {
  ASSERT_TRUE(create_directory(join_path(dir_, "x-aaa")));
  int calls = 0;
  // Calls 1 and 2 give the taken "aaa", call 3 the free "bbb".
  auto path = create_temp_directory(dir_, "x-", 5, [&] { return ++calls < 3 ? "aaa" : "bbb"; });
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, join_path(dir_, "x-bbb"));
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto full = create_temp_directory(dir_, "x-", 4, [&] {
    ++calls;
    return "aaa";
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(full.error().message(), "too many temporary files exist at path \"" + dir_ + "\"");
}

TEST_F(TempDirTest, OtherFailuresNameTheSystemErrorAndThePath) {
  const std::string missing = join_path(dir_, "missing");
  // The base is missing and is not created, so the first attempt fails without a retry.
  auto path = create_temp_directory(missing, "x-", 3, 10);
  ASSERT_FALSE(path);
  const std::string message = path.error().message();
  // The random ending is unknown, so the text is matched up to the prefix and then at the closing
  // quote.
  EXPECT_TRUE(message.starts_with("No such file or directory at path \"" + missing + "/x-"))
      << message;
  EXPECT_TRUE(message.ends_with("\"")) << message;
}

}  // namespace
}  // namespace platform
