/*
 * Exercises the writing of index directories, from the bytes of one posting record up to whole
 * directories that are reused, rebuilt, raced or abandoned. Small fake streams feed
 * write_disk_index either entry by entry or as ready-made batches, and the resulting files are
 * compared byte for byte. The WriterTest fixture gives each test its own cache directory and
 * checks after every write that the stream was released. Later fixtures run real spilled postings
 * through the merge and compare the two ways of writing. A usable directory is returned without
 * reading the stream, so tests clear or rename the cache between writes that must take place.
 */
#include "dovra/index/index_dir_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/little_endian.h"
#include "dovra/archive/archive.h"
#include "dovra/definitions/definition_loader.h"
#include "dovra/index/disk_index_metadata.h"
#include "dovra/index/index_file_format.h"
#include "dovra/index/postings_file_format.h"
#include "dovra/postings/postings_test_util.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace dovra::index {
namespace {

using common::load_u32;
using Bytes = std::vector<uint8_t>;

// What the test sees of a stream after the writer has released it.
struct StreamProbe {
  // Set by the stream's destructor, so the probe has to outlive the stream.
  bool released = false;
  // Counts calls of next(), the one that reports the end included. Zero after a write means that
  // an existing directory was reused.
  int calls = 0;
};

// An in-memory postings stream that produces an error item at position `error_at` when given.
class VectorStream : public postings::PostingsStream {
 public:
  // Does not override encode_with, so the writer takes its entries one at a time through next().
  VectorStream(std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries, StreamProbe* probe,
               std::optional<size_t> error_at = std::nullopt)
      : entries_(std::move(entries)), probe_(probe), error_at_(error_at) {}
  ~VectorStream() override { probe_->released = true; }

  // The error check comes before the end check, so `error_at` may also equal the number of entries
  // and then fails after the last one. The error stands in place of the entry at that position:
  // with three entries and error_at 2, the first two are handed out and the third call fails.
  std::optional<common::Result<postings::PostingEntry>> next() override {
    ++probe_->calls;
    if (error_at_ && next_ == *error_at_) {
      ++next_;
      return common::Result<postings::PostingEntry>(common::fail("spill segment unreadable"));
    }
    if (next_ >= entries_.size())
      return std::nullopt;
    // The entry stays in entries_; only its ids are appended to the list handed out.
    auto& [hash, ids] = entries_[next_++];
    postings::PostingList list;
    list.append(ids);
    return common::Result<postings::PostingEntry>(postings::PostingEntry{hash, std::move(list)});
  }

 private:
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries_;
  StreamProbe* probe_;
  std::optional<size_t> error_at_;
  size_t next_ = 0;
};

// Reads at most 16 MiB. EXPECT is used since ASSERT cannot return from a function with a result;
// an unreadable file marks the test failed and yields no bytes, so callers check the size before
// they index into them.
Bytes read_bytes(const std::string& path) {
  auto text = platform::read_small_file(path, 1 << 24);
  EXPECT_TRUE(text) << path;
  if (!text)
    return {};
  return {text->begin(), text->end()};
}

// Records no failure of its own: the marker text differs from the content a caller expects, so the
// caller's comparison fails and shows it.
std::string read_text(const std::string& path) {
  auto text = platform::read_small_file(path, 1 << 24);
  return text ? *text : std::string("<unreadable>");
}

// Also used to overwrite files that exist, so it relies on create() dropping the old content. A
// failed ASSERT returns from this helper only; the calling test goes on.
void write_text(const std::string& path, std::string_view text) {
  auto file = platform::File::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(text));
  ASSERT_TRUE(file->close());
}

