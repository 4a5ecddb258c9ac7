// The end of a build's postings: the last in-memory map and every spill segment merged into one
// stream in ascending n-gram hash order, each hash once with the ascending, duplicate-free ids of
// all sources. Segments are sources 0 to s - 1 in the order they were written, the memory map
// source s; equal hashes gather their ids in source order.
//
// Every source is sorted by hash, so the stream splits into parts (consecutive hash ranges, see
// part_of): part p of the stream is the merge of part p of every source, and the stream is the
// parts in order. A part is produced whole, its entries in a reused buffer: a k-way merge over a
// small min-heap of (hash, source), each segment's part read forward through its own range of the
// file, the memory map's part sorted from its shard's slots (grouped by part when the shard is
// first used). Parts are independent, so several producer threads fill them ahead of the
// consumer, in claim order, at most a fixed window ahead so that memory stays bounded whatever the
// size of the build; with one thread the consumer produces each part itself when it needs it. A
// memory shard is freed as soon as all of its parts are produced, so the map's memory goes while
// the writer's tables grow.
//
// When the writer asks for records, each producer encodes its part's entries right after merging
// them, into one byte buffer per part, and the writer copies whole parts; the entries themselves
// are then never made. The producers start with the first item taken, so the choice comes first.
//
// An error (a damaged segment) ends its part after the entries before it, and the stream there.
// Releasing the stream stops and joins the producers, closes the segments, frees what is left of
// the map and then removes the spill directory.
#pragma once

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
  // A memory shard's slots, grouped by part on first use; each part sorts its own group.
  struct MemoryShard {
    PostingTable table;
    std::once_flag grouped;
    std::vector<uint64_t> slots;  // pack_key(hash, slot index), grouped by part
    std::vector<uint32_t> part_begin;
    std::atomic<uint32_t> parts_left{0};
  };
  // A producer's reused buffers.
  struct Scratch {
    std::vector<std::vector<std::byte>> buffers;  // one per segment
    std::vector<SegmentPartReader> readers;
    std::vector<uint64_t> order;
    std::vector<uint64_t> sort_scratch;
    std::vector<PostingTable::Slot> slots;  // the memory part's slots, in hash order
    std::vector<uint64_t> heap;
    std::vector<uint32_t> ids;  // the entry being assembled
  };

  explicit MergedPostings(SpillDir dir) : spill_dir_(std::move(dir)) {}
  void start_producers();
  void run_producer();
  // Fills `out` with part `part`; one code path for every thread.
  void produce(size_t part, Part& out, Scratch& scratch);
  // The memory map's entries of `part`, ascending, as pack_key(hash, slot index).
  void memory_part(size_t part, std::vector<uint64_t>& order, std::vector<uint64_t>& scratch);
  // Groups the slots of `shard` by part, once; other callers wait for the first.
  static void group_memory_shard(MemoryShard& shard);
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
  uint64_t source_entries_left_ = 0;   // in the parts the consumer has not reached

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

}  // namespace dovra
