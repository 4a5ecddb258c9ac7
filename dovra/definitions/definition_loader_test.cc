/*
 * Exercises opening, checking and caching of definition indexes, on images made by the real
 * serializer. Most tests write an image to the scratch directory and open it by path, either as
 * serialized or with a few bytes overwritten at known positions; the mutation test hands its bytes
 * straight to DefinitionIndexView::check. dump flattens a view into one string, which is both the
 * text to compare and a walk over everything the view can return. Opened indexes are cached for
 * the whole process by path, so which paths a test opens, and in what order, is part of what it
 * checks.
 */
#include "dovra/definitions/definition_loader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/definitions/definition_index.h"
#include "platform/fs.h"
#include "platform/scratch_dir_test_fixture.h"

namespace dovra::definitions {
namespace {

Definition def(std::string name, uint32_t line, uint32_t column, DefinitionKind kind) {
  return Definition{std::move(name), line, column, line + 1, column + 2, kind};
}

// A file with inline and out-of-line names, several documents and entries.
std::vector<uint8_t> sample_index() {
  DefinitionIndexBuilder builder;
  // Documents are added as 3, 1, 2 while the expected dump lists them as 1, 2, 3, so the samples
  // also cover the ordering done on the way to the file.
  builder.add_extracted(3, {40,
                            {def("main", 0, 3, DefinitionKind::kFunction),
                             def("a_rather_long_name", 2, 0, DefinitionKind::kStruct),
                             def("main", 5, 1, DefinitionKind::kMacro)}});
  builder.add_extracted(1, {12,
                            {def("exactly8", 1, 1, DefinitionKind::kField),
                             def("é_name", 0, 0, DefinitionKind::kVariable)}});
  // A document without definitions still gets its length record, seen as "d2=0" in the dump.
  builder.add_extracted(2, {0, {}});
  auto bytes = serialize_definition_index(std::move(builder));
  EXPECT_TRUE(bytes);
  return *bytes;
}

std::vector<uint8_t> empty_index() {
  auto bytes = serialize_definition_index(DefinitionIndexBuilder{});
  EXPECT_TRUE(bytes);
  return *bytes;
}

// Writes the low byte first whatever the host's byte order: 0x88 becomes 88 00 00 00. The caller
// must leave four bytes from `at` onwards, as nothing is checked here.
void store_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Every value a reader can reach, which must stay inside the bytes.
std::string dump(const DefinitionIndexView& view) {
  // The format is the version, then " dID=LENGTH" for each document, then " [name]" followed by
  // its entries as " document:line,column-line,column#kind code".
  std::string out = "v" + std::to_string(view.version());
  for (uint32_t i = 0; i < view.document_count(); ++i) {
    const DocumentLength d = view.document_length_at(i);
    out += " d" + std::to_string(d.document_id) + "=" + std::to_string(d.length);
  }
  for (uint32_t n = 0; n < view.name_count(); ++n) {
    out += " [" + std::string(view.name_at(n)) + "]";
    for (uint32_t k = 0; k < view.definition_count(n); ++k) {
      const StoredDefinition s = view.definition_at(n, k);
      out += " " + std::to_string(s.document_id) + ":" + std::to_string(s.start_line) + "," +
             std::to_string(s.start_column) + "-" + std::to_string(s.end_line) + "," +
             std::to_string(s.end_column) + "#" + std::to_string(s.kind_code);
    }
  }
  return out;
}

class DefinitionLoaderTest : public platform::ScratchDirTest {
 protected:
  std::string write(std::string_view name, const std::vector<uint8_t>& bytes) {
    const std::string path = platform::join_path(dir_, name);
    auto file = platform::File::create(path);
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->write_all(std::as_bytes(std::span(bytes))));
    // Closed before the path is returned, so the loader opens a finished file.
    EXPECT_TRUE(file->close());
    return path;
  }
};

TEST_F(DefinitionLoaderTest, ReadsBackWhatWasWritten) {
  auto loaded = open_definition_index(write("definitions.bin", sample_index()));
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // Names come back in byte order, which puts "é_name" last because its first byte is 0xC3. Both
  // entries of "main" sit under one name, in the order they were added.
  EXPECT_EQ(dump((*loaded)->view()),
            "v1 d1=12 d2=0 d3=40"
            " [a_rather_long_name] 3:2,0-3,2#17"
            " [exactly8] 1:1,1-2,3#8"
            " [main] 3:0,3-1,5#9 3:5,1-6,3#11"
            " [é_name] 1:0,0-1,2#21");
}

TEST_F(DefinitionLoaderTest, EmptyBuilderFileLoads) {
  const std::string path = platform::join_path(dir_, "definitions.bin");
  ASSERT_TRUE(write_definition_index(DefinitionIndexBuilder{}, path));
  auto loaded = open_definition_index(path);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(dump((*loaded)->view()), "v1");
}

TEST_F(DefinitionLoaderTest, MalformedFiles) {
  // With no documents and no names the image is just the 20-byte root, so the rows built from it
  // by dropping or prepending bytes test the size and alignment of the root alone.
  const std::vector<uint8_t> valid = empty_index();
  // Each row starts from a fresh sample, so it holds exactly one kind of damage.
  auto with = [&](auto change) {
    std::vector<uint8_t> bytes = sample_index();
    change(bytes);
    return bytes;
  };
  // The rows below patch fixed positions. If the layout changes, this stops the test before they
  // damage something other than what their names say.
  ASSERT_EQ(sample_index().size(), 248u);
  // Positions in sample_index(): lengths 0..24; "a_rather_long_name" bytes at 24, entries at 44;
  // "exactly8" entries at 68; "main" at 92; "é_name" at 140; names at 164; root at 228.
  const struct {
    std::string name;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"empty", {}},
      {"one byte", {1}},
      {"19 bytes", std::vector<uint8_t>(valid.begin(), valid.end() - 1)},
      {"21 bytes",
       [&] {
         auto b = valid;
         b.insert(b.begin(), 0);
         return b;
       }()},
      {"22 bytes",
       [&] {
         auto b = valid;
         b.insert(b.begin(), 2, 0);
         return b;
       }()},
      {"lengths before the file",
       with([](auto& b) { store_u32(b, 232, static_cast<uint32_t>(-236)); })},
      {"lengths unaligned", with([](auto& b) { store_u32(b, 232, static_cast<uint32_t>(-230)); })},
      {"lengths into the root", with([](auto& b) { store_u32(b, 236, 29); })},
      {"names before the lengths",
       with([](auto& b) { store_u32(b, 240, static_cast<uint32_t>(-236)); })},
      {"names too many", with([](auto& b) { store_u32(b, 244, 5); })},
      {"out-of-line name of 8 bytes", with([](auto& b) { store_u32(b, 164, 0x88); })},
      {"out-of-line name over the names",
       with([](auto& b) { store_u32(b, 164, 0x80 | 63 | (3 << 8)); })},
      {"name bytes not UTF-8", with([](auto& b) { b[24] = 0xC0; })},
      {"inline name not UTF-8", with([](auto& b) { b[180] = 0xE9; })},
      {"entries overlap the name",
       with([](auto& b) { store_u32(b, 172, static_cast<uint32_t>(40 - 172)); })},
      {"entries unaligned",
       with([](auto& b) { store_u32(b, 172, static_cast<uint32_t>(46 - 172)); })},
      {"entries into the names", with([](auto& b) { store_u32(b, 224, 2); })},
      {"names out of order",
       with([](auto& b) { std::swap_ranges(b.begin() + 164, b.begin() + 180, b.begin() + 180); })},
  };
  // Offsets in the image count from the field that holds them: -236 stored at 232 points to -4,
  // before the file, and -230 points to 2, which is unaligned. Counts are tested by where the
  // array would end: 29 lengths of 8 bytes reach 232, past the root at 228. The row with swapped
  // names fails for the same reason and not for its sort order, since moving a 16-byte record
  // moves the targets of its offsets too.
  for (const auto& row : rows) {
    auto loaded = open_definition_index(write(row.name, row.bytes));
    ASSERT_FALSE(loaded) << row.name;
    EXPECT_EQ(loaded.error().message(), "failed to deserialize definition index") << row.name;
    // A cause is kept for system errors. This also covers the zero-byte file, which POSIX refuses
    // to map: it must still be reported as a structure error, not as a failed mmap.
    EXPECT_EQ(loaded.error().cause(), nullptr) << row.name;
  }
}

