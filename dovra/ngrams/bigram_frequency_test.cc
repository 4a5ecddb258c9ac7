/*
 * Pins the bigram list by checksum, size and leading entries, then checks the rank table built
 * from it and the weights looked up through that table. Expected values are written out as
 * numbers, so a changed list or ranking shows up here.
 */
#include "dovra/ngrams/bigram_frequency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dovra/ngrams/crc32c.h"

namespace dovra::ngrams {
namespace {

bool is_ascii_code(uint16_t code) {
  return (code & 0x8080) == 0;
}

// Every n-gram hash of every index depends on the list: it must never change.
TEST(BigramFrequencyList, ChecksumIsPinned) {
  // Low byte first by shifts, so the checksum is the same on hosts of either byte order.
  std::string bytes;
  for (uint16_t code : BIGRAM_FREQUENCY_LIST) {
    bytes.push_back(static_cast<char>(code & 0xFF));
    bytes.push_back(static_cast<char>(code >> 8));
  }
  EXPECT_EQ(crc32c(bytes), 0xAF287A04u);
}

TEST(BigramFrequencyList, Shape) {
  // A repeated code would shrink the set; it would also leave one rank without a code.
  std::set<uint16_t> distinct(BIGRAM_FREQUENCY_LIST.begin(), BIGRAM_FREQUENCY_LIST.end());
  EXPECT_EQ(distinct.size(), 26500u);
  EXPECT_EQ(
      std::count_if(BIGRAM_FREQUENCY_LIST.begin(), BIGRAM_FREQUENCY_LIST.end(), is_ascii_code),
      10518);
  // The weights test relies on these being unlisted: they get the first two and the last of the
  // ranks after the list.
  for (uint16_t unlisted : {0x0000, 0x0001, 0xFFFF}) {
    EXPECT_EQ(distinct.count(unlisted), 0u) << unlisted;
  }
  const std::vector<uint16_t> first40 = {
      0x2020, 0x200A, 0x6E69, 0x7265, 0x6E6F, 0x0909, 0x6572, 0x2065, 0x202C, 0x0A3B,
      0x6574, 0x7461, 0x090A, 0x7473, 0x746E, 0x6974, 0x6E65, 0x726F, 0x6573, 0x7365,
      0x7465, 0x2074, 0x7420, 0x656C, 0x6564, 0x6874, 0x7261, 0x203D, 0x6E61, 0x3D20,
      0x6F63, 0x6C61, 0x6920, 0x206E, 0x6F69, 0x6320, 0x656D, 0x7274, 0x2073, 0x6174,
  };
  EXPECT_TRUE(std::equal(first40.begin(), first40.end(), BIGRAM_FREQUENCY_LIST.begin()));
}

TEST(BigramRankTable, Weights) {
  const BigramRankTable& table = BigramRankTable::instance();
  // Ranks count from 0, so 0x6174, the fortieth code above, has rank 39.
  const struct {
    uint16_t code;
    uint16_t rank;
  } cases[] = {
      {0x2020, 0},    {0x6E69, 2},     {0x6174, 39},    {0x6261, 186},   {0x4241, 1065},
      {0x7A7A, 3111}, {0x0000, 26500}, {0x0001, 26501}, {0xFFFF, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table[c.code], c.rank) << std::hex << c.code;
  }
  // Listed codes take the ranks below 26500, the others the rest in code order: a permutation.
  std::vector<bool> seen(65536);
  // 65536 codes without a repeated 16-bit rank must use every rank once.
  for (uint32_t code = 0; code < 65536; ++code) {
    uint16_t rank = table[static_cast<uint16_t>(code)];
    ASSERT_FALSE(seen[rank]) << code;
    seen[rank] = true;
  }
}

TEST(BigramWeight, AsciiFromTableOthersByCode) {
  // In "xin" position 1 reads "in", code 0x6E69, rank 2. The bytes C3 A9 form code 0xA9C3, which
  // isn't ASCII and so weighs itself shifted up 16 bits. The literal with 0x80 first is split
  // because "a" would otherwise count as another hex digit.
  const struct {
    std::string text;
    size_t position;
    uint32_t weight;
  } cases[] = {
      {"xin", 1, 2},
      {"zz", 0, 3111},
      {std::string("\0\0", 2), 0, 26500},
      {"\xC3\xA9", 0, 0xA9C30000},
      {"a\x80", 0, 0x80610000},
      {"\x80"
       "a",
       0, 0x61800000},
      {"\x7F\x7F", 0, BigramRankTable::instance()[0x7F7F]},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bigram_weight(c.text, c.position), c.weight) << c.text;
  }
}

}  // namespace
}  // namespace dovra::ngrams