// Sorted because readdir gives names in no fixed order. A directory that cannot be opened gives an
// empty list, the same as an empty one, so a caller that cares about the difference has to check
// existence as well.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Byte i is i * 17 cut to eight bits, so the id starts 00 11 22 33 and neighbouring bytes differ,
// which shows up any byte out of place.
ObjectId test_commit() {
  ObjectId id{};
  for (size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<uint8_t>(i * 17);
  return id;
}

// A record is a zero byte, the payload length in LEB128, then the ids in ascending order as LEB128
// deltas, the first counted from 0. For {3, 5, 200} the deltas are 3, 2 and 195; 195 is 0x43 plus
// 1 << 7, written C3 01, so the payload is 4 bytes long.
TEST(PostingRecord, Encoding) {
  struct Row {
    std::vector<uint32_t> ids;
    Bytes record;
  };
  // All deltas are 1, so the payload has as many bytes as there are ids. That puts the length on
  // both sides of the step from one byte to two: 64 is 40, while 128 is 80 01.
  std::vector<uint32_t> run64, run128;
  for (uint32_t i = 1; i <= 64; ++i)
    run64.push_back(i);
  for (uint32_t i = 1; i <= 128; ++i)
    run128.push_back(i);
  Bytes record64 = {0x00, 0x40};
  record64.insert(record64.end(), 64, 0x01);
  Bytes record128 = {0x00, 0x80, 0x01};
  record128.insert(record128.end(), 128, 0x01);
  // Wide deltas whose payload is shorter than 128 bytes: the length takes one byte.
  std::vector<uint32_t> wide26;
  Bytes record_wide26 = {0x00, 78};
  for (uint32_t i = 1; i <= 26; ++i) {
    // Each id lies 0x4000 above the one before. That delta has 14 zero bits below its single one
    // bit and takes the three bytes 80 80 01, so 26 ids give 78 bytes.
    wide26.push_back(i * 0x4000);
    record_wide26.insert(record_wide26.end(), {0x80, 0x80, 0x01});
  }
  // A repeated id is kept as a delta of 0, see {7, 7}. In the last row 0x10 - 0xFFFFFF00 wraps to
  // 0x110 in 32 bits, which looks like an ordinary small step up, so the order cannot be judged by
  // the size of the difference. Sorted, the deltas are 0x10 and 0xFFFFFEF0, one byte and five.
  const Row rows[] = {
      {{3, 5, 200}, {0x00, 0x04, 0x03, 0x02, 0xC3, 0x01}},
      {{0}, {0x00, 0x01, 0x00}},
      {{128}, {0x00, 0x02, 0x80, 0x01}},
      {{}, {0x00, 0x00}},
      {{0xFFFFFFFF}, {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {{7, 7}, {0x00, 0x02, 0x07, 0x00}},
      // Each length of a delta, at both ends.
      {{0x3FFF}, {0x00, 0x02, 0xFF, 0x7F}},
      {{0x4000}, {0x00, 0x03, 0x80, 0x80, 0x01}},
      {{0x1FFFFF}, {0x00, 0x03, 0xFF, 0xFF, 0x7F}},
      {{0x200000}, {0x00, 0x04, 0x80, 0x80, 0x80, 0x01}},
      {{0xFFFFFFF}, {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0x7F}},
      {{0x10000000}, {0x00, 0x05, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {{1, 0x80, 0x4080}, {0x00, 0x05, 0x01, 0x7F, 0x80, 0x80, 0x01}},
      // A long first delta, then short ones, or a long one among them.
      {{0x200000, 0x200080, 0x20407F},
       {0x00, 0x08, 0x80, 0x80, 0x80, 0x01, 0x80, 0x01, 0xFF, 0x7F}},
      {{0x200000, 0x204000}, {0x00, 0x07, 0x80, 0x80, 0x80, 0x01, 0x80, 0x80, 0x01}},
      {run64, record64},
      {run128, record128},
      {wide26, record_wide26},
      // Out of order: sorted first.
      {{200, 3, 5}, {0x00, 0x04, 0x03, 0x02, 0xC3, 0x01}},
      {{0x4000, 1}, {0x00, 0x03, 0x01, 0xFF, 0x7F}},
      {{0x200000, 0x200080, 5}, {0x00, 0x06, 0x05, 0xFB, 0xFF, 0x7F, 0x80, 0x01}},
      // A step down whose wrapped-around difference is small.
      {{0xFFFFFF00, 0x10}, {0x00, 0x06, 0x10, 0xF0, 0xFD, 0xFF, 0xFF, 0x0F}},
  };
  // Appended one after another to one buffer, each record right behind the one before.
  postings::RecordBuffer out;
  Bytes all;
  for (const auto& row : rows) {
    // A copy, so that the expected row stays as written whatever the encoder does with the ids it
    // is given.
    std::vector<uint32_t> ids = row.ids;
    // Taken before the append: it marks where the new record starts. The view below is taken after
    // it, since an earlier one would not cover the new bytes.
    const size_t at = out.size();
    EXPECT_EQ(append_posting_record(ids, out), row.record.size());
    const auto bytes = out.bytes().subspan(at);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), row.record) << row.ids.size() << " ids";
    all.insert(all.end(), row.record.begin(), row.record.end());
  }
  // Compares the whole buffer once more, so that a record that altered one written before it is
  // noticed.
  EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), all);
}

TEST(DiskIndexMetadataJson, WritesCompactText) {
  EXPECT_EQ(serialize_disk_index_metadata({4, 1234}), R"({"version":4,"git_revision":1234})");
  // 33 is the length of exactly this text, which leaves no room for a final newline.
  EXPECT_EQ(serialize_disk_index_metadata({4, 1234}).size(), 33u);
}

TEST(DiskIndexMetadataJson, ReadingRules) {
  struct Row {
    std::string text;
    std::optional<std::pair<uint32_t, uint64_t>> parsed;
  };
  // Version 3 parses here: whether a version is current is decided by the check of the directory,
  // not by the parser. The number rows sit at the limits: 4294967295 and 18446744073709551615 are
  // the largest u32 and u64, and one more is refused in each case. -0 is refused for its sign
  // although its value is zero, a form feed is not JSON whitespace, and the byte FF is invalid
  // UTF-8 even inside an unknown key.
  const Row rows[] = {
      {R"({"version":4,"git_revision":7})", {{4, 7}}},
      {R"({"git_revision":7,"version":4,"x":[1,2]})", {{4, 7}}},
      {R"({"version":3,"git_revision":7})", {{3, 7}}},
      {R"({"version":1,"version":4,"git_revision":7})", {{4, 7}}},
      {" \t\r\n{\"version\":4,\"git_revision\":0} \t\r\n", {{4, 0}}},
      {R"({"version":4294967295,"git_revision":18446744073709551615})",
       {{4294967295u, 18446744073709551615ull}}},
      {R"({"version":4,"git_revision":7,"nested":{"a":[null,true,"s",1.5e3]}})", {{4, 7}}},
      {R"({"version":4})", std::nullopt},
      {R"({"git_revision":7})", std::nullopt},
      {R"({"version":4.0,"git_revision":7})", std::nullopt},
      {R"({"version":4e0,"git_revision":7})", std::nullopt},
      {R"({"version":-4,"git_revision":7})", std::nullopt},
      {R"({"version":-0,"git_revision":7})", std::nullopt},
      {R"({"version":"4","git_revision":7})", std::nullopt},
      {R"({"version":null,"git_revision":7})", std::nullopt},
      {R"({"version":4,"git_revision":7.5})", std::nullopt},
      {R"({"version":4294967296,"git_revision":7})", std::nullopt},
      {R"({"version":4,"git_revision":18446744073709551616})", std::nullopt},
      {R"({"version":4,"git_revision":7}x)", std::nullopt},
      {R"({"version":4,"git_revision":7}{})", std::nullopt},
      {"{\"version\":4,\"git_revision\":7}\f", std::nullopt},
      {"\xEF\xBB\xBF{\"version\":4,\"git_revision\":7}", std::nullopt},
      {"{\"version\":4,\"git_revision\":7,\"\xFF\":1}", std::nullopt},
      {R"([{"version":4,"git_revision":7}])", std::nullopt},
      {R"({"version":4,"git_revision":7,})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_disk_index_metadata(row.text);
    // Has to stop the test on a mismatch: the comparisons below read row.parsed whenever `parsed`
    // holds a value.
    ASSERT_EQ(parsed.has_value(), row.parsed.has_value()) << row.text;
    if (parsed) {
      EXPECT_EQ(parsed->version, row.parsed->first) << row.text;
      EXPECT_EQ(parsed->git_revision, row.parsed->second) << row.text;
    }
  }
}

// Gives each test a cache directory that does not exist yet, and the path where the index of
// test_commit() must appear in it. write() runs the writer over a VectorStream, and
// make_existing() prepares what an earlier run would have left.
class WriterTest : public testing::Test {
 protected:
  // The process id keeps test processes that run at once apart, and what an earlier process with
  // the same id left is removed first. cache_ is two levels below root_ and is not created, so the
  // writer has to make the parents too.
  void SetUp() override {
    root_ = testing::TempDir() + "index_dir_writer_test_" + std::to_string(::getpid());
    platform::remove_all_quietly(root_);
    cache_ = platform::join_path(root_, "cache/nested");
    final_ = platform::join_path(cache_, to_hex(test_commit()));
  }
  void TearDown() override { platform::remove_all_quietly(root_); }

  // Starts from a fresh probe, so `calls` counts this write alone. The release check runs for
  // reused, written and failed results alike, as the writer must let go of the stream on every
  // path.
  common::Result<DiskIndex> write(
      std::vector<std::string> paths,
      std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries, uint64_t revision = 1234,
      std::optional<size_t> error_at = std::nullopt,
      std::unique_ptr<definitions::DefinitionIndexBuilder> definitions = nullptr) {
    probe_ = {};
    auto stream = std::make_unique<VectorStream>(std::move(entries), &probe_, error_at);
    auto result =
        write_disk_index(cache_, test_commit(), revision, std::move(paths), std::move(stream),
                         "rovaru-sparse-freq", std::nullopt, {}, std::move(definitions));
    EXPECT_TRUE(probe_.released) << "the postings must be released before returning";
    return result;
  }

  // A complete index directory of an earlier run, with the given metadata.json; its index.bin
  // goes into old_index_.
  void make_existing(std::string_view metadata) {
    // Goes through the real writer, so the directory is whole except for the metadata.json put in
    // afterwards. If final_ already holds a usable index, that one is returned and the old.rs
    // content is not written; callers that need it clear root_ first.
    auto index = write({"old.rs", "older.rs"}, {{7, {0}}, {9, {0, 1}}}, 1);
    ASSERT_TRUE(index) << index.error().chain();
    old_index_ = read_bytes(platform::join_path(final_, "index.bin"));
    write_text(platform::join_path(final_, "metadata.json"), metadata);
  }

  // Looks for the word between two dots, as in "<commit hex>.staging.<pid>.<hex>".
  std::vector<std::string> staging_dirs() {
    std::vector<std::string> found;
    for (const auto& name : list_dir(cache_)) {
      if (name.find(".staging.") != std::string::npos)
        found.push_back(name);
    }
    return found;
  }

  std::string root_, cache_, final_;
  StreamProbe probe_;
  Bytes old_index_;
};

TEST_F(WriterTest, WritesTheThreeFiles) {
  // The ids of the last entry are given out of order and must come out sorted. Its hash is the
  // largest u32, so the table has to cope with the end of the range.
  auto index = write({"src/lib.rs", "README.md"},
                     {{0x100, {0, 1}}, {0x200, {1}}, {0xFFFFFFFF, {200, 5, 3}}});
  ASSERT_TRUE(index) << index.error().chain();
  EXPECT_EQ(index->path, final_);
  EXPECT_FALSE(index->staging);
  EXPECT_EQ(list_dir(cache_), std::vector<std::string>{to_hex(test_commit())});
  EXPECT_EQ(list_dir(final_),
            (std::vector<std::string>{"index.bin", "metadata.json", "postings.bin"}));

  // Three records of 4, 3 and 6 bytes: {0, 1} as 00 02 00 01, {1} as 00 01 01, and {3, 5, 200} as
  // 00 04 03 02 C3 01. They start at 0, 4 and 7, the offsets the table below must hold.
  EXPECT_EQ(read_bytes(index->postings_path()), (Bytes{0, 2, 0, 1, 0, 1, 1, 0, 4, 3, 2, 0xC3, 1}));
  EXPECT_EQ(read_text(index->metadata_path()), R"({"version":4,"git_revision":1234})");

  const Bytes bin = read_bytes(index->index_path());
  // 40 is a 16-byte header plus three table entries of 8 bytes. Checked with ASSERT because the
  // reads below index into the bytes directly.
  ASSERT_GE(bin.size(), 40u + kIndexMetadataRootBytes);
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 4), "DVR2");
  // The version of index.bin, numbered apart from the one in metadata.json. After it come the
  // number of n-grams and the offset at which the archived metadata begins.
  EXPECT_EQ(load_u32(bin, 4), 6u);
  EXPECT_EQ(load_u32(bin, 8), 3u);
  EXPECT_EQ(load_u32(bin, 12), 40u);
  const uint32_t table[][2] = {{0x100, 0}, {0x200, 4}, {0xFFFFFFFF, 7}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(load_u32(bin, 16 + 8 * i), table[i][0]);
    EXPECT_EQ(load_u32(bin, 20 + 8 * i), table[i][1]);
  }
  // Archived again from the same values: index.bin must end with exactly these bytes, with nothing
  // between the table and them and nothing behind.
  IndexMetadata metadata{test_commit(), "rovaru-sparse-freq", {"src/lib.rs", "README.md"}, {}, {}};
  auto archived = archive_index_metadata(metadata);
  ASSERT_TRUE(archived);
  EXPECT_EQ(Bytes(bin.begin() + 40, bin.end()), *archived);
}

