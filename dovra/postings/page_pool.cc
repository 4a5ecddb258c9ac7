#include "dovra/postings/page_pool.h"

#include <utility>

#include "common/fatal.h"

namespace dovra {

void* PagePool::allocate(size_t bytes) {
  const size_t size = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
  return reserved_bytes_;
}

}  // namespace dovra
