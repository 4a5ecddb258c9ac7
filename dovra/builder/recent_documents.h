// The n-gram hashes of the blobs a build indexed last, by object id. The same blob often comes
// again under another path close by in the tree (the per-platform copies of a vendored header,
// a file copied into several directories); it is then added from the hashes of its first copy
// instead of being read, inflated and hashed again. A document's hashes depend on its bytes
// alone, so the index is the same either way.
//
// Bounded by the bytes of the hashes it holds; the oldest blobs go first. A bound of 0 (the
// default) holds nothing.
//
// Concurrency. Any thread; one mutex guards the table. Entries are shared, never changed: a
// lookup hands out its entry and copies nothing under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "dovra/object_id.h"

namespace dovra::builder {

class RecentDocuments {
 public:
  struct Document {
    ObjectId id;
    uint64_t line_count = 0;
    uint64_t line_bytes = 0;
    std::vector<uint32_t> hashes;
  };

  // The bound, set before any add.
  void set_bytes(size_t bytes) { bytes_ = bytes; }
  bool enabled() const { return bytes_ != 0; }

  // The blob's entry, if held.
  std::shared_ptr<const Document> find(const ObjectId& id);
  // Keeps `document` (a blob not held yet; otherwise the call does nothing) and lets the oldest
  // entries go while the bound is exceeded. A document larger than the bound is not kept.
  void add(std::shared_ptr<const Document> document);

 private:
  struct IdHash {
    size_t operator()(const ObjectId& id) const noexcept;
  };
  static size_t bytes_of(const Document& document) {
    return sizeof(Document) + document.hashes.size() * sizeof(uint32_t);
  }

  std::mutex mutex_;
  std::unordered_map<ObjectId, std::shared_ptr<const Document>, IdHash> by_id_;
  std::deque<ObjectId> oldest_first_;
  size_t held_ = 0;
  size_t bytes_ = 0;
};

}  // namespace dovra::builder