TEST_F(WriterTest, EmptyBuild) {
  // No paths and no postings still make a complete index: an empty postings.bin, and an index.bin
  // whose metadata follows the header at 16 because the table has no entries. The scheme name has
  // 18 bytes and is padded to 20.
  auto index = write({}, {});
  ASSERT_TRUE(index) << index.error().chain();
  EXPECT_TRUE(read_bytes(index->postings_path()).empty());
  const Bytes bin = read_bytes(index->index_path());
  EXPECT_EQ(load_u32(bin, 8), 0u);
  EXPECT_EQ(load_u32(bin, 12), 16u);
  EXPECT_EQ(bin.size(), 16 + 20 + kIndexMetadataRootBytes);  // name bytes and padding, root
  EXPECT_EQ(read_text(index->metadata_path()), R"({"version":4,"git_revision":1234})");
}

TEST_F(WriterTest, ReusesAUsableDirectoryAndRebuildsAnyOther) {
  struct Row {
    std::string metadata;
    bool reused;
  };
  // The last row is valid JSON behind more leading spaces than the size limit allows, so only its
  // size can make the directory unusable. Version 3 parses but is not the current format, which
  // also leads to a rebuild.
  const Row rows[] = {
      {R"({"version":4,"git_revision":7})", true},
      {R"({"git_revision":7,"version":4,"x":[1,2]})", true},
      {R"({"version":3,"git_revision":7})", false},
      {R"({"version":4})", false},
      {R"({"version":4.0,"git_revision":7})", false},
      {R"({"version":4,"git_revision":7}x)", false},
      {std::string(kMaxMetadataFileBytes + 1, ' ') + R"({"version":4,"git_revision":7})", false},
  };
  for (const auto& row : rows) {
    // Without this, a usable directory from the row before would be handed back to make_existing,
    // and its index would not be written anew.
    platform::remove_all_quietly(root_);
    make_existing(row.metadata);
    auto index = write({"a.rs"}, {{1, {0}}}, 99);
    ASSERT_TRUE(index) << index.error().chain();
    EXPECT_EQ(index->path, final_);
    EXPECT_FALSE(index->staging);
    // A reused directory must not cost a single read of the stream; a rebuild reads at least the
    // entry and the end.
    EXPECT_EQ(probe_.calls == 0, row.reused) << row.metadata.substr(0, 40);
    if (row.reused) {
      // Neither file may be touched by reuse: the revision in metadata.json stays 7 although 99
      // was asked for.
      EXPECT_EQ(read_bytes(platform::join_path(final_, "index.bin")), old_index_);
      EXPECT_EQ(read_text(platform::join_path(final_, "metadata.json")), row.metadata);
    } else {
      // The stale directory is replaced by a complete new one.
      EXPECT_EQ(read_text(platform::join_path(final_, "metadata.json")),
                R"({"version":4,"git_revision":99})")
          << row.metadata.substr(0, 40);
      EXPECT_EQ(read_bytes(platform::join_path(final_, "postings.bin")), (Bytes{0, 1, 0}));
    }
    // Holds for both outcomes: neither a staging directory nor the replaced one may stay behind in
    // the cache.
    EXPECT_EQ(list_dir(cache_), std::vector<std::string>{to_hex(test_commit())});
  }
}

