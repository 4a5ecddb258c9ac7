// The small allocations of one postings generation (table slot arrays and id chunks below the
// huge-page threshold), bump-allocated from shared huge-page blocks and freed all at once.
//
// A generation is filled by every build worker and freed by another thread (the one that wrote
// it, or the merge's producers). From the general heap, its memory would stay resident after
// that free: a per-thread heap keeps pages freed by other threads until its own thread comes
// back. Blocks straight from the system go back when the generation goes, and come zero-filled,
// so a new slot array needs no clearing pass. Allocations are rare (a table's first slot array,
// an id chunk every 64 KiB), so a lock is cheap. Memory given out is never reused before the
// pool is released: a slot array a table outgrows stays unused until then, which is rare
// because a generation's tables are sized from the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dovra/platform/page_memory.h"

namespace dovra {

class PagePool {
 public:
  static constexpr size_t kAlignment = 64;

  PagePool() = default;
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // Zero-filled memory for `bytes` bytes (> 0), aligned to kAlignment; valid while the pool
  // lives. Thread-safe.
  void* allocate(size_t bytes);
  // Bytes of the blocks taken from the system.
  uint64_t reserved_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<platform::PageBlock> blocks_;
  std::byte* cursor_ = nullptr;
  size_t left_ = 0;  // bytes free at cursor_
  uint64_t reserved_bytes_ = 0;
};

}  // namespace dovra