TEST_F(DefinitionLoaderTest, AcceptedOddities) {
  const struct {
    std::string name;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"kind code 0",
       [] {
         auto b = sample_index();
         // The entry at 44 holds five 32-bit numbers, so its kind code is the byte 20 further on.
         // Stored codes are the kind plus one, so 0 matches no kind, yet the file must load.
         b[44 + 20] = 0;
         return b;
       }()},
      {"kind code 200",
       [] {
         auto b = sample_index();
         b[44 + 20] = 200;
         return b;
       }()},
      // Bytes after the first 0xFF of an inline name are not part of it.
      {"junk after inline end",
       [] {
         auto b = sample_index();
         // The record of "main" starts at 164 + 2 * 16 = 196. Its name fills 196 to 199 and the
         // first 0xFF is at 200, so 201 lies beyond the end of the name.
         b[201] = 0xC0;
         return b;
       }()},
  };
  // Each row needs a file name of its own: these opens succeed and are cached, so a reused path
  // would return the first row's index without reading the later bytes.
  for (const auto& row : rows) {
    auto loaded = open_definition_index(write(row.name, row.bytes));
    EXPECT_TRUE(loaded) << row.name;
  }
}

TEST_F(DefinitionLoaderTest, VersionIsCheckedAfterTheStructure) {
  std::vector<uint8_t> bytes = empty_index();
  // The version is the first word of the root, and in the empty image the root starts at 0.
  store_u32(bytes, 0, 2);
  auto loaded = open_definition_index(write("v2", bytes));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "unsupported definition index version");
  EXPECT_EQ(loaded.error().cause(), nullptr);
  bytes.insert(bytes.end(), 4, 0);  // now also misplaced: the structure error wins
  loaded = open_definition_index(write("v2 shifted", bytes));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to deserialize definition index");
}

