// The small allocations of one postings generation (table slot arrays and log chunks below the
// huge-page threshold), bump-allocated from shared huge-page blocks and freed all at once.
//
// A generation is filled by every build worker and freed by another thread (the one that wrote
// it, or the merge's producers). From the general heap, its memory would stay resident after
// that free: a per-thread heap keeps pages freed by other threads until its own thread comes
// back. Blocks straight from the system go back when the generation goes, and come zero-filled,
// so a new slot array needs no clearing pass. Allocations are rare (a table's first slot array,
// a log chunk every 64 KiB), so a lock is cheap. A slot array a table outgrows is handed back and
// cut into later log chunks, which need no zeroes, so that tables can start small and grow
// without leaving their old arrays unused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/page_memory.h"

namespace dovra::postings {

class PagePool {
 public:
  static constexpr size_t kAlignment = 64;

  PagePool() = default;
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // Zero-filled memory for `bytes` bytes (> 0), aligned to kAlignment; valid while the pool
  // lives. Thread-safe, like the calls below.
  void* allocate(size_t bytes);
  // Like allocate, but the memory may hold old contents: it is taken from handed-back ranges
  // first.
  void* allocate_reused(size_t bytes);
  // Hands back `bytes` bytes at `at`, given out by this pool and no longer used.
  void hand_back(void* at, size_t bytes);
  // Bytes of the blocks taken from the system.
  uint64_t reserved_bytes() const;

 private:
  struct Range {
    std::byte* at;
    size_t bytes;
  };

  void* allocate_fresh(size_t size);  // with mutex_ held

  mutable std::mutex mutex_;
  std::vector<platform::PageBlock> blocks_;
  std::vector<Range> handed_back_;  // each aligned, a multiple of kAlignment long
  std::byte* cursor_ = nullptr;
  size_t left_ = 0;  // bytes free at cursor_
  uint64_t reserved_bytes_ = 0;
};

}  // namespace dovra::postings
