// The end of a build's postings: the last in-memory map and every spill segment merged into one
// stream in ascending n-gram hash order, each hash once with the ascending, duplicate-free ids of
// all sources. Segments are sources 0 to s - 1 in the order they were written, the memory map
// source s; equal hashes gather their ids in source order.
//
// Parts. Every source is sorted by hash, so the stream splits into parts (consecutive hash
// ranges, see part_of): part p of the stream is the merge of part p of every source, and the
// stream is the parts in order. A part is produced whole, its entries in a reused buffer: a k-way
// merge over a small min-heap of (hash, source), each segment's part read forward through its
// own range of the file, the memory map's part sorted from its shard's postings (grouped by part,
// a few shards ahead of the parts being produced).
//
// Concurrency and memory. Parts are independent, so several producer threads fill them ahead of
// the consumer, in claim order, at most a fixed window ahead so that memory stays bounded
// whatever the size of the build; with one thread the consumer produces each part itself when it
// needs it. A memory shard is freed as soon as all of its parts are produced, so the map's memory
// goes while the writer's tables grow.
//
// Encoding. When the writer asks for records, each producer encodes its part's entries right
// after merging them, into one byte buffer per part, and the writer copies whole parts; the
// entries themselves are then never made. The producers start with the first item taken, so the
// writer must choose between entries and records before it takes one.
//
// Errors and release. An error (a damaged segment) ends its part after the entries before it,
// and the stream there. Releasing the stream stops and joins the producers, closes the segments,
// frees what is left of the map and then removes the spill directory.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "dovra/postings/posting_table.h"
#include "dovra/postings/postings_stream.h"
#include "dovra/postings/spill_dir.h"
#include "dovra/postings/spill_segment.h"
#include "dovra/postings/spillable_index.h"
#include "platform/page_memory.h"

namespace dovra::postings {

class MergedPostings final : public PostingsStream {
 public:
  MergedPostings(const MergedPostings&) = delete;
  MergedPostings& operator=(const MergedPostings&) = delete;
  ~MergedPostings() override;

  // After an error item the stream has ended.
  std::optional<common::Result<PostingEntry>> next() override;
  // Exact without segments when the memory map counted its hashes. Otherwise the upper bound
  // counts every source's entries as if no two shared a hash (an uncounted map's postings as if
  // each had a hash of its own), and only one item is sure to come (a read can fail).
  std::pair<size_t, std::optional<size_t>> size_hint() const override;
  // One batch per part.
  bool encode_with(RecordEncoder encoder) override;
  std::optional<common::Result<EncodedRecords>> next_encoded() override;

 private:
  friend common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
      std::unique_ptr<SpillableIndex> index, unsigned producer_threads);

  // One part of the stream, its entries ready to be handed out: the consumer only moves them.
  // With an encoder the entries are records instead, in the three columns.
  struct Part {
    std::vector<PostingEntry> entries;
    std::vector<uint32_t> hashes;
    std::vector<uint64_t> sizes;
    RecordBuffer records;
    std::optional<common::Error> error;  // follows the entries
    uint64_t source_entries = 0;         // entries the sources held in this part

    size_t size() const { return entries.size() + hashes.size(); }
  };
  static constexpr unsigned kLocalBits = kPartBits - SpillableIndex::kShardBits;
  static constexpr size_t kPartsPerShard = size_t{1} << kLocalBits;
  // How many shards past their own the producers group at most.
  static constexpr size_t kGroupAhead = 4;

  // Room for a shard's grouped postings. Shards are grouped and freed in turn: their buffers
  // are used again rather than given back, so that each one's pages are faulted in only once.
  // A buffer of a huge page or more takes whole huge pages (PageBlock), one fault for each; a
  // smaller one, a small build's, comes from the heap rather than round up to a huge page.
  struct GroupBuffer {
    std::unique_ptr<uint64_t[]> small;
    platform::PageBlock large;
    size_t capacity = 0;
    uint64_t* data() const {
      return small != nullptr ? small.get() : static_cast<uint64_t*>(large.data());
    }
  };

