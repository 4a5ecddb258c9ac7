/*
 * Checks the exact bytes, size limit and error results of building, serialising and writing an
 * index. Hand-made definitions from def and file go in through add_extracted, while one test
 * parses source text to compare add_file with the split form. Expected files are spelled out with
 * Bytes, without calling the archive code, and their offsets are written as target minus base
 * position. A change of layout therefore means working those numbers out again.
 */
#include "dovra/definitions/definition_index.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace dovra::definitions {
namespace {

// The definition ends on the line it starts on, so a test chooses only the end column, which is 0
// unless given.
Definition def(std::string name, uint32_t line, uint32_t column, DefinitionKind kind,
               uint32_t end_column = 0) {
  return Definition{std::move(name), line, column, line, end_column, kind};
}

FileDefinitions file(uint32_t length, std::vector<Definition> definitions) {
  return FileDefinitions{length, std::move(definitions)};
}

// Little-endian bytes spelled out, for expected files.
class Bytes {
 public:
  // Shifting gives the low byte first whatever the host's byte order: 0x89 comes out as 89 00 00
  // 00.
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // The cast wraps modulo 2^32, so -4 is stored as FC FF FF FF.
  Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& fill(size_t n, uint8_t value) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
  }
  // A StoredDefinition.
  Bytes& entry(uint32_t doc, uint32_t sl, uint32_t sc, uint32_t el, uint32_t ec, uint8_t kind) {
    // kind is written as given, so callers pass the stored code, already one above the enum
    // number.
    u32(doc).u32(sl).u32(sc).u32(el).u32(ec);
    bytes_.push_back(kind);
    return fill(3, 0);
  }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The error text is evaluated only when the expectation fails, so error() is not called on a good
// result. After a failure the empty vector lets the calling test carry on without reading a
// missing value.
std::vector<uint8_t> serialize(DefinitionIndexBuilder builder) {
  auto bytes = serialize_definition_index(std::move(builder));
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::vector<uint8_t>{};
}

using DefinitionIndexTest = platform::ScratchDirTest;

TEST_F(DefinitionIndexTest, EmptyBuilderWritesTheTwentyByteRoot) {
  const std::string path = platform::join_path(dir_, "definitions.bin");
  ASSERT_TRUE(write_definition_index(DefinitionIndexBuilder{}, path));
  auto content = platform::read_small_file(path, 1024);
  ASSERT_TRUE(content);
  // Both arrays are empty but still point at offset 0. Their offset fields sit at 4 and 12, hence
  // -4 and -12.
  const auto expected = Bytes().u32(1).i32(-4).u32(0).i32(-12).u32(0).get();
  EXPECT_EQ(std::vector<uint8_t>(content->begin(), content->end()), expected);
}

TEST_F(DefinitionIndexTest, LayoutOfSmallIndex) {
  DefinitionIndexBuilder builder;
  // Arrival order differs from the written order on purpose.
  builder.add_extracted(2, file(10, {def("ab", 3, 1, DefinitionKind::kFunction, 3),
                                     def("a", 1, 0, DefinitionKind::kVariable, 1)}));
  builder.add_extracted(0, file(5, {def("a", 0, 4, DefinitionKind::kAnnotation, 5)}));
  builder.add_extracted(7, file(0, {}));  // no definitions, still a document
  EXPECT_EQ(builder.document_count(), 3u);
  EXPECT_EQ(builder.name_count(), 2u);

  Bytes expected;
  expected.u32(0).u32(5).u32(2).u32(10).u32(7).u32(0);        // lengths, 0..24
  // Document 0 was added after document 2 and still leads. Both names are short enough to be
  // stored inline, so no name bytes stand between the lengths and these entries.
  expected.entry(0, 0, 4, 0, 5, 1).entry(2, 1, 0, 1, 1, 21);  // "a": 24..72
  expected.entry(2, 3, 1, 3, 3, 9);                           // "ab": 72..96
  // An inline name is filled up to 8 bytes with 0xFF. The offset field follows at 96 + 8 = 104 and
  // the entries start at 24, which stores -80.
  expected.text("a").fill(7, 0xFF).i32(24 - 104).u32(2);      // names at 96
  expected.text("ab").fill(6, 0xFF).i32(72 - 120).u32(1);
  // Two 16-byte names end at 96 + 32 = 128. The root's offset fields are at 132 and 140, after the
  // version.
  expected.u32(1).i32(0 - 132).u32(3).i32(96 - 140).u32(2);  // root at 128
  ASSERT_EQ(expected.size(), 148u);
  EXPECT_EQ(serialize(std::move(builder)), expected.get());
}

// Eight bytes is the longest name kept inside its record; the ninth byte moves the text in front
// of the entries.
TEST_F(DefinitionIndexTest, NamesOfEightAndNineBytes) {
  DefinitionIndexBuilder builder;
  builder.add_extracted(1, file(3, {def("abcdefgh", 0, 0, DefinitionKind::kClass),
                                    def("abcdefghi", 0, 2, DefinitionKind::kStruct)}));
  Bytes expected;
  expected.u32(1).u32(3);                                    // 0..8
  expected.entry(1, 0, 0, 0, 0, 2);                          // "abcdefgh" entries 8..32
  expected.text("abcdefghi").fill(3, 0);                     // bytes 32..41, padding to 44
  expected.entry(1, 0, 2, 0, 0, 17);                         // entries 44..68
  // A name of exactly eight bytes fills the field, leaving no room for 0xFF filler.
  expected.text("abcdefgh").i32(8 - 76).u32(1);              // names at 68
  // The string offset is counted from the start of the record at 84, although it is stored at 88.
  // The array offset is counted from its own field at 92.
  expected.u32(0x89).i32(32 - 84).i32(44 - 92).u32(1);       // out of line at 84
  expected.u32(1).i32(0 - 104).u32(1).i32(68 - 112).u32(2);  // root at 100
  EXPECT_EQ(serialize(std::move(builder)), expected.get());
}

TEST_F(DefinitionIndexTest, SameDocumentTwiceKeepsLastLengthAndAllDefinitions) {
  DefinitionIndexBuilder builder;
  builder.add_extracted(4, file(100, {def("x", 0, 0, DefinitionKind::kField)}));
  builder.add_extracted(4, file(50, {def("x", 9, 0, DefinitionKind::kField)}));
  Bytes expected;
  // One length pair remains, holding 50 from the second call, while the entries of both calls
  // stay.
  expected.u32(4).u32(50);
  expected.entry(4, 0, 0, 0, 0, 8).entry(4, 9, 0, 9, 0, 8);
  expected.text("x").fill(7, 0xFF).i32(8 - 64).u32(2);
  expected.u32(1).i32(0 - 76).u32(1).i32(56 - 84).u32(1);
  EXPECT_EQ(serialize(std::move(builder)), expected.get());
}

TEST_F(DefinitionIndexTest, TiesKeepTheirExtractionOrder) {
  // Many entries equal in (document, line, column): a stable sort keeps them as they came, so the
  // bytes never depend on how an unstable sort happened to shuffle them.
  std::vector<Definition> definitions;
  // Start lines alternate between 0 and 1, which gives two groups of 100 ties. The end column
  // falls from 1000 to 801 and so records the arrival order; a sort that also compared end columns
  // would reverse each group.
  for (uint32_t i = 0; i < 200; ++i) {
    definitions.push_back(def("t", i % 2, 0, DefinitionKind::kType, 1000 - i));
  }
  DefinitionIndexBuilder builder;
  builder.add_extracted(0, file(1, definitions));
  const std::vector<uint8_t> bytes = serialize(std::move(builder));
  ASSERT_EQ(bytes.size(), 8 + 24 * 200 + 16 + 20u);
  for (uint32_t k = 0; k < 200; ++k) {
    // Skips the single 8-byte length pair. "t" is inline, so the entries follow at once.
    const size_t at = 8 + 24 * size_t{k};
    const uint32_t line = bytes[at + 4];
    // The end column is 16 bytes into the entry, and two bytes are enough for values up to 1000.
    const uint32_t end = bytes[at + 16] | bytes[at + 17] << 8;
    // Line 0 holds the even arrivals, line 1 the odd ones, each in arrival order.
    EXPECT_EQ(line, k < 100 ? 0u : 1u) << k;
    EXPECT_EQ(end, k < 100 ? 1000 - 2 * k : 999 - 2 * (k - 100)) << k;
  }
}

TEST_F(DefinitionIndexTest, AddFileMatchesTheSplitForm) {
  const std::string_view rust = "fn main() {}\nstruct S { a: u8 }\nfn main() {}\n";
  LanguageQueryCache cache;
  DefinitionIndexBuilder whole, split;
  whole.add_file(3, "src/a.rs", rust, cache);
  // README adds a document but no names, even though its text looks like a function.
  whole.add_file(5, "README", "fn not_rust() {}", cache);
  // The split form adds the documents in the opposite order, which must not show in the bytes.
  split.add_extracted(5, extract_file_definitions("README", "fn not_rust() {}", cache));
  split.add_extracted(3, extract_file_definitions("src/a.rs", rust, cache));
  EXPECT_EQ(whole.document_count(), 2u);
  EXPECT_EQ(whole.name_count(), 3u);  // main, S, a
  EXPECT_EQ(serialize(std::move(whole)), serialize(std::move(split)));
}

TEST_F(DefinitionIndexTest, SizeLimitIsExact) {
  // One document and one name with one entry: 8 + name bytes + 24 + 16 + 20.
  const std::string path = platform::join_path(dir_, "definitions.bin");
  auto builder_with_name_of = [](size_t length) {
    FileDefinitions one{0, {}};
    one.definitions.push_back(def(std::string(length, 'n'), 0, 0, DefinitionKind::kType));
    DefinitionIndexBuilder builder;
    builder.add_extracted(0, std::move(one));
    return builder;
  };
  // The fixed parts take 8 + 24 + 16 + 20 = 68 bytes. The remaining 268435388 is a multiple of 4,
  // so this name needs no padding.
  const size_t exact = kMaxDefinitionIndexBytes - 68;
  // Files grow in steps of 4: names of exact + 1 to exact + 4 bytes all give 268435460 bytes, the
  // first size over the limit.
  auto status = write_definition_index(builder_with_name_of(exact + 4), path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "definition index exceeds 268435456 byte limit");
  // The size check fails before the file would be created.
  EXPECT_FALSE(platform::exists(path));

  status = write_definition_index(builder_with_name_of(exact), path);
  ASSERT_TRUE(status) << status.error().chain();
  auto size = platform::file_size(path);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 268435456u);
}

TEST_F(DefinitionIndexTest, WriteFailureCarriesTheSystemError) {
  // The test does not create the directory "missing", so creating a file in it fails.
  const std::string path = platform::join_path(dir_, "missing/definitions.bin");
  auto status = write_definition_index(DefinitionIndexBuilder{}, path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to write definition index");
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.error().cause()->os_error(), ENOENT);
}

TEST_F(DefinitionIndexTest, OverlongContentIsIgnoredWhole) {
  DefinitionIndexBuilder builder;
  // A definition is supplied although the length is absent: it must be dropped as well, or a name
  // would refer to a document with no length.
  builder.add_extracted(1, FileDefinitions{std::nullopt, {def("x", 0, 0, DefinitionKind::kType)}});
  EXPECT_EQ(builder.document_count(), 0u);
  EXPECT_EQ(builder.name_count(), 0u);
}

}  // namespace
}  // namespace dovra::definitions
