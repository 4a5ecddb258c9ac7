#include "dovra/index/index_file_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovra/index/index_file_format.h"
#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace dovra::index {
namespace {

class IndexFileWriterTest : public platform::ScratchDirTest {
 protected:
  std::vector<uint8_t> read(const std::string& path) {
    auto text = platform::read_small_file(path, 1 << 20);
    EXPECT_TRUE(text);
    return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>();
  }

  // The file written in one go: header, table and metadata.
  std::vector<uint8_t> whole(bool wide, const std::vector<uint32_t>& hashes,
                             const std::vector<uint32_t>& sizes) {
    const std::string path = platform::join_path(dir_, "whole.bin");
    auto file = platform::File::create(path);
    EXPECT_TRUE(file);
    auto out = buffered_index_file(std::move(*file));
    const auto count = static_cast<uint32_t>(hashes.size());
    EXPECT_TRUE(write_index_file_header(index_file_header_for(count, wide), out));
    EXPECT_TRUE(write_ngram_table(out, wide, hashes, sizes));
    EXPECT_TRUE(out.write(std::as_bytes(std::span(metadata_))));
    EXPECT_TRUE(out.close());
    return read(path);
  }

  const std::vector<uint8_t> metadata_ = {'m', 'e', 't', 'a', 0, 1, 2, 3};
};

// Entries taken a few at a time, from both kinds of batch, make the file a whole write makes.
TEST_F(IndexFileWriterTest, StreamedNarrowTableMatchesOneWrittenWhole) {
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < 5000; ++i) {
    hashes.push_back(i * 11 + 3);
    sizes.push_back(i % 7 + 1);
  }
  const std::string path = platform::join_path(dir_, "index.bin");
  auto writer = IndexFileWriter::create(path, 16);  // grows past its room
  ASSERT_TRUE(writer);
  size_t at = 0;
  for (const size_t piece : {0u, 1u, 1023u, 1025u, 0u, 2000u, 951u}) {
    const std::span hash_piece = std::span(hashes).subspan(at, piece);
    if (piece % 2 == 0) {
      const std::vector<uint64_t> wide_sizes(sizes.begin() + at, sizes.begin() + at + piece);
      ASSERT_TRUE(writer->add(hash_piece, std::span<const uint64_t>(wide_sizes)));
    } else {
      ASSERT_TRUE(writer->add(hash_piece, std::span<const uint32_t>(sizes).subspan(at, piece)));
    }
    at += piece;
  }
  ASSERT_EQ(at, hashes.size());
  EXPECT_EQ(writer->ngram_count(), hashes.size());
  ASSERT_TRUE(writer->finish(metadata_));
  EXPECT_EQ(read(path), whole(false, hashes, sizes));
}

TEST_F(IndexFileWriterTest, EmptyTable) {
  const std::string path = platform::join_path(dir_, "index.bin");
  auto writer = IndexFileWriter::create(path, 0);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->finish(metadata_));
  EXPECT_EQ(read(path), whole(false, {}, {}));
}

// Records past 4 GiB in all need the wide layout: the narrow entries streamed before (more than
// one block of them, some of size 0) are read back, and nothing of them is left in the file.
TEST_F(IndexFileWriterTest, RecordsPastFourGibibytesRewriteTheTableWide) {
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> sizes;
  uint64_t total = 0;
  for (uint32_t i = 0; i < 5000; ++i) {
    hashes.push_back(2 * i + 1);
    sizes.push_back(i % 3);
    total += i % 3;
  }
  const auto to_the_limit = static_cast<uint32_t>(0xFFFFFFFF - total);
  for (const uint32_t size : {to_the_limit, 1u, 7u, 0u}) {
    hashes.push_back(hashes.back() + 5);
    sizes.push_back(size);
  }
  const std::string path = platform::join_path(dir_, "index.bin");
  auto writer = IndexFileWriter::create(path, 8);
  ASSERT_TRUE(writer);
  const std::span<const uint32_t> all_hashes(hashes);
  const std::span<const uint32_t> all_sizes(sizes);
  ASSERT_TRUE(writer->add(all_hashes.first(4000), all_sizes.first(4000)));
  ASSERT_TRUE(writer->add(all_hashes.subspan(4000, 1001), all_sizes.subspan(4000, 1001)));
  // 2^32 - 1 bytes so far: still narrow. The next byte is not.
  const std::vector<uint64_t> rest(sizes.begin() + 5001, sizes.end());
  ASSERT_TRUE(writer->add(all_hashes.subspan(5001), std::span<const uint64_t>(rest)));
  EXPECT_EQ(writer->ngram_count(), hashes.size());
  ASSERT_TRUE(writer->finish(metadata_));
  const std::vector<uint8_t> expected = whole(true, hashes, sizes);
  EXPECT_EQ(read(path), expected);
  EXPECT_EQ(expected[4], kIndexFileVersionWide);
}

}  // namespace
}  // namespace dovra::index
