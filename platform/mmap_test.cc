/*
 * Checks the mapping against real files in a scratch directory: the bytes seen, the life of a map
 * past its file handle, moves, and the refusal of size 0. Each test writes its file through the
 * fixture's helper, reopens it for reading and maps that handle.
 */
#include "platform/mmap.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace platform {
namespace {

class ReadOnlyMapTest : public ScratchDirTest {
 protected:
  std::string write_file(std::string_view name, std::string_view content) {
    const std::string path = join_path(dir_, name);
    auto file = File::create(path);
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->write_all(content));
    EXPECT_TRUE(file->close());
    return path;
  }
};

TEST_F(ReadOnlyMapTest, MapsTheWholeFile) {
  const std::string path = write_file("data", "hello, map");
  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  auto map = ReadOnlyMap::map(*file, 10);
  ASSERT_TRUE(map) << map.error().message();
  ASSERT_EQ(map->bytes().size(), 10u);
  EXPECT_EQ(std::string(map->bytes().begin(), map->bytes().end()), "hello, map");

  // The map outlives the file handle and moves without unmapping twice.
  *file = File();
  // The move leaves null and 0 in the source, so only `moved` calls munmap when both go out of
  // scope.
  ReadOnlyMap moved = std::move(*map);
  EXPECT_TRUE(map->bytes().empty());
  EXPECT_EQ(moved.bytes()[0], 'h');
}

TEST_F(ReadOnlyMapTest, EmptyFileIsRejected) {
  const std::string path = write_file("empty", "");
  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  auto map = ReadOnlyMap::map(*file, 0);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().os_error(), EINVAL);
}

}  // namespace
}  // namespace platform
