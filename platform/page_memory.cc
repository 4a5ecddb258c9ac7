#include "platform/page_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

namespace platform {

PageBlock::~PageBlock() {
  release();
}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    huge_pages_ = std::exchange(other.huge_pages_, false);
  }
  return *this;
}

void PageBlock::release() {
  if (data_ != nullptr)
    ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

common::Result<PageBlock> PageBlock::allocate(size_t bytes, bool huge_pages) {
  if (bytes == 0 || bytes > SIZE_MAX / 2 - kHugePageBytes)
    return common::fail_errno(EINVAL);
  const size_t size = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // Map one huge page more than asked and cut the ends off, so that the block starts on a huge
  // page boundary: the kernel backs only aligned huge-page extents with huge pages.
  const size_t mapped = size + kHugePageBytes;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return common::fail_errno(errno);
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (aligned > start)
    ::munmap(raw, aligned - start);
  if (const size_t tail = start + mapped - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);

  PageBlock block;
  block.data_ = reinterpret_cast<void*>(aligned);
  block.size_ = size;
#ifdef MADV_HUGEPAGE
  // Refused when the kernel has no transparent huge pages: small pages serve as well.
  block.huge_pages_ = huge_pages && ::madvise(block.data_, size, MADV_HUGEPAGE) == 0;
#else
  (void)huge_pages;
#endif
  return block;
}

}  // namespace platform
