#include "platform/file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace platform {
namespace {

using FileTest = ScratchDirTest;

TEST_F(FileTest, BufferedWriteThenReadBack) {
  const std::string path = join_path(dir_, "data.bin");
  {
    auto file = File::create(path);
    ASSERT_TRUE(file);
    BufferedWriter writer(std::move(*file), 8);
    ASSERT_TRUE(writer.write_u32_le(0x04030201));
    ASSERT_TRUE(writer.write("abcdefghijklmnop"));  // larger than the buffer
    ASSERT_TRUE(writer.write_u64_le(7));
    EXPECT_EQ(writer.bytes_written(), 28u);
    ASSERT_TRUE(writer.close(/*sync=*/true));
  }
  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  BufferedReader reader(std::move(*file), 5);
  EXPECT_EQ(*reader.read_u32_le(), 0x04030201u);
  std::string text(16, '\0');
  ASSERT_TRUE(reader.read_exact(std::as_writable_bytes(std::span(text))));
  EXPECT_EQ(text, "abcdefghijklmnop");
  EXPECT_EQ(*reader.read_u32_le(), 7u);
  EXPECT_EQ(*reader.read_u32_le(), 0u);
  auto past_end = reader.read_u32_le();
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message(), "failed to fill whole buffer");
}

// Released without close, a writer still writes what it holds, once: a moved-from writer has
// nothing left, and one that is assigned over writes its own bytes first.
TEST_F(FileTest, ReleasedWriterWritesWhatItHolds) {
  const std::string first = join_path(dir_, "first.bin");
  const std::string second = join_path(dir_, "second.bin");
  {
    auto a = File::create(first);
    auto b = File::create(second);
    ASSERT_TRUE(a && b);
    BufferedWriter writer(std::move(*a), 64);
    ASSERT_TRUE(writer.write("abc"));
    BufferedWriter moved(std::move(writer));
    ASSERT_TRUE(moved.write("def"));
    moved = BufferedWriter(std::move(*b), 64);
    ASSERT_TRUE(moved.write("xyz"));
  }
  auto text = [](const std::string& path) {
    auto bytes = read_small_file(path, 1024);
    return bytes ? *bytes : std::string("<unreadable>");
  };
  EXPECT_EQ(text(first), "abcdef");
  EXPECT_EQ(text(second), "xyz");
}

// Writeback only starts the system's work early: whatever the writes' sizes against the buffer
// (filling it exactly, passing straight through, after a partial fill), and whether they are
// written through, the file holds the bytes in order, and a sync still succeeds.
TEST_F(FileTest, WritebackOnFlushKeepsTheBytes) {
  const std::string path = join_path(dir_, "data.bin");
  const size_t sizes[] = {3, 5, 8, 1, 20, 7, 0, 9, 64, 2};
  std::string expected;
  {
    auto file = File::create(path);
    ASSERT_TRUE(file);
    BufferedWriter writer(std::move(*file), 8);
    writer.start_writeback_on_flush();
    for (const size_t size : sizes) {
      std::string chunk;
      for (size_t i = 0; i < size; ++i)
        chunk += static_cast<char>('a' + (expected.size() + i) % 26);
      const auto bytes = std::as_bytes(std::span(chunk));
      ASSERT_TRUE(size % 3 == 2 ? writer.write_through(bytes) : writer.write(bytes));
      expected += chunk;
    }
    EXPECT_EQ(writer.bytes_written(), expected.size());
    ASSERT_TRUE(writer.close(/*sync=*/true));
  }
  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->size(), expected.size());
  std::string text(expected.size(), '\0');
  ASSERT_EQ(*file->read_some_at(std::as_writable_bytes(std::span(text)), 0), expected.size());
  EXPECT_EQ(text, expected);
}

// A header written last: the bytes still in the buffer go out first, the overwrite lands in place,
// and later writes still go to the end.
TEST_F(FileTest, OverwriteAtReplacesBytesAndKeepsAppending) {
  const std::string path = join_path(dir_, "data.bin");
  {
    auto file = File::create(path);
    ASSERT_TRUE(file);
    BufferedWriter writer(std::move(*file), 8);
    ASSERT_TRUE(writer.write("....abcdef"));  // part of it still buffered
    ASSERT_TRUE(writer.overwrite_at(0, std::as_bytes(std::span("HEAD", 4))));
    ASSERT_TRUE(writer.write("gh"));
    ASSERT_TRUE(writer.overwrite_at(10, std::as_bytes(std::span("G", 1))));
    ASSERT_TRUE(writer.close(/*sync=*/true));
  }
  auto text = read_small_file(path, 1024);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "HEADabcdefGh");
}