TEST_F(DefinitionLoaderTest, MissingFileAndFailuresAreNotCached) {
  const std::string path = platform::join_path(dir_, "definitions.bin");
  auto loaded = open_definition_index(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to open definition index");
  ASSERT_NE(loaded.error().cause(), nullptr);
  EXPECT_EQ(loaded.error().cause()->os_error(), ENOENT);
  // The same path that has just failed now has a file. Had the failure been remembered, the next
  // open would repeat it.
  write("definitions.bin", empty_index());
  EXPECT_TRUE(open_definition_index(path));
}

TEST_F(DefinitionLoaderTest, CacheHitNeedsNoFile) {
  const std::string path = write("definitions.bin", sample_index());
  auto first = open_definition_index(path);
  ASSERT_TRUE(first);
  // With the file gone, the second open can succeed only from the cache.
  platform::remove_file_quietly(path);
  auto again = open_definition_index(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  // Equal paths by their components.
  for (const std::string& alias : {dir_ + "/./definitions.bin", dir_ + "//definitions.bin",
                                   dir_ + "/definitions.bin/", dir_ + "\\definitions.bin"}) {
    // Dot components, doubled or trailing separators and a backslash in place of a slash all lead
    // to the same key.
    auto hit = open_definition_index(alias);
    ASSERT_TRUE(hit) << alias;
    EXPECT_EQ(hit->get(), first->get()) << alias;
  }
  // ".." is compared as a component of its own, so this path misses the cache and fails on disk.
  EXPECT_FALSE(open_definition_index(dir_ + "/../x/definitions.bin"));
}

TEST_F(DefinitionLoaderTest, LeastRecentlyUsedIsEvictedAfter32) {
  const std::vector<uint8_t> bytes = empty_index();
  std::vector<std::string> paths;
  for (int i = 0; i < 33; ++i)
    paths.push_back(write("d" + std::to_string(i), bytes));
  // Opening 32 different paths in a row fills the cache with exactly these, whatever earlier tests
  // left in it.
  auto first = open_definition_index(paths[0]);
  ASSERT_TRUE(first);
  for (int i = 1; i < 32; ++i)
    ASSERT_TRUE(open_definition_index(paths[i]));
  // 32 entries: the first is still there.
  auto still = open_definition_index(paths[0]);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), first->get());
  // paths[0] is now the most recent; touch the others again so that it becomes the oldest.
  for (int i = 1; i < 32; ++i)
    ASSERT_TRUE(open_definition_index(paths[i]));
  // The 33rd path exceeds the capacity and pushes out paths[0], now the least recently used.
  ASSERT_TRUE(open_definition_index(paths[32]));
  auto reloaded = open_definition_index(paths[0]);
  ASSERT_TRUE(reloaded);
  // `first` still owns the old index, so a newly loaded one cannot reuse its address and comparing
  // pointers is reliable.
  EXPECT_NE(reloaded->get(), first->get());
  // The evicted index stays valid for its holder.
  EXPECT_EQ((*first)->view().version(), 1u);
}