  // A memory shard's postings, grouped by part before its first part is produced (the table
  // goes then); each part sorts its own group. Grouping a shard takes longer than producing one
  // of its parts, so producers group shards ahead of the parts they take, several at once.
  struct MemoryShard {
    enum : uint32_t { kUngrouped, kGrouping, kGrouped };
    PostingTable table;
    std::atomic<uint32_t> state{kUngrouped};
    GroupBuffer postings;  // pack_key(hash, id), grouped by part, in the order added
    std::array<uint64_t, kPartsPerShard + 1> part_begin{};
    // Distinct hashes of each part; their upper bound, the part's postings, if not counted.
    std::array<uint32_t, kPartsPerShard> part_keys{};
    std::atomic<uint32_t> parts_left{0};
  };
  // A producer's reused buffers.
  struct Scratch {
    std::vector<std::vector<std::byte>> buffers;  // one per segment
    std::vector<SegmentPartReader> readers;
    // The memory map's part by hash: the hashes, and apart from them the ids, those of a hash
    // together, in the order added.
    std::vector<uint32_t> memory_hashes;
    std::vector<uint32_t> memory_ids;
    std::vector<uint64_t> sort_first;
    std::vector<uint64_t> sort_second;
    std::vector<uint64_t> heap;
    std::vector<uint32_t> ids;  // the entry being assembled
  };

  explicit MergedPostings(SpillDir dir) : spill_dir_(std::move(dir)) {}
  void start_producers();
  void run_producer();
  // Fills `out` with part `part`; one code path for every thread.
  void produce(size_t part, Part& out, Scratch& scratch);
  // The memory map's postings of `part` into the scratch's memory_hashes and memory_ids;
  // returns the number of distinct hashes (a bound of it if the map did not count).
  uint32_t memory_part(size_t part, Scratch& scratch);
  // Returns once memory shard `shard` is grouped: groups it, or waits for the producer that
  // does, grouping a shard further on meanwhile.
  void await_grouped(size_t shard);
  // Groups one of the memory shards after `shard` that nobody has taken yet, if any.
  void group_ahead(size_t shard);
  // Groups `shard` unless another thread has taken it; whether this call did.
  bool try_group(MemoryShard& shard);
  GroupBuffer take_group_buffer(size_t size);
  void part_done_with_memory(size_t part);
  // Moves the consumer to the next part; false at the end of the parts.
  bool next_part();
  // The consumer's part with entries left, or nullptr once the stream has ended; `error` is set
  // when the stream ends with an error item.
  Part* part_with_entries(std::optional<common::Error>& error);

  // Released in reverse order: the producers first, then the segment files, then the map, the
  // directory last.
  SpillDir spill_dir_;
  std::unique_ptr<MemoryShard[]> memory_;
  std::vector<SegmentFile> segments_;  // by source number
  std::mutex group_buffers_mutex_;
  std::vector<GroupBuffer> group_buffers_;  // free for the next shards
  uint64_t source_entries_left_ = 0;        // in the parts the consumer has not reached
  bool memory_counted_ = true;              // every memory table counted its hashes

  // The window of parts being produced or read: part p lives in slots_[p % slots_.size()].
  std::vector<Part> slots_;
  std::mutex mutex_;
  std::condition_variable produced_;  // the consumer waits for its part
  std::condition_variable room_;      // producers wait for the window to move
  std::vector<size_t> slot_part_;     // the part each slot holds when ready, else kNoPart
  size_t next_claim_ = 0;             // the next part a producer takes
  size_t reading_ = 0;                // the consumer's part
  bool stopping_ = false;
  bool failed_ = false;  // a produced part ended with an error: no later part is needed
  Scratch own_scratch_;  // the consumer's, when it produces parts itself
  unsigned producer_threads_ = 1;
  bool started_ = false;
  RecordEncoder encoder_ = nullptr;  // set before the producers start
  std::vector<std::thread> producers_;

  // The consumer's place.
  Part* current_ = nullptr;
  size_t cursor_ = 0;
  bool ended_ = false;
};

// Consumes the index and sets up the merge of its map and segments, produced by
// `producer_threads` threads (1 or 0: by the consumer itself). Fails with the index's first spill
// error if any, or when a segment cannot be opened or its count read; the spill directory is
// removed before a failure returns.
common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
    std::unique_ptr<SpillableIndex> index, unsigned producer_threads = 1);

}  // namespace dovra::postings
