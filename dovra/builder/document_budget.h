// How many bytes of documents the workers of a build index at once. Indexing a document takes
// about ten times its size for a while (the blob, its hash set, its hash lists, its line set),
// so a few large documents side by side (translation catalogues, generated sources) cost more
// than a small memory limit leaves for them. A worker takes its document's size from the budget
// before reading the blob and gives it back once done; a document that does not fit waits until
// the others give back enough. A document larger than the whole budget still goes in when it is
// the only one, so nothing waits for ever.
//
// Concurrency. Any thread; one mutex guards the count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace dovra::builder {

class DocumentBudget {
 public:
  // No bound until set_bytes.
  DocumentBudget() = default;
  DocumentBudget(const DocumentBudget&) = delete;
  DocumentBudget& operator=(const DocumentBudget&) = delete;

  // The bound, set before any take.
  void set_bytes(uint64_t bytes) { bytes_ = bytes; }

  // Waits until `bytes` fit beside the documents in progress (or none is), then counts them.
  void take(uint64_t bytes);
  // Gives back what take counted.
  void give_back(uint64_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t taken_ = 0;  // guarded by mutex_
  uint64_t bytes_ = std::numeric_limits<uint64_t>::max();
};

}  // namespace dovra::builder