TEST_F(WriterTest, ReplacesIncompleteDirectoriesAndPlainFiles) {
  // A directory without index.bin, one whose index.bin is a directory, one whose metadata.json
  // is a directory, a plain file in place of the directory, a symbolic link whose target is
  // missing, and a FIFO as metadata.json (which must not be opened: that would wait for a writer).
  const std::vector<std::function<void()>> setups = {
      [&] {
        make_existing(R"({"version":4,"git_revision":7})");
        platform::remove_file_quietly(platform::join_path(final_, "index.bin"));
      },
      [&] {
        make_existing(R"({"version":4,"git_revision":7})");
        platform::remove_file_quietly(platform::join_path(final_, "index.bin"));
        ASSERT_TRUE(platform::create_directory(platform::join_path(final_, "index.bin")));
      },
      [&] {
        // The text does not matter, as the file is removed at once to make way for a directory of
        // that name.
        make_existing("");
        platform::remove_file_quietly(platform::join_path(final_, "metadata.json"));
        ASSERT_TRUE(platform::create_directory(platform::join_path(final_, "metadata.json")));
      },
      [&] {
        // Only the cache is made, so that final_ itself can be something else. On POSIX a
        // directory cannot be renamed onto a plain file or a symbolic link, so the writer has to
        // clear the name before its rename can work.
        ASSERT_TRUE(platform::create_directories(cache_));
        write_text(final_, "not a directory");
      },
      [&] {
        ASSERT_TRUE(platform::create_directories(cache_));
        ASSERT_EQ(::symlink("missing-target", final_.c_str()), 0);
      },
      [&] {
        make_existing("");
        platform::remove_file_quietly(platform::join_path(final_, "metadata.json"));
        ASSERT_EQ(::mkfifo(platform::join_path(final_, "metadata.json").c_str(), 0600), 0);
      },
  };
  for (size_t i = 0; i < setups.size(); ++i) {
    platform::remove_all_quietly(root_);
    // A failed ASSERT inside a setup leaves only that lambda, so the write below still runs and
    // may report a second failure.
    setups[i]();
    auto index = write({"a.rs"}, {{1, {0}}}, 5);
    ASSERT_TRUE(index) << i << ": " << index.error().chain();
    EXPECT_TRUE(is_reusable_index_dir(final_, test_commit())) << i;
    EXPECT_EQ(read_text(platform::join_path(final_, "metadata.json")),
              R"({"version":4,"git_revision":5})")
        << i;
    EXPECT_EQ(list_dir(cache_), std::vector<std::string>{to_hex(test_commit())}) << i;
  }
}