// Syncs in the background while the writer writes, moves and is released: the bytes are all
// there and in order.
TEST_F(FileTest, SyncWhileWritingKeepsTheBytes) {
  const std::string path = join_path(dir_, "data.bin");
  std::string expected;
  {
    auto file = File::create(path);
    ASSERT_TRUE(file);
    BufferedWriter writer(std::move(*file), 64);
    writer.start_writeback_on_flush();
    writer.sync_while_writing();
    writer.sync_while_writing();  // once is enough
    for (int i = 0; i < 200; ++i) {
      const std::string chunk = std::to_string(i) + std::string(i % 100, 'a' + i % 26) + "\n";
      ASSERT_TRUE(writer.write(chunk));
      expected += chunk;
      if (i % 50 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));  // a sync or two in between
      if (i == 120) {
        BufferedWriter moved(std::move(writer));
        writer = std::move(moved);
      }
    }
    ASSERT_TRUE(writer.close(/*sync=*/true));
  }
  auto text = read_small_file(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
}

#if defined(__linux__)
// /dev/null takes every write but cannot be synced: close reports the background syncs'
// failure, even when it is not asked to sync itself.
TEST_F(FileTest, CloseReportsAFailedBackgroundSync) {
  auto file = File::create("/dev/null");
  ASSERT_TRUE(file);
  BufferedWriter writer(std::move(*file), 64);
  writer.sync_while_writing();
  ASSERT_TRUE(writer.write("some bytes"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto closed = writer.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), std::strerror(EINVAL));
}
#endif

TEST_F(FileTest, StartWritebackOnASmallFile) {
  auto file = File::create(join_path(dir_, "small.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("0123456789"));
  EXPECT_TRUE(file->start_writeback(0, 10));
  EXPECT_TRUE(file->start_writeback(4, 0));
  EXPECT_TRUE(file->start_writeback(8, 100));  // past the end: nothing more to write
  EXPECT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
#if defined(__linux__)
  EXPECT_FALSE(file->start_writeback(0, 10));  // closed
#endif
}

TEST_F(FileTest, PositionalReadsLeaveThePositionAlone) {
  const std::string path = join_path(dir_, "data.bin");
  {
    auto file = File::create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("0123456789"));
  }
  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  const struct {
    uint64_t offset;
    size_t want;
    std::string got;
  } rows[] = {{3, 4, "3456"}, {8, 4, "89"}, {10, 4, ""}, {20, 4, ""}, {0, 2, "01"}};
  for (const auto& row : rows) {
    std::string text(row.want, '\0');
    auto n = file->read_some_at(std::as_writable_bytes(std::span(text)), row.offset);
    ASSERT_TRUE(n);
    EXPECT_EQ(text.substr(0, *n), row.got) << row.offset;
  }
  std::string head(3, '\0');
  ASSERT_EQ(*file->read_some(std::as_writable_bytes(std::span(head))), 3u);
  EXPECT_EQ(head, "012");
}

TEST_F(FileTest, ErrorsCarryTheSystemError) {
  auto missing = File::open_read(join_path(dir_, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  ASSERT_TRUE(create_directory(join_path(dir_, "d")));
  EXPECT_EQ(create_directory(join_path(dir_, "d")).error().os_error(), EEXIST);
}

TEST_F(FileTest, RenameReplacesOnlyAnEmptyDirectory) {
  const std::string a = join_path(dir_, "a"), b = join_path(dir_, "b");
  ASSERT_TRUE(create_directory(a));
  ASSERT_TRUE(create_directory(b));
  EXPECT_TRUE(rename_replacing(a, b));
  ASSERT_TRUE(create_directory(a));
  ASSERT_TRUE(File::create(join_path(b, "x")));
  EXPECT_FALSE(rename_replacing(a, b));
}

TEST_F(FileTest, ReadSmallFileEnforcesTheLimit) {
  const std::string path = join_path(dir_, "m.json");
  auto file = File::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("0123456789"));
  EXPECT_EQ(*read_small_file(path, 10), "0123456789");
  EXPECT_FALSE(read_small_file(path, 9));
  EXPECT_FALSE(read_small_file(dir_, 100));  // a directory is not a regular file
}

}  // namespace
}  // namespace platform
