/*
 * Carves requests off the front of a current block and takes a new block when the rest is too
 * short. One mutex guards the cursor and the handed-back ranges. Only allocate_reused draws on
 * those ranges, first fit, so allocate never returns bytes given out before.
 */
#include "dovra/postings/page_pool.h"

#include <utility>

#include "common/fatal.h"

namespace dovra::postings {

namespace {

constexpr size_t round_up(size_t bytes) {
  // The mask needs a power of two: 65 becomes 128, 64 stays 64.
  return (bytes + PagePool::kAlignment - 1) & ~(PagePool::kAlignment - 1);
}

}  // namespace

void* PagePool::allocate(size_t bytes) {
  std::lock_guard lock(mutex_);
  return allocate_fresh(round_up(bytes));
}

void* PagePool::allocate_reused(size_t bytes) {
  const size_t size = round_up(bytes);
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < handed_back_.size(); ++i) {
    Range& range = handed_back_[i];
    if (range.bytes < size)
      continue;
    std::byte* const at = range.at;
    range.at += size;
    range.bytes -= size;
    // Sizes are multiples of kAlignment, so this means empty; the last range fills the gap, as
    // order does not matter.
    if (range.bytes < kAlignment) {
      range = handed_back_.back();
      handed_back_.pop_back();
    }
    return at;
  }
  return allocate_fresh(size);
}

void PagePool::hand_back(void* at, size_t bytes) {
  auto* const begin = static_cast<std::byte*>(at);
  // Bytes to the next aligned address: a start 8 past a boundary skips 56.
  const auto offset = static_cast<size_t>(-reinterpret_cast<uintptr_t>(begin) % kAlignment);
  if (bytes < offset + kAlignment)
    return;
  const size_t size = (bytes - offset) & ~(kAlignment - 1);
  std::lock_guard lock(mutex_);
  handed_back_.push_back({begin + offset, size});
}

void* PagePool::allocate_fresh(size_t size) {
  if (size <= left_) {
    std::byte* const at = cursor_;
    cursor_ += size;
    left_ -= size;
    return at;
  }
  auto block = platform::PageBlock::allocate(size);
  common::check(block.has_value(), "out of memory for the posting tables");
  auto* const at = static_cast<std::byte*>(block->data());
  reserved_bytes_ += block->size();
  // Bump on in whichever block has more room left: a large request does not abandon the
  // rest of the current block.
  if (block->size() - size > left_) {
    cursor_ = at + size;
    left_ = block->size() - size;
  }
  blocks_.push_back(std::move(*block));
  return at;
}

uint64_t PagePool::reserved_bytes() const {
  // Another thread may be adding a block.
  std::lock_guard lock(mutex_);
  return reserved_bytes_;
}

}  // namespace dovra::postings