TEST_F(WriterTest, RebuildsADirectoryWhoseFilesAreNotWhole) {
  // Cutting more than the file holds empties it: postings.bin has 7 bytes here, 3 for {0} and 4
  // for {0, 1}, so a cut of 100 leaves none.
  const auto cut = [&](const char* name, size_t bytes) {
    Bytes content = read_bytes(platform::join_path(final_, name));
    content.resize(content.size() >= bytes ? content.size() - bytes : 0);
    write_text(platform::join_path(final_, name), std::string(content.begin(), content.end()));
  };
  const auto append = [&](const char* name, std::string_view bytes) {
    Bytes content = read_bytes(platform::join_path(final_, name));
    content.insert(content.end(), bytes.begin(), bytes.end());
    write_text(platform::join_path(final_, name), std::string(content.begin(), content.end()));
  };
  // The lambdas capture by reference and run only after make_existing has filled old_index_, so
  // its size is read at that point and not when the rows are built. Cutting size - 16 bytes leaves
  // the 16-byte header alone.
  const struct {
    std::string name;
    std::function<void()> damage;
  } rows[] = {
      {"index.bin one byte short", [&] { cut("index.bin", 1); }},
      {"index.bin one byte long", [&] { append("index.bin", "x"); }},
      {"index.bin cut after its header", [&] { cut("index.bin", old_index_.size() - 16); }},
      {"index.bin empty", [&] { cut("index.bin", old_index_.size()); }},
      {"index.bin of another version",
       [&] {
         // The length 8 is given because the literal contains zero bytes, at which a plain C
         // string would end. The magic stays the same and only the version becomes 5, so nothing
         // but the version can cause the refusal.
         write_text(platform::join_path(final_, "index.bin"),
                    std::string("DVR2\x05\0\0\0", 8) +
                        std::string(old_index_.begin() + 8, old_index_.end()));
       }},
      {"postings.bin one byte short", [&] { cut("postings.bin", 1); }},
      {"postings.bin one byte long", [&] { append("postings.bin", "x"); }},
      {"postings.bin empty", [&] { cut("postings.bin", 100); }},
  };
  for (const auto& row : rows) {
    platform::remove_all_quietly(root_);
    make_existing(R"({"version":4,"git_revision":7})");
    // Shows that the directory was usable before the damage, so that the refusal below can only
    // come from the damage.
    ASSERT_TRUE(is_reusable_index_dir(final_, test_commit())) << row.name;
    row.damage();
    EXPECT_FALSE(is_reusable_index_dir(final_, test_commit())) << row.name;
    auto index = write({"a.rs"}, {{1, {0}}}, 5);
    ASSERT_TRUE(index) << row.name << ": " << index.error().chain();
    EXPECT_GT(probe_.calls, 0) << row.name;
    EXPECT_TRUE(is_reusable_index_dir(final_, test_commit())) << row.name;
    EXPECT_EQ(read_text(platform::join_path(final_, "metadata.json")),
              R"({"version":4,"git_revision":5})")
        << row.name;
    EXPECT_EQ(list_dir(cache_), std::vector<std::string>{to_hex(test_commit())}) << row.name;
  }

  // A whole index of another commit is not this commit's index.
  make_existing(R"({"version":4,"git_revision":7})");
  // The directory comes from the last round of the loop, which make_existing found usable and
  // kept. One flipped bit in the commit asked for is enough to refuse it, though the path and the
  // files are the same.
  ObjectId other = test_commit();
  other[0] ^= 1;
  EXPECT_FALSE(is_reusable_index_dir(final_, other));
}

TEST_F(WriterTest, WritesDefinitionsAndOpensThemOnce) {
  // The document numbers given to add_file are the positions of the same paths in the list passed
  // to write(), since the writer numbers documents by position.
  auto definitions = std::make_unique<definitions::DefinitionIndexBuilder>();
  definitions::LanguageQueryCache cache;
  definitions->add_file(0, "src/main.rs", "fn main() {}\nstruct Point { x: i32 }\n", cache);
  definitions->add_file(1, "README.md", "# title\n", cache);
  auto index =
      write({"src/main.rs", "README.md"}, {{1, {0, 1}}}, 1, std::nullopt, std::move(definitions));
  ASSERT_TRUE(index) << index.error().chain();
  EXPECT_EQ(list_dir(final_), (std::vector<std::string>{"definitions.bin", "index.bin",
                                                        "metadata.json", "postings.bin"}));
  // The writer's open put it in the process-wide cache: served from there even once the file
  // is gone.
  platform::remove_file_quietly(index->definitions_path());
  auto loaded = definitions::open_definition_index(index->definitions_path());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ((*loaded)->view().document_count(), 2u);
  EXPECT_GT((*loaded)->view().name_count(), 0u);
}

TEST_F(WriterTest, StreamErrorIsReturnedAndLeavesStaging) {
  // With error_at 2 the first two entries are handed out and the third is replaced by the error,
  // so the write fails after two records went to the output.
  auto failed = write({"a.rs", "b.rs"}, {{1, {0}}, {2, {1}}, {3, {0, 1}}}, 1, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "spill segment unreadable");
  // The stream's error comes back as it was, not wrapped in a message about a file, because the
  // failure was not in writing.
  EXPECT_EQ(failed.error().cause(), nullptr);
  const auto staging = staging_dirs();
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_FALSE(platform::exists(final_));
  // The records before the error are in the file, not lost in the writer's buffer.
  EXPECT_EQ(
      read_bytes(platform::join_path(platform::join_path(cache_, staging[0]), "postings.bin")),
      (Bytes{0, 1, 0, 0, 1, 1}));

  // A second run makes its own staging directory and is not disturbed by the old one.
  auto index = write({"a.rs", "b.rs"}, {{1, {0}}, {2, {1}}});
  ASSERT_TRUE(index) << index.error().chain();
  // The writer itself does not clear what a failed run left, so the old directory is still the
  // only one listed and the new run's own was renamed away.
  EXPECT_EQ(staging_dirs(), staging);
  EXPECT_TRUE(is_reusable_index_dir(final_, test_commit()));
}

