/*
 * Pins the archive's byte layout and then checks it from the reader's side. The writer tests
 * compare whole buffers or chosen words with bytes worked out by hand, so a change in hash,
 * padding or slot order shows up as a mismatch. The last test writes sets of many sizes and
 * searches them with `find`, which repeats the probe on the raw bytes but shares string_hash and
 * the header's string helpers with the writer.
 */
#include "dovra/archive/archive.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/little_endian.h"

namespace dovra::archive {
namespace {

using common::load_i32;
using common::load_u32;

// Copied into a vector because std::span has no operator== for EXPECT_EQ to use.
std::vector<uint8_t> bytes_of(const AlignedBuffer& buffer) {
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

std::vector<uint8_t> slice(const AlignedBuffer& buffer, size_t from, size_t count) {
  auto all = buffer.bytes().subspan(from, count);
  return {all.begin(), all.end()};
}

TEST(StringHash, MatchesKnownValues) {
  struct Row {
    std::string text;
    uint64_t hash;
  };
  // Stored slots and tags depend on these values, so a reader that hashed differently would miss
  // strings. The empty text is mix(0, 0xFF), the multiplier times 255 modulo 2^64.
  const Row rows[] = {
      {"", 0x2b44f56ffae88a6bULL},
      {"abc", 0x32061e1b06958893ULL},
      {"a.rs", 0x6b2ceaa3150e0029ULL},
  };
  for (const auto& row : rows)
    EXPECT_EQ(string_hash(row.text), row.hash) << row.text;
  EXPECT_EQ(string_hash("a.rs") >> 57, 0x35u);
}

TEST(StringHash, ReadsEveryTailWidth) {
  // Lengths 0..17 cover every combination of the 4-, 2- and 1-byte tails after full chunks; each
  // byte must change the hash.
  const std::string base = "0123456789abcdefg";
  for (size_t n = 1; n <= base.size(); ++n) {
    std::string changed = base.substr(0, n);
    for (size_t i = 0; i < n; ++i) {
      std::string text = changed;
      // Flips one bit. Each byte falls in just one word and every mix step is one-to-one, so the
      // change cannot cancel out and no chance collision can fail this test.
      text[i] = static_cast<char>(text[i] ^ 0x40);
      EXPECT_NE(string_hash(text), string_hash(changed)) << "length " << n << " byte " << i;
    }
  }
}

TEST(AlignedBuffer, PadsWithZerosAndWritesLittleEndian) {
  AlignedBuffer out;
  out.put_u8(0xAA);
  out.align();
  out.put_u32(0x04030201);
  out.put_i32(-2);
  out.put_u64(0x0807060504030201ULL);
  out.put_u16(0x0201);
  // 22 bytes so far, so aligning to 8 adds two zeros and ends at 24.
  out.align(8);
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0xAA, 0, 0, 0, 1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF,
                                                 1,    2, 3, 4, 5, 6, 7, 8, 1,    2,    0,    0}));
}

