/*
 * Pins the index file format byte by byte, so a change in layout fails here before it reaches
 * existing index files. The table and whole-file tests write through the real buffered writer into
 * a scratch directory and compare what is read back, while the layout choice and the optional
 * metadata fields are checked in memory. Expected offsets are worked out by hand instead of being
 * taken from the code under test.
 */
#include "dovra/index/index_file_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/little_endian.h"
#include "dovra/archive/archive.h"
#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace dovra::index {
namespace {

using common::load_i32;
using common::load_u32;
using common::load_u64;

// Gives tests a way to see the file as a reader would, after buffering and closing.
class StreamingFormatTest : public platform::ScratchDirTest {
 protected:
  // Runs `write` on a fresh index file writer and returns the file's bytes.
  template <typename F>
  std::vector<uint8_t> written(F write) {
    const std::string path = platform::join_path(dir_, "index.bin");
    auto file = platform::File::create(path);
    EXPECT_TRUE(file);
    auto out = buffered_index_file(std::move(*file));
    write(out);
    // Closed before reading, so that bytes still held in the buffer reach the file.
    EXPECT_TRUE(out.close());
    auto text = platform::read_small_file(path, 1 << 20);
    EXPECT_TRUE(text);
    return {text->begin(), text->end()};
  }
};

TEST(StreamingLayout, ChoiceAndMetadataOffset) {
  struct Row {
    uint64_t total_bytes;
    uint64_t count;
    bool wide;
    uint64_t metadata_offset;
  };
  // The rows sit on both sides of each limit. A total of 4294967295 stays narrow and one more
  // turns wide. Three wide entries need padding (24 + 36 + 4 = 64), two do not (24 + 24 = 48). The
  // last narrow count gives 16 + 8 * 536870909 = 4294967288, the highest narrow metadata offset.
  const Row rows[] = {
      {0, 0, false, 16},
      {10, 1, false, 24},
      {4294967295, 3, false, 40},
      {4294967296, 3, true, 64},
      {4294967296, 2, true, 48},
      {100, 536870909, false, 4294967288},
      {100, 536870910, true, 24 + 12ULL * 536870910},
  };
  for (const auto& row : rows) {
    const bool wide = needs_wide_layout(row.total_bytes, row.count);
    EXPECT_EQ(wide, row.wide) << row.count;
    EXPECT_EQ(index_file_header_for(static_cast<uint32_t>(row.count), wide).metadata_offset,
              row.metadata_offset)
        << row.count;
  }
}

// The last hash has its top bit set, which shows that hashes are stored as plain unsigned words.
// The sizes 3, 5, 2 give starts 0, 3, 8; the final sum of 10 is not stored anywhere.
TEST_F(StreamingFormatTest, NarrowTableHoldsRunningOffsets) {
  const std::vector<uint32_t> hashes = {0x10, 0x20, 0xFFFFFFF0};
  const std::vector<uint32_t> sizes = {3, 5, 2};
  // An ASSERT inside the lambda returns only from the lambda; `written` still closes and reads the
  // file, and the comparisons after it still run.
  auto bytes = written([&](platform::BufferedWriter& out) {
    ASSERT_TRUE(write_index_file_header(index_file_header_for(3, false), out));
    ASSERT_TRUE(write_ngram_table(out, false, hashes, sizes));
  });
  const std::vector<uint8_t> expected = {
      'D',  'V',  'R',  '2',  6, 0, 0, 0, 3, 0, 0, 0, 40, 0, 0, 0,  // header
      0x10, 0,    0,    0,    0, 0, 0, 0,                           // hash, offset 0
      0x20, 0,    0,    0,    3, 0, 0, 0,                           // offset 3
      0xF0, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0,                           // offset 8
  };
  EXPECT_EQ(bytes, expected);
}

// Two sizes of 0xFFFFFFFF push the third start to 0x1FFFFFFFE, which only a 64-bit offset can
// hold.
TEST_F(StreamingFormatTest, WideTablePadsAnOddCount) {
  const std::vector<uint32_t> hashes = {1, 2, 3};
  const std::vector<uint32_t> sizes = {0xFFFFFFFF, 0xFFFFFFFF, 7};
  auto bytes = written([&](platform::BufferedWriter& out) {
    ASSERT_TRUE(write_index_file_header(index_file_header_for(3, true), out));
    ASSERT_TRUE(write_ngram_table(out, true, hashes, sizes));
  });
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "DVR2");
  EXPECT_EQ(load_u32(bytes, 4), 7u);
  EXPECT_EQ(load_u32(bytes, 8), 3u);
  EXPECT_EQ(load_u32(bytes, 12), 0u);
  EXPECT_EQ(load_u64(bytes, 16), 64u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(load_u32(bytes, 24 + 12 * i), hashes[i]);
  // Entries start at 24, 36 and 48, so their offsets sit 4 bytes later at 28, 40 and 52. The table
  // ends at 60, where the 4 padding bytes begin.
  EXPECT_EQ(load_u64(bytes, 28), 0u);
  EXPECT_EQ(load_u64(bytes, 40), 0xFFFFFFFFu);
  EXPECT_EQ(load_u64(bytes, 52), 0x1FFFFFFFEu);
  EXPECT_EQ(load_u32(bytes, 60), 0u);

  // Reuses the same path, which is fine because the first file's bytes were already copied into
  // `bytes`. Two entries take 24 bytes, a multiple of 8, so no padding follows.
  auto even = written([&](platform::BufferedWriter& out) {
    ASSERT_TRUE(write_index_file_header(index_file_header_for(2, true), out));
    ASSERT_TRUE(
        write_ngram_table(out, true, std::span(hashes).first(2), std::span(sizes).first(2)));
  });
  EXPECT_EQ(even.size(), 48u);
  EXPECT_EQ(load_u64(even, 16), 48u);
}

// 5000 entries make four full blocks of 1024 and a rest of 904, so both the flush inside the loop
// and the one after it run. No header is written, so entry i starts at byte 8 * i, and with every
// size 2 its offset is 2 * i.
TEST_F(StreamingFormatTest, LargeTableCrossesBlocks) {
  std::vector<uint32_t> hashes(5000), sizes(5000, 2);
  for (uint32_t i = 0; i < hashes.size(); ++i)
    hashes[i] = i * 7;
  auto bytes = written([&](platform::BufferedWriter& out) {
    ASSERT_TRUE(write_ngram_table(out, false, hashes, sizes));
  });
  ASSERT_EQ(bytes.size(), 8u * hashes.size());
  for (uint32_t i = 0; i < hashes.size(); ++i) {
    ASSERT_EQ(load_u32(bytes, 8 * i), i * 7);
    ASSERT_EQ(load_u32(bytes, 8 * i + 4), 2 * i);
  }
}

// The commit bytes run from 0xA0 to 0xB3, all different, so a shifted or reordered commit shows
// up. The secondary commit and extra ids stay empty unless a test sets them.
IndexMetadata tool_metadata(std::vector<std::string> files) {
  IndexMetadata m;
  for (size_t i = 0; i < m.commit.size(); ++i)
    m.commit[i] = static_cast<uint8_t>(0xA0 + i);
  m.scheme_name = "rovaru-sparse-freq";
  m.files = std::move(files);
  return m;
}

// Compares a complete file: 16 header bytes, one 8-byte entry, then the archive at 24. The scheme
// name has 18 bytes and goes out of line, while the 4-byte path fits inside its 8-byte entry.
// Positions in the comments below count from the start of the archive.
TEST_F(StreamingFormatTest, OneDocumentIndexFile) {
  const auto metadata = tool_metadata({"a.rs"});
  auto archived = archive_index_metadata(metadata);
  ASSERT_TRUE(archived);
  auto bytes = written([&](platform::BufferedWriter& out) {
    const std::vector<uint32_t> hashes = {0x12345678};
    const std::vector<uint32_t> sizes = {3};
    ASSERT_TRUE(write_index_file_header(index_file_header_for(1, false), out));
    ASSERT_TRUE(write_ngram_table(out, false, hashes, sizes));
    ASSERT_TRUE(out.write(std::as_bytes(std::span(*archived))));
  });

  std::vector<uint8_t> expected = {'D', 'V', 'R', '2', 6,    0,    0,    0,    1, 0, 0, 0,
                                   24,  0,   0,   0,   0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  const std::string name = "rovaru-sparse-freq";
  expected.insert(expected.end(), name.begin(), name.end());  // archive 0-17
  expected.insert(expected.end(), {0, 0});                    // 18-19
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // buckets 20-27 (slot 1, slot 0)
  std::vector<uint8_t> control(31, 0xFF);                     // 28-58
  control[1] = control[3] = 0x35;
  expected.insert(expected.end(), control.begin(), control.end());
  expected.push_back(0);                                                          // 59
  expected.insert(expected.end(), {'a', '.', 'r', 's', 0xFF, 0xFF, 0xFF, 0xFF});  // 60-67
  for (uint8_t b : metadata.commit)
    expected.push_back(b);  // root 68
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Relative offsets count from the field that holds them. The name field is at 68 + 20 = 88, so
  // -88 leads to 0; the set field at 96 with -68 leads to the control bytes at 28; its last word
  // at 108 with -48 leads to the path at 60.
  put32(0x92);
  put32(static_cast<uint32_t>(-88));
  put32(static_cast<uint32_t>(-68));
  put32(1);
  put32(2);
  put32(static_cast<uint32_t>(-48));
  expected.insert(expected.end(), 24, 0);  // tag, 20 bytes, padding
  // With no extra ids the array still has a position: 136 - 68 = 68, where the root begins, with a
  // count of 0.
  put32(static_cast<uint32_t>(-68));
  put32(0);
  // 24 bytes of header and table, 68 of out-of-line data and the 76-byte root.
  ASSERT_EQ(expected.size(), 168u);
  EXPECT_EQ(bytes, expected);
}

// Covers the other branches: a name short enough to be stored in the root, an empty file set, a
// secondary commit that is present, and extra ids.
TEST(IndexMetadataArchive, OptionalFieldsAndExtraIds) {
  auto m = tool_metadata({});
  m.scheme_name = "short";
  ObjectId second{};
  second.fill(0x5A);
  m.secondary_commit = second;
  m.extra_ids = {7, 0xFFFFFFFF};
  auto archived = archive_index_metadata(m);
  ASSERT_TRUE(archived);
  const auto& a = *archived;
  // No out-of-line bytes, no set data: the ids at 0, the root at 8.
  ASSERT_EQ(a.size(), 8 + kIndexMetadataRootBytes);
  EXPECT_EQ(load_u32(a, 0), 7u);
  EXPECT_EQ(load_u32(a, 4), 0xFFFFFFFFu);
  const size_t root = 8;
  // A short name fills its 8-byte field directly, with 0xFF in the unused bytes.
  EXPECT_EQ(std::string(a.begin() + root + 20, a.begin() + root + 28), "short\xFF\xFF\xFF");
  EXPECT_EQ(load_i32(a, root + 28), 1);  // empty set
  EXPECT_EQ(load_u32(a, root + 32), 0u);
  EXPECT_EQ(load_u32(a, root + 36), 0u);
  // The field's own position is 48, so -48 points to the start of the archive.
  EXPECT_EQ(load_i32(a, root + 40), 0 - static_cast<int32_t>(root + 40));
  EXPECT_EQ(a[root + 44], 1);
  // First and last byte of the secondary commit, which spans root +45 to +64.
  EXPECT_EQ(a[root + 45], 0x5A);
  EXPECT_EQ(a[root + 64], 0x5A);
  EXPECT_EQ(a[root + 65] | a[root + 66] | a[root + 67], 0);
  EXPECT_EQ(load_i32(a, root + 68), 0 - static_cast<int32_t>(root + 68));
  EXPECT_EQ(load_u32(a, root + 72), 2u);
}

}  // namespace
}  // namespace dovra::index
