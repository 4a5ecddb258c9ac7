// The end of a build's postings: the last in-memory map and every spill segment merged into one
// stream in ascending n-gram hash order, each hash once with the ascending, duplicate-free ids of
// all sources. A k-way merge over a min-heap of (hash, source): segments are sources 0 to s - 1
// in the order they were written, the memory map source s. Each segment is read forward once,
// one entry header ahead; the memory map is read in hash order through a sorted index of its
// slots, and each of its hash-range shards is freed as soon as the merge has passed it, so that
// the map's memory goes while the writer's tables grow. Releasing the stream closes the
// segments, frees what is left of the map and then removes the spill directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "dovra/postings/posting_table.h"
#include "dovra/postings/postings_stream.h"
#include "dovra/postings/spill_dir.h"
#include "dovra/postings/spill_segment.h"
#include "dovra/postings/spillable_index.h"

namespace dovra {

class MergedPostings final : public PostingsStream {
 public:
  MergedPostings(const MergedPostings&) = delete;
  MergedPostings& operator=(const MergedPostings&) = delete;
  ~MergedPostings() override;

  // After an error item the stream has ended.
  std::optional<common::Result<PostingEntry>> next() override;
  // Exact without segments. With segments the upper bound counts every source's entries as if
  // no two shared a hash, and only one item is sure to come (a read can fail).
  std::pair<size_t, std::optional<size_t>> size_hint() const override;

 private:
  friend common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
      std::unique_ptr<SpillableIndex> index);

  explicit MergedPostings(SpillDir dir) : spill_dir_(std::move(dir)) {}
  // Appends the ids of the entry held by `source` to `ids_`.
  common::Status take(uint32_t source);
  // Reads the next entry of `source` and queues it; a read failure becomes the pending error.
  void refill(uint32_t source);
  void push(uint32_t hash, uint32_t source);
  // Frees the memory shards below `shard`: their entries have all been taken.
  void release_memory_shards(size_t shard);

  // Released in reverse order: segment files first, then the map, the directory last.
  SpillDir spill_dir_;
  std::vector<PostingTable> memory_tables_;  // in hash-range order (the index's shards)
  std::vector<uint64_t> memory_order_;       // pack_key(hash, slot) ascending
  size_t memory_next_ = 0;                   // position in memory_order_ after the held entry
  size_t memory_released_ = 0;               // shards below this one are freed
  std::vector<SegmentReader> readers_;       // by source number
  std::vector<uint64_t> heap_;               // pack_key(hash, source), a min-heap
  std::optional<common::Error> pending_error_;
  bool ended_ = false;
  std::vector<uint32_t> ids_;  // the ids of the entry being assembled, reused
};

// Consumes the index and sets up the merge of its map and segments. Fails with the index's first
// spill error if any, or when a segment cannot be opened or its count read; the spill directory
// is removed before a failure returns.
common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
    std::unique_ptr<SpillableIndex> index);

}  // namespace dovra