// Hands out fixed batches of records, as the merge's producers do.
class BatchStream : public postings::PostingsStream {
 public:
  // `sizes` holds the length of each record and `records` their bytes back to back. They are
  // 64-bit so that a size beyond the table's u32 can be expressed.
  struct Batch {
    std::vector<uint32_t> hashes;
    std::vector<uint64_t> sizes;
    std::vector<uint8_t> records;
  };
  explicit BatchStream(std::vector<Batch> batches) : batches_(std::move(batches)) {}
  // Not reached while the writer uses the batches; if it were to ask here, the output would be
  // empty and the comparisons would fail.
  std::optional<common::Result<postings::PostingEntry>> next() override { return std::nullopt; }
  // Accepts without using the encoder, as the batches already hold their bytes.
  bool encode_with(postings::RecordEncoder /*encoder*/) override { return true; }
  std::optional<common::Result<postings::EncodedRecords>> next_encoded() override {
    if (next_ == batches_.size())
      return std::nullopt;
    // A reference into batches_, not a copy: the result carries views of these arrays, which must
    // stay valid while the writer works on the batch.
    const Batch& batch = batches_[next_++];
    return common::Result<postings::EncodedRecords>(
        postings::EncodedRecords{batch.hashes, batch.sizes, batch.records});
  }

 private:
  std::vector<Batch> batches_;
  size_t next_ = 0;
};

// Batches go into the columns whole, one after the other; a record too large for its u32 size,
// in the middle of a batch, ends the write with its error.
TEST_F(WriterTest, BatchesOfRecords) {
  // 4294967296, one more than the largest size the table's u32 can hold.
  const uint64_t too_large = uint64_t{1} << 32;
  const struct {
    const char* name;
    std::vector<BatchStream::Batch> batches;
    const char* error;
  } rows[] = {
      {"whole", {{{1, 2}, {2, 3}, {0, 1, 0, 2, 1}}, {{7}, {2}, {0, 5}}}, nullptr},
      {"too large",
       {{{1, 2}, {2, 3}, {0, 1, 0, 2, 1}}, {{5, 6, 7}, {2, too_large, 2}, {0, 9}}},
       "single posting list too large (4294967296 bytes), maximum is 4GB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::remove_all_quietly(root_);
    auto written = write_disk_index(cache_, test_commit(), 1, {"a", "b"},
                                    std::make_unique<BatchStream>(row.batches),
                                    "rovaru-sparse-freq", std::nullopt, {}, nullptr);
    if (row.error != nullptr) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), row.error);
      // The failed write leaves its staging directory, and there the partial postings.bin can be
      // read.
      const auto staging = staging_dirs();
      ASSERT_EQ(staging.size(), 1u);
      // Every record before the oversized one went out.
      EXPECT_EQ(
          read_bytes(platform::join_path(platform::join_path(cache_, staging[0]), "postings.bin")),
          (Bytes{0, 1, 0, 2, 1, 0, 9}));
      continue;
    }
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(read_bytes(written->postings_path()), (Bytes{0, 1, 0, 2, 1, 0, 5}));
    const Bytes index = read_bytes(written->index_path());
    ASSERT_GE(index.size(), 40u);
    EXPECT_EQ(load_u32(index, 8), 3u);  // the n-gram count
    // The table: hash 1 at 0, hash 2 at 2, hash 7 at 5.
    const uint32_t table[] = {1, 0, 2, 2, 7, 5};
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(load_u32(index, 16 + 4 * i), table[i]) << i;
  }
}

TEST_F(WriterTest, StagingNameCarriesProcessIdAndRandomHex) {
  // Fails on the first item, which leaves the staging directory in place so that its name can be
  // inspected.
  auto failed = write({"a.rs"}, {{1, {0}}}, 1, 0);
  ASSERT_FALSE(failed);
  const auto staging = staging_dirs();
  ASSERT_EQ(staging.size(), 1u);
  const std::string prefix = to_hex(test_commit()) + ".staging." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(staging[0].starts_with(prefix)) << staging[0];
  // One to sixteen lower-case digits without a leading zero, the form of a 64-bit number printed
  // in hex.
  const std::string random = staging[0].substr(prefix.size());
  EXPECT_GE(random.size(), 1u);
  EXPECT_LE(random.size(), 16u);
  EXPECT_NE(random[0], '0');
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << random;
}