TEST(ArchivedString, InlineAndOutOfLineForms) {
  struct Row {
    size_t length;
    std::vector<uint8_t> field;  // expected 8 bytes; offsets below are -length
  };
  // Length 0 starts with 0xFF, which lies outside 0x80..0xBF and so still reads as inline; length
  // 8 has no filler, and inline_string_length falls back to 8.
  const Row inline_rows[] = {
      {0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {3, {'x', 'x', 'x', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {8, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}},
  };
  for (const auto& row : inline_rows) {
    AlignedBuffer out;
    const std::string text(row.length, 'x');
    auto at = append_string_bytes(out, text);
    ASSERT_TRUE(at);
    EXPECT_EQ(out.position(), 0u) << "an inline string has no separate bytes";
    ASSERT_TRUE(put_archived_string(out, text, *at));
    EXPECT_EQ(bytes_of(out), row.field);
    EXPECT_FALSE(is_out_of_line_string(out.bytes()[0]));
    EXPECT_EQ(inline_string_length(out.bytes().first<8>()), row.length);
  }

  struct LongRow {
    size_t length;
    std::vector<uint8_t> word;
  };
  // 63 is the largest length that fits the low six bits; 64 leaves them zero and carries 1 into
  // the second byte.
  const LongRow long_rows[] = {
      {9, {0x89, 0, 0, 0}},
      {63, {0xBF, 0, 0, 0}},
      {64, {0x80, 0x01, 0, 0}},
      {100, {0xA4, 0x01, 0, 0}},
  };
  for (const auto& row : long_rows) {
    AlignedBuffer out;
    const std::string text(row.length, 'y');
    auto at = append_string_bytes(out, text);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, 0u);
    out.align();
    const size_t field = out.position();
    ASSERT_TRUE(put_archived_string(out, text, *at));
    EXPECT_EQ(slice(out, field, 4), row.word) << row.length;
    // The bytes start at 0 and the offset counts from the field, not from field + 4 where it is
    // stored: length 9 puts the field at 12 and gives -12.
    EXPECT_EQ(load_i32(out.bytes(), field + 4), -static_cast<int32_t>(field));
    EXPECT_TRUE(is_out_of_line_string(out.bytes()[field]));
    EXPECT_EQ(out_of_line_string_length(load_u32(out.bytes(), field)), row.length);
  }
}

TEST(ArchivedString, RefusesTwoToTheThirtyBytes) {
  AlignedBuffer out;
  // Only the length is looked at before the refusal, so the view need not own that many bytes.
  const char byte = 'z';
  const std::string_view huge(&byte, kMaxStringBytes + 1);
  EXPECT_FALSE(append_string_bytes(out, huge));
  EXPECT_FALSE(put_archived_string(out, huge, 0));
  EXPECT_EQ(out.position(), 0u);
}

TEST(RelativeArray, PointsAtItsElementsEvenWhenEmpty) {
  AlignedBuffer out;
  out.put_u32(7);
  out.put_u32(9);
  ASSERT_TRUE(put_relative_array(out, 0, 2));
  const size_t empty_at = out.position();
  ASSERT_TRUE(put_relative_array(out, empty_at, 0));
  EXPECT_EQ(load_i32(out.bytes(), 8), -8);
  EXPECT_EQ(load_u32(out.bytes(), 12), 2u);
  EXPECT_EQ(load_i32(out.bytes(), 16), 0);
  EXPECT_EQ(load_u32(out.bytes(), 20), 0u);
}

TEST(RelativeOffset, RefusesDistancesBeyondI32) {
  // size_t{1} widens the sum, which would overflow in int. The result is 2^31, the farthest step
  // back an i32 holds.
  EXPECT_EQ(relative_offset(0, 0x7FFFFFFF + size_t{1}).value(), INT32_MIN);
  EXPECT_FALSE(relative_offset(0, 0x80000001));
  EXPECT_EQ(relative_offset(0x7FFFFFFF, 0).value(), INT32_MAX);
  EXPECT_FALSE(relative_offset(0x80000000, 0));
}

TEST(HashedStringSet, Capacity) {
  // From 1 to 13 strings len + 1 decides; at 14 the 8/7 rule first asks for more, 16 instead of
  // 15.
  const std::pair<uint32_t, uint32_t> rows[] = {{0, 0}, {1, 2},   {2, 3},   {7, 8},
                                                {8, 9}, {14, 16}, {15, 17}, {70, 80}};
  for (auto [len, cap] : rows)
    EXPECT_EQ(hashed_set_capacity(len), cap) << len;
}

TEST(HashedStringSet, ThreePathsExample) {
  // The probes start at slots 3, 3 and 0: f3 takes 3, f5 finds it full and wraps through control
  // byte 4 to slot 0, which pushes f0 to slot 1. Slot 2 stays empty.
  const std::vector<std::string> paths = {"f3.rs", "f5.rs", "f0.rs"};
  EXPECT_EQ(string_hash("f3.rs") % 4, 3u);
  EXPECT_EQ(string_hash("f3.rs") >> 57, 0x50u);
  EXPECT_EQ(string_hash("f5.rs") % 4, 3u);
  EXPECT_EQ(string_hash("f5.rs") >> 57, 0x78u);
  EXPECT_EQ(string_hash("f0.rs") % 4, 0u);
  EXPECT_EQ(string_hash("f0.rs") >> 57, 0x28u);

  AlignedBuffer out;
  out.put_u8(1);  // the set's data starts with the padding to 4
  auto set = append_hashed_string_set(out, paths);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->len, 3u);
  EXPECT_EQ(set->cap, 4u);
  EXPECT_EQ(set->control_position, 4u + 16u);

  std::vector<uint8_t> expected = {1, 0, 0, 0};
  // Slots 3, 2, 1, 0 in that order; the 0 for empty slot 2 looks the same as insertion index 0, so
  // only the control bytes tell them apart.
  for (uint8_t bucket : {0, 0, 2, 1})
    expected.insert(expected.end(), {bucket, 0, 0, 0});
  const std::vector<uint8_t> control = {0x78, 0x28, 0xFF, 0x50, 0x78, 0x28, 0xFF, 0x50};
  expected.insert(expected.end(), control.begin(), control.end());
  expected.insert(expected.end(), 23, 0xFF);
  expected.push_back(0);  // 51 -> 52
  EXPECT_EQ(set->entries_position, 52u);
  for (const auto& p : paths) {
    expected.insert(expected.end(), p.begin(), p.end());
    expected.insert(expected.end(), 3, 0xFF);
  }
  EXPECT_EQ(bytes_of(out), expected);

  ASSERT_TRUE(put_hashed_string_set(out, *set));
  const size_t field = expected.size();
  EXPECT_EQ(load_i32(out.bytes(), field), 20 - static_cast<int32_t>(field));
  EXPECT_EQ(load_u32(out.bytes(), field + 4), 3u);
  EXPECT_EQ(load_u32(out.bytes(), field + 8), 4u);
  EXPECT_EQ(load_i32(out.bytes(), field + 12), 52 - static_cast<int32_t>(field + 12));
}