// Mutated valid files must either be rejected or read entirely inside their bytes. Each mutant
// lives in a heap block of exactly its size, so AddressSanitizer reports any read past it.
TEST(DefinitionIndexViewTest, MutatedFilesNeverReadOutOfBounds) {
  // The seeds go from a bare root to many shared names, so that edits hit different parts of the
  // layout.
  std::vector<std::vector<uint8_t>> seeds = {empty_index(), sample_index()};
  {
    DefinitionIndexBuilder builder;
    for (uint32_t doc = 0; doc < 20; ++doc) {
      FileDefinitions file{doc * 7, {}};
      for (uint32_t k = 0; k < 3; ++k) {
        // Lengths run from 1 to 14 bytes, on both sides of the 8-byte limit for inline names:
        // document 1 with k = 2 gives 8 bytes, document 2 with k = 0 gives 11. Lengths repeat
        // after 14 documents, so documents 0 and 14 share their names and those names get several
        // entries.
        file.definitions.push_back(def(std::string(1 + (doc * 5 + k) % 14, 'a' + k), k, doc,
                                       static_cast<DefinitionKind>(k)));
      }
      builder.add_extracted(doc, std::move(file));
    }
    seeds.push_back(*serialize_definition_index(std::move(builder)));
  }
  // The fixed seed makes a failing round repeatable with the same build.
  std::mt19937 random(20251217);
  // Returns a number below `bound`, or 0 when `bound` is 0, which avoids a modulo by zero.
  auto pick = [&](size_t bound) { return bound == 0 ? 0 : random() % bound; };
  size_t accepted = 0;
  constexpr int kRounds = 60000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> bytes = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(6)) {
        case 0:  // flip a bit
          if (!bytes.empty())
            bytes[pick(bytes.size())] ^= static_cast<uint8_t>(1 << pick(8));
          break;
        case 1:  // a random byte
          if (!bytes.empty())
            bytes[pick(bytes.size())] = static_cast<uint8_t>(random());
          break;
        case 2:  // nudge an aligned 32-bit word (offsets and counts)
          if (bytes.size() >= 4) {
            const size_t at = pick(bytes.size() / 4) * 4;
            uint32_t word = 0;
            std::memcpy(&word, &bytes[at], 4);
            // Changes the word by -32 to +32, wrapping around at zero. Small steps keep offsets
            // and counts plausible, so more mutants get past the coarse checks than with random
            // words.
            store_u32(bytes, at, word + static_cast<uint32_t>(static_cast<int>(pick(65)) - 32));
          }
          break;
        case 3:  // a wild 32-bit word
          if (bytes.size() >= 4)
            store_u32(bytes, pick(bytes.size() / 4) * 4, random());
          break;
        case 4:  // cut the front or the back
          if (!bytes.empty()) {
            // Up to 12 bytes go at a time, so two cuts can empty the 20-byte seed. The other edits
            // therefore test the size first.
            const size_t n = 1 + pick(std::min<size_t>(bytes.size(), 12));
            if (random() % 2)
              bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
            else
              bytes.resize(bytes.size() - n);
          }
          break;
        case 5:  // grow at the front, shifting everything
          // Adds 4, 8 or 12 copies of one byte. That keeps the 4-byte alignment, and the relative
          // offsets still lead to the same parts.
          bytes.insert(bytes.begin(), 4 * (1 + pick(3)), static_cast<uint8_t>(random()));
          break;
      }
    }
    auto exact = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
    // An empty vector may return a null pointer from data(), which memcpy must not be given even
    // for zero bytes.
    if (!bytes.empty())
      std::memcpy(exact.get(), bytes.data(), bytes.size());
    auto view = DefinitionIndexView::check(std::span<const uint8_t>(exact.get(), bytes.size()));
    if (view) {
      ++accepted;
      // check does not look at the version, so a mutant with any version word gets this far.
      // Building the string is the real test, as it reads every value of the accepted view.
      const std::string all = dump(*view);
      EXPECT_FALSE(all.empty());
    } else {
      EXPECT_EQ(view.error().message(), "failed to deserialize definition index");
    }
  }
  // Both outcomes must have been exercised.
  EXPECT_GT(accepted, 100u);
  EXPECT_LT(accepted, static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace dovra::definitions