TEST_F(WriterTest, RepeatedPathIsRefused) {
  // The first and third paths are the same, with another between them, so comparing neighbours
  // would not find the repeat. The check runs before any directory is made, so nothing is left on
  // disk.
  auto failed = write({"a.rs", "sub/x.rs", "a.rs"}, {{1, {0, 2}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "document path listed twice: a.rs");
  EXPECT_FALSE(platform::exists(final_));
}

TEST_F(WriterTest, CacheDirectoryThatCannotBeCreated) {
  ASSERT_TRUE(platform::create_directories(root_));
  // cache_ is "cache/nested" under root_, so a plain file named "cache" blocks the creation of its
  // parent. The error must still carry the system's error number when it reaches the caller.
  write_text(platform::join_path(root_, "cache"), "a file where a directory should be");
  auto failed = write({"a.rs"}, {{1, {0}}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().os_error(), 0) << failed.error().chain();
}

// Calls finalize_staging directly, because write() would find the usable directory at the start
// and never get as far as the rename. The existing index wins, and the losing staging directory
// has to be removed.
TEST_F(WriterTest, FinalizeKeepsAUsableDirectoryThatWonTheRace) {
  make_existing(R"({"version":4,"git_revision":7})");
  const std::string staging = platform::join_path(cache_, "mine.staging");
  ASSERT_TRUE(platform::create_directory(staging));
  write_text(platform::join_path(staging, "index.bin"), "new");
  auto index = finalize_staging(DiskIndex{final_, staging}, test_commit());
  ASSERT_TRUE(index) << index.error().chain();
  EXPECT_EQ(index->path, final_);
  EXPECT_FALSE(index->staging);
  EXPECT_FALSE(platform::exists(staging));
  EXPECT_EQ(read_bytes(platform::join_path(final_, "index.bin")), old_index_);
}

// The staging directory is never created and nothing stands at the final name, so there is no
// other index to fall back on and the ENOENT of the rename has to come back.
TEST_F(WriterTest, FinalizeReportsTheRenameErrorWhenNothingIsThere) {
  ASSERT_TRUE(platform::create_directories(cache_));
  auto index =
      finalize_staging(DiskIndex{final_, platform::join_path(cache_, "missing")}, test_commit());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().os_error(), ENOENT);
}

// Only paths are computed here, no file is touched. While `staging` is set the helpers point into
// it, which is how the writer fills that directory; once it is reset they point to the final one.
TEST_F(WriterTest, PathHelpersFollowTheStagingDirectory) {
  DiskIndex index{"/c/abc", std::string("/c/abc.staging.1.f")};
  EXPECT_EQ(index.metadata_path(), "/c/abc.staging.1.f/metadata.json");
  EXPECT_EQ(index.definitions_path(), "/c/abc.staging.1.f/definitions.bin");
  index.staging.reset();
  EXPECT_EQ(index.metadata_path(), "/c/abc/metadata.json");
  EXPECT_EQ(index.definitions_path(), "/c/abc/definitions.bin");
}

TEST(FinalizeStagingDeathTest, WithoutStagingStops) {
  // A staging directory is a precondition: calling without one ends the process instead of
  // returning an error. It runs in a child process, so the test itself survives.
  EXPECT_EXIT((void)finalize_staging(DiskIndex{"/tmp/x", std::nullopt}, test_commit()),
              testing::ExitedWithCode(101), "finalize_staging called without staging directory");
}

// A stream that ends the process after its first entry, as a termination signal does, while the
// writer is writing postings.bin into its staging directory.
class StoppingStream : public postings::PostingsStream {
 public:
  std::optional<common::Result<postings::PostingEntry>> next() override {
    // The first call sees 0 and gives an entry; the second ends the process, by which time the
    // writer has created its staging directory and taken one record.
    if (given_++ > 0)
      common::exit_after_cleanups(143);
    postings::PostingList list;
    list.append(std::vector<uint32_t>{0});
    return common::Result<postings::PostingEntry>(postings::PostingEntry{1, std::move(list)});
  }

 private:
  int given_ = 0;
};

TEST(WriterDeathTest, AStopWhileWritingRemovesTheStagingDirectory) {
  const std::string cache = testing::TempDir() + "writer_stop_test_" + std::to_string(::getpid());
  platform::remove_all_quietly(cache);
  EXPECT_EXIT(
      (void)write_disk_index(cache, test_commit(), 1, {"a.rs"}, std::make_unique<StoppingStream>(),
                             "rovaru-sparse-freq", std::nullopt, {}, nullptr),
      testing::ExitedWithCode(143), "");
  // Needed beside the listing below, which would also be empty if the cache directory were gone.
  // Only the staging directory may be removed, not the cache around it.
  EXPECT_TRUE(platform::exists(cache));
  EXPECT_EQ(list_dir(cache), std::vector<std::string>{});
  platform::remove_all_quietly(cache);
}

// Reads postings.bin back through the table of index.bin.
std::vector<std::pair<uint32_t, std::vector<uint32_t>>> read_back(const DiskIndex& index) {
  // Decodes on its own, without the library's reader, so that a mistake shared by writer and
  // reader would still show. It expects a table of 8-byte entries, hash then offset, right after
  // the 16-byte header.
  const Bytes bin = read_bytes(index.index_path());
  const Bytes postings = read_bytes(index.postings_path());
  const uint32_t count = load_u32(bin, 8);
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t hash = load_u32(bin, 16 + 8 * i);
    size_t at = load_u32(bin, 20 + 8 * i);
    // A record ends where the next one starts: 28 + 8 * i is the offset field of entry i + 1. The
    // last record has no successor and ends with the file.
    const size_t end = i + 1 < count ? load_u32(bin, 28 + 8 * i) : postings.size();
    EXPECT_EQ(postings[at++], 0);
    // Reads one LEB128 number and moves `at` past it: seven bits a byte, lowest first, with the
    // high bit set on all but the last. C3 01 gives 0x43 + (1 << 7) = 195.
    auto leb = [&] {
      uint64_t value = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t b = postings[at++];
        value |= uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0)
          return value;
      }
    };
    const uint64_t payload = leb();
    EXPECT_EQ(at + payload, end);
    std::vector<uint32_t> ids;
    // The running sum turns deltas back into ids: 3, 2, 195 become 3, 5, 200.
    uint32_t id = 0;
    while (at < end)
      ids.push_back(id += static_cast<uint32_t>(leb()));
    entries.emplace_back(hash, std::move(ids));
  }
  return entries;
}

class MergedPostingsWriterTest : public postings::test_support::SpillTest {};

TEST_F(MergedPostingsWriterTest, WritesSpilledPostingsAndRemovesTheSpillDirectory) {
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    // A round ends with the spill directory removed, so each one has to start with a new one.
    reset_dir();
    // A tiny limit makes nearly every document spill a segment.
    auto index = make_index(64);
    postings::test_support::Postings expected;
    std::vector<std::string> paths;
    for (uint32_t doc = 0; doc < 40; ++doc) {
      std::vector<uint32_t> hashes;
      // Start and step vary with the document, so lists differ in length and overlap: document 0
      // takes every h below 300, document 8 takes 1, 5, 9 and so on. The odd factor keeps the
      // products distinct modulo 2^32, but they wrap from h = 256 on, which gives 0x19300, less
      // than many before it. Hence the sort.
      for (uint32_t h = doc % 7; h < 300; h += 1 + doc % 5)
        hashes.push_back(h * 0x01000193u);
      std::sort(hashes.begin(), hashes.end());
      for (uint32_t h : hashes)
        expected[h].push_back(doc);
      ASSERT_TRUE(index->insert_postings(doc, hashes));
      paths.push_back("dir/file" + std::to_string(doc));
    }
    // Makes sure that segments were really written to disk; otherwise the merge would be tested on
    // postings in memory alone.
    ASSERT_FALSE(index->segments().empty());
    auto merged = postings::into_merged_postings(std::move(index), threads);
    ASSERT_TRUE(merged) << merged.error().chain();

    // One cache for each thread count, since a usable index already there would be returned
    // without reading the stream.
    const std::string cache = platform::join_path(root_, "cache" + std::to_string(threads));
    auto written = write_disk_index(cache, test_commit(), 3, paths, std::move(*merged),
                                    "rovaru-sparse-freq", std::nullopt, {}, nullptr);
    ASSERT_TRUE(written) << written.error().chain();
    // Gone by the time the writer returns, because the writer releases the stream itself and the
    // spill directory goes with it.
    EXPECT_FALSE(platform::exists(dir_));
    EXPECT_EQ(read_back(*written), postings::test_support::to_items(expected));
  }
}