TEST(HashedStringSet, OneStringRepeatsItsControlByte) {
  AlignedBuffer out;
  auto set = append_hashed_string_set(out, std::vector<std::string>{"a.rs"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->cap, 2u);
  EXPECT_EQ(set->control_position, 8u);
  // The name goes to slot 1 of 2. Two buckets and 31 control bytes end at 39, so one zero brings
  // the entries to 40.
  std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x35, 0xFF, 0x35};
  expected.insert(expected.end(), 27, 0xFF);
  expected.push_back(0);
  expected.insert(expected.end(), {'a', '.', 'r', 's', 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(bytes_of(out), expected);
  EXPECT_EQ(set->entries_position, 40u);
}

TEST(HashedStringSet, LongStringsGoBeforeTheEntries) {
  const std::vector<std::string> paths = {"src/main_module.rs", "a", "lib/another_long.rs"};
  AlignedBuffer out;
  auto set = append_hashed_string_set(out, paths);
  ASSERT_TRUE(set);
  // buckets 4*4, control 31, then the two long strings back to back, padding, entries.
  const size_t bytes_at = 16 + 31;
  EXPECT_EQ(slice(out, bytes_at, 18), std::vector<uint8_t>(paths[0].begin(), paths[0].end()));
  EXPECT_EQ(slice(out, bytes_at + 18, 19), std::vector<uint8_t>(paths[2].begin(), paths[2].end()));
  // 47 + 18 + 19 is 84, already a multiple of 4, so no padding appears. The entries sit at 84, 92
  // and 100, with the inline "a" at 92.
  EXPECT_EQ(set->entries_position, 84u);
  EXPECT_EQ(load_u32(out.bytes(), 84), 0x80u | 18u);
  EXPECT_EQ(load_i32(out.bytes(), 88), static_cast<int32_t>(bytes_at) - 84);
  EXPECT_EQ(load_u32(out.bytes(), 100), 0x80u | 19u);
  EXPECT_EQ(load_i32(out.bytes(), 104), static_cast<int32_t>(bytes_at + 18) - 100);
}

TEST(HashedStringSet, FifteenStringsUseTwoGroupsOfControlBytes) {
  std::vector<std::string> strings;
  for (int i = 0; i < 15; ++i)
    strings.push_back("s" + std::to_string(i));
  AlignedBuffer out;
  auto set = append_hashed_string_set(out, strings);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->cap, 17u);
  EXPECT_EQ(set->control_position, 17u * 4);           // the buckets come first
  EXPECT_EQ(set->entries_position, 17u * 4 + 47 + 1);  // 47 control bytes, then padding to 4
  size_t filled = 0;
  for (size_t i = 0; i < 47; ++i)
    filled += out.bytes()[set->control_position + i] != 0xFF;
  // 15 slots, each repeated once: every slot of 17 lies below G - cap = 30.
  EXPECT_EQ(filled, 30u);
}

TEST(HashedStringSet, EmptySetWritesOnlyPadding) {
  AlignedBuffer out;
  out.put_u16(0xABCD);
  auto set = append_hashed_string_set(out, {});
  ASSERT_TRUE(set);
  EXPECT_EQ(out.position(), 4u);
  EXPECT_EQ(set->entries_position, 4u);
  ASSERT_TRUE(put_hashed_string_set(out, *set));
  EXPECT_EQ(load_i32(out.bytes(), 4), 1);
  EXPECT_EQ(load_u32(out.bytes(), 8), 0u);
  EXPECT_EQ(load_u32(out.bytes(), 12), 0u);
  // The entry offset is stored at 16 and still points back to 4, where entries would start.
  EXPECT_EQ(load_i32(out.bytes(), 16), 4 - 16);
}

// A reader's lookup: probes exactly as the writer places, and must find every string.
std::optional<uint32_t> find(std::span<const uint8_t> bytes, size_t field, std::string_view s) {
  // The offset is negative; the cast wraps it and the unsigned sum wraps back to the right
  // position. The set must not be empty, since cap is used as a modulus below.
  const size_t control = field + static_cast<size_t>(load_i32(bytes, field));
  const uint32_t cap = load_u32(bytes, field + 8);
  const size_t entries = field + 12 + static_cast<size_t>(load_i32(bytes, field + 12));
  const size_t probe_limit = (cap + 15) / 16 * 16;
  const size_t mask = std::bit_ceil(probe_limit + 15) - 1;
  const uint64_t h = string_hash(s);
  size_t pos = h % cap;
  size_t stride = 0;
  // The round limit keeps a broken table from hanging the test.
  for (int round = 0; round < 1000; ++round) {
    if (pos < probe_limit) {
      for (size_t i = 0; i < 16; ++i) {
        const uint8_t c = bytes[control + pos + i];
        const size_t slot = (pos + i) % cap;
        // A tag is only 7 bits, so a match is a candidate and the stored text decides; on a
        // mismatch the scan goes on.
        if (c == (h >> 57)) {
          const uint32_t k = load_u32(bytes, control - 4 * (slot + 1));
          const size_t entry = entries + 8 * k;
          std::string_view stored;
          if (is_out_of_line_string(bytes[entry])) {
            const size_t at = entry + static_cast<size_t>(load_i32(bytes, entry + 4));
            stored = {reinterpret_cast<const char*>(bytes.data() + at),
                      out_of_line_string_length(load_u32(bytes, entry))};
          } else {
            stored = {reinterpret_cast<const char*>(bytes.data() + entry),
                      inline_string_length(bytes.subspan(entry).first<8>())};
          }
          if (stored == s)
            return k;
        }
        // The writer takes the first empty slot on this same path, so an empty one proves the
        // string is not in the set.
        if (c == 0xFF)
          return std::nullopt;
      }
    }
    stride += 16;
    pos = (pos + stride) & mask;
  }
  return std::nullopt;
}

TEST(HashedStringSet, EveryStringIsFoundAtItsInsertionIndex) {
  // With 16 strings or fewer the writer's first group always has a free slot; from 17 (cap 19) it
  // can be full, which brings the stride into play.
  for (uint32_t n : {1u, 2u, 7u, 8u, 15u, 16u, 17u, 31u, 100u, 1000u}) {
    std::vector<std::string> strings;
    for (uint32_t i = 0; i < n; ++i) {
      // Every third name is longer than 8 bytes, so both string forms are stored and read back.
      strings.push_back(i % 3 == 0 ? "dir/sub/file_" + std::to_string(i) + ".cc"
                                   : "f" + std::to_string(i));
    }
    AlignedBuffer out;
    auto set = append_hashed_string_set(out, strings);
    ASSERT_TRUE(set);
    out.align();
    const size_t field = out.position();
    ASSERT_TRUE(put_hashed_string_set(out, *set));
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(find(out.bytes(), field, strings[i]), i) << "n=" << n << " " << strings[i];
    }
    EXPECT_EQ(find(out.bytes(), field, "absent"), std::nullopt);
  }
}

}  // namespace
}  // namespace dovra::archive
