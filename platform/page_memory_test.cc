/*
 * Checks memory blocks mapped straight from the system: their rounding, alignment, zero fill and
 * writability, then the handover on a move and the sizes that are refused.
 */
#include "platform/page_memory.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PageBlockTest, IsZeroedAlignedAndWritableWithOrWithoutHugePages) {
  struct Case {
    size_t bytes;
    bool huge_pages;
    size_t expected_size;
  };
  // The sizes sit around the rounding edge: 1 byte takes one huge page, exactly one huge page
  // stays one, and a single byte more takes two.
  for (const Case c : {Case{1, true, kHugePageBytes}, Case{kHugePageBytes, true, kHugePageBytes},
                       Case{kHugePageBytes + 1, true, 2 * kHugePageBytes},
                       Case{3 * kHugePageBytes, false, 3 * kHugePageBytes}}) {
    auto block = PageBlock::allocate(c.bytes, c.huge_pages);
    ASSERT_TRUE(block) << c.bytes;
    ASSERT_EQ(block->size(), c.expected_size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->data()) % kHugePageBytes, 0u);
    // Nothing is asserted when the hint was asked for, since the system may refuse it.
    if (!c.huge_pages) {
      EXPECT_FALSE(block->huge_pages());
    }
    auto* bytes = static_cast<unsigned char*>(block->data());
    // One read per 4096 bytes samples the whole block; the last step lands 4096 bytes before the
    // end, so the final byte is read separately.
    for (size_t i = 0; i < block->size(); i += 4096)
      ASSERT_EQ(bytes[i], 0) << i;
    ASSERT_EQ(bytes[block->size() - 1], 0);
    std::memset(bytes, 0xAB, block->size());
    EXPECT_EQ(bytes[block->size() - 1], 0xAB);
  }
}

TEST(PageBlockTest, MovesOwnershipAndRefusesImpossibleSizes) {
  auto block = PageBlock::allocate(100);
  ASSERT_TRUE(block);
  void* data = block->data();
  PageBlock moved = std::move(*block);
  EXPECT_EQ(moved.data(), data);
  EXPECT_EQ(block->data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(block->size(), 0u);
  moved = PageBlock();  // unmapped here
  EXPECT_EQ(moved.data(), nullptr);

  // SIZE_MAX is above the limit that keeps the rounding and the extra huge page from overflowing.
  for (const size_t bytes : {size_t{0}, SIZE_MAX}) {
    auto refused = PageBlock::allocate(bytes);
    ASSERT_FALSE(refused) << bytes;
    EXPECT_EQ(refused.error().os_error(), EINVAL);
  }
}

}  // namespace
}  // namespace platform
