// Large blocks of memory straight from the operating system (POSIX implementation in
// page_memory.cc; VirtualAlloc would take the place of mmap on Windows).
//
// The postings tables hold hundreds of megabytes that are touched at random. From the general
// heap, every 4 KiB page of them costs a page fault on first touch (expensive under
// virtualisation) and a TLB miss on most later touches, and a new table is cleared byte by byte
// although fresh pages are zero already. A PageBlock is mapped lazily zero-filled, aligned to
// the huge page size, and asks for transparent huge pages; when the system refuses the hint the
// block works the same on small pages.
#pragma once

#include <cstddef>
#include <utility>

#include "common/error.h"

namespace platform {

// The huge page size the blocks are aligned and rounded to.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

class PageBlock {
 public:
  PageBlock() = default;
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        huge_pages_(std::exchange(other.huge_pages_, false)) {}
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  // A zero-filled block of at least `bytes` bytes (rounded up to a multiple of kHugePageBytes),
  // committed page by page as it is first touched. Huge pages are asked for when `huge_pages`.
  static common::Result<PageBlock> allocate(size_t bytes, bool huge_pages = true);

  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether the system took the huge-page hint (it may still back the block with small pages).
  bool huge_pages() const { return huge_pages_; }

 private:
  void release();

  void* data_ = nullptr;
  size_t size_ = 0;
  bool huge_pages_ = false;
};

}  // namespace platform