// Hands out a stream's entries one by one only, as a stream that cannot encode does.
class EntriesOnly final : public postings::PostingsStream {
 public:
  // Forwards next() only and leaves encode_with as the base class has it, so the inner stream is
  // never asked to encode, although it could.
  explicit EntriesOnly(std::unique_ptr<postings::PostingsStream> inner)
      : inner_(std::move(inner)) {}
  std::optional<common::Result<postings::PostingEntry>> next() override { return inner_->next(); }

 private:
  std::unique_ptr<postings::PostingsStream> inner_;
};

class EncodedWriterTest : public postings::test_support::SpillTest {
 protected:
  // Documents with spaced ids, so that lists have deltas of one to three bytes; a tiny limit
  // spills nearly every document.
  std::unique_ptr<postings::SpillableIndex> build(uint64_t limit) {
    // Ids are multiples of 300. A first id of 0 takes one byte, a step of 300 takes two (AC 02),
    // and steps from 16384 up, such as 55 * 300 = 16500, take three.
    auto index = make_index(limit);
    for (uint32_t doc = 0; doc < 60; ++doc) {
      std::vector<uint32_t> hashes;
      for (uint32_t h = doc % 7; h < 400; h += 1 + doc % 5)
        hashes.push_back(h * 0x01000193u);
      std::sort(hashes.begin(), hashes.end());
      EXPECT_TRUE(index->insert_postings(doc * 300, hashes));
    }
    return index;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    // One distinct path for each id up to 17999, which covers the highest id used, 59 * 300 =
    // 17700. They must differ, as the writer refuses a repeated path.
    for (uint32_t i = 0; i < 60 * 300; ++i)
      paths.push_back(std::to_string(i));
    return paths;
  }
  common::Result<DiskIndex> write(const std::string& cache,
                                  std::unique_ptr<postings::PostingsStream> stream,
                                  const std::vector<std::string>& paths) {
    return write_disk_index(platform::join_path(root_, cache), test_commit(), 3, paths,
                            std::move(stream), "rovaru-sparse-freq", std::nullopt, {}, nullptr);
  }
};

// Records encoded by the merge's producers give the files that writing entry by entry gives.
TEST_F(EncodedWriterTest, SameFilesAsEntryByEntry) {
  const auto all_paths = paths();
  // The small limit spills almost everything, the large one is far above what 60 documents need,
  // so both kinds of merge input are compared.
  for (const uint64_t limit : {uint64_t{64}, uint64_t{1} << 30}) {
    for (const unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", threads " << threads);
      // Becomes part of the cache names, so that no combination finds and reuses the index of
      // another.
      const std::string tag = std::to_string(limit) + "_" + std::to_string(threads);
      reset_dir();
      auto encoded = postings::into_merged_postings(build(limit), threads);
      ASSERT_TRUE(encoded);
      auto by_records = write("records" + tag, std::move(*encoded), all_paths);
      ASSERT_TRUE(by_records) << by_records.error().chain();

      // The first write took the spill directory away with its stream, and the second build needs
      // one again.
      ASSERT_TRUE(platform::create_directory(dir_));
      auto plain = postings::into_merged_postings(build(limit), threads);
      ASSERT_TRUE(plain);
      auto by_entries =
          write("entries" + tag, std::make_unique<EntriesOnly>(std::move(*plain)), all_paths);
      ASSERT_TRUE(by_entries) << by_entries.error().chain();

      const Bytes postings = read_bytes(by_records->postings_path());
      // Two empty files would also be equal, so this makes sure there is something to compare.
      EXPECT_GT(postings.size(), 1000u);
      EXPECT_EQ(postings, read_bytes(by_entries->postings_path()));
      EXPECT_EQ(read_bytes(by_records->index_path()), read_bytes(by_entries->index_path()));
      EXPECT_FALSE(platform::exists(dir_));
    }
  }
}

// A damaged segment ends the write with its error, whichever producer met it, and the spill
// directory still goes.
TEST_F(EncodedWriterTest, DamagedSegmentEndsTheWriteWithItsError) {
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    reset_dir();
    auto index = build(64);
    // Taken before the index is moved into the merge, because the paths are needed to damage a
    // file.
    const auto segments = index->segments();
    ASSERT_GT(segments.size(), 2u);
    auto words = postings::test_support::read_words(segments[segments.size() / 2]);
    // Half of a middle segment is dropped, so reading it runs into the end of the file too early.
    words.resize(words.size() / 2);
    postings::test_support::write_words(segments[segments.size() / 2], words);
    auto merged = postings::into_merged_postings(std::move(index), threads);
    // The merge is still set up without an error; the damage is met only when the records are
    // read, that is during the write.
    ASSERT_TRUE(merged);
    auto written = write("cache" + std::to_string(threads), std::move(*merged), paths());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "failed to fill whole buffer");
    EXPECT_FALSE(platform::exists(dir_));
  }
}

// The writer asks for records before taking any item; a stream already read from declines.
TEST_F(EncodedWriterTest, EncodingIsChosenBeforeTheFirstItem) {
  auto merged = postings::into_merged_postings(build(1 << 30), 2);
  ASSERT_TRUE(merged);
  // Taking one item settles that this stream gives entries.
  ASSERT_TRUE((*merged)->next());
  EXPECT_FALSE((*merged)->encode_with(&append_posting_record));
  // The refusal must not disturb the stream: it goes on giving entries as before.
  EXPECT_TRUE((*merged)->next());
}

}  // namespace
}  // namespace dovra::index
