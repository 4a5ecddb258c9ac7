// The in-memory map of one postings generation: n-gram hash -> document ids, kept as two parts.
//
// - An open-addressing table with linear probing holds each hash once with the length of its
//   list, saturated (4-byte slots, sixteen to a cache line). The memory estimate needs the
//   length, and the readers the hashes. The keys of one table share their top kSharedBits bits
//   (the postings index splits its shards by them): a slot holds the other bits and the count.
// - A log holds the postings themselves in the order they were added: each add_all appends one
//   run, its key count, the document id and then the keys. The readers sort the log's postings
//   by hash (sorted_postings), which puts each list together, its ids in the order they were
//   added.
//
// Why a log. Appending to a list in place would cost a second cache miss per posting (the
// list's newest block, anywhere in memory) and a pointer chase per block when the lists are
// read; the log is written front to back, and sorting it costs a few passes over memory in
// order. The log holds 4 bytes per posting and 8 per run, and lists need no spare room.
//
// Counting later. A table made with `counting` false only logs its postings, and start_counting
// counts everything logged so far at once. The postings index keeps its tables so while its
// estimate cannot have reached the limit yet; most builds end before that, and never pay for the
// table's cache misses and fresh memory. Until counting starts, size() and for_each_key know
// nothing; a sketch of the distinct keys (distinct_sketch.h) bounds the estimate meanwhile. The
// sketch reads the log only when the bound is asked for, from where it stopped the time before:
// builds that never come near their limit never pay for it.
//
// Memory. Slots are placed by a seeded mix of the hash, so crafted input cannot pile keys into
// one probe run. Slot arrays of whole huge pages come straight from the system (PageBlock):
// zero-filled without a pass over them, with far fewer page faults and TLB misses. Smaller ones,
// and every log chunk, come from the generation's PagePool, shared by its tables and freed with
// the last: arrays of their own huge pages would each leave most of a last page unused, and
// every new page costs a fault.
//
// Concurrency. Not thread-safe: the postings index guards each table with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dovra/postings/distinct_sketch.h"
#include "dovra/postings/page_pool.h"
#include "platform/page_memory.h"

namespace dovra::postings {

// Append-only storage of runs: a run is its key count, a document id and the keys, in one
// contiguous piece of a chunk. Everything is freed with the log.
class PostingLog {
 public:
  PostingLog() = default;
  // Chunks come from `pool`. A log made without a pool takes no runs (its table gives it one
  // before the first).
  explicit PostingLog(std::shared_ptr<PagePool> pool) : pool_(std::move(pool)) {}
  PostingLog(PostingLog&& other) noexcept { *this = std::move(other); }
  PostingLog& operator=(PostingLog&& other) noexcept {
    pool_ = std::move(other.pool_);
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    left_ = std::exchange(other.left_, 0);
    reserved_bytes_ = std::exchange(other.reserved_bytes_, 0);
    postings_ = std::exchange(other.postings_, 0);
    return *this;
  }

  void append(std::span<const uint32_t> keys, uint32_t id);
  // Calls f(key, id) for every posting, in the order they were appended.
  template <typename F>
  void for_each(F&& f) const {
    for_each_run([&f](std::span<const uint32_t> keys, uint32_t id) {
      for (const uint32_t key : keys)
        f(key, id);
    });
  }
  // Calls f(keys, id) for every run, in the order they were appended.
  template <typename F>
  void for_each_run(F&& f) const {
    for_each_run_from(Position{}, f);
  }
  // A place in the log: the runs appended before it.
  struct Position {
    size_t chunk = 0;
    size_t word = 0;
  };
  // Calls f(keys, id) for every run appended after `from`, in order; returns the end.
  template <typename F>
  Position for_each_run_from(Position from, F&& f) const {
    for (size_t c = from.chunk; c < chunks_.size(); ++c) {
      const Chunk& chunk = chunks_[c];
      const uint32_t* at = chunk.data + (c == from.chunk ? from.word : 0);
      const uint32_t* const end = chunk.data + chunk.used;
      while (at < end) {
        const uint32_t count = at[0];
        f(std::span<const uint32_t>(at + kRunHeaderWords, count), at[1]);
        at += kRunHeaderWords + count;
      }
    }
    return chunks_.empty() ? Position{} : Position{chunks_.size() - 1, chunks_.back().used};
  }
  uint64_t postings() const { return postings_; }
  uint64_t reserved_bytes() const { return reserved_bytes_; }

 private:
  static constexpr size_t kRunHeaderWords = 2;
  static constexpr size_t kChunkWords = 16384;
  struct Chunk {
    uint32_t* data;
    size_t used;  // words
  };

  void add_chunk(size_t words);

  std::shared_ptr<PagePool> pool_;
  std::vector<Chunk> chunks_;  // in order; runs go to the last
  size_t left_ = 0;            // words free in the last chunk
  uint64_t reserved_bytes_ = 0;
  uint64_t postings_ = 0;
};

class PostingTable {
 public:
  // Memory-estimate costs of an append, by the list's length before it.
  static constexpr uint32_t kNgramEntryCost = 76;    // a new hash
  static constexpr uint32_t kPostingSpillCost = 32;  // the fifth id
  static constexpr uint32_t kPostingCost = 4;        // every id after the fifth

  // Every key of a table has the top kSharedBits bits of its first key.
  static constexpr unsigned kSharedBits = 6;

  PostingTable() = default;
  // Storage for about `expected_keys` keys is allocated at the first counted add. Slot arrays of
  // a huge page or more take whole huge pages (the last one filled by growing into it); smaller
  // ones come from `pool` (the tables of a generation share one), like the log's chunks, a pool
  // of the table's own when none is given. Without `counting`, postings are only logged until
  // start_counting.
  PostingTable(size_t expected_keys, uint64_t seed, std::shared_ptr<PagePool> pool = nullptr,
               bool counting = true)
      : expected_keys_(expected_keys),
        seed_(seed),
        pool_(std::move(pool)),
        log_(pool_),
        counting_(counting) {}
  PostingTable(PostingTable&& other) noexcept { *this = std::move(other); }
  PostingTable& operator=(PostingTable&& other) noexcept {
    slots_ = std::exchange(other.slots_, nullptr);
    pool_ = std::move(other.pool_);
    large_slots_ = std::move(other.large_slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    grow_at_ = std::exchange(other.grow_at_, 0);
    expected_keys_ = other.expected_keys_;
    seed_ = other.seed_;
    shared_ = other.shared_;
    log_ = std::move(other.log_);
    sketch_ = other.sketch_;
    sketched_ = other.sketched_;
    counting_ = other.counting_;
    return *this;
  }

  // Appends `id` to the list of `key`; returns the estimate cost of the append.
  uint32_t add(uint32_t key, uint32_t id) { return static_cast<uint32_t>(add_all({&key, 1}, id)); }
  // Appends `id` to the lists of all `keys`, which are distinct and share their top kSharedBits
  // bits with the keys before (fatal otherwise); returns the summed cost, 0 while the table does
  // not count.
  uint64_t add_all(std::span<const uint32_t> keys, uint32_t id);

  // Distinct keys.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t postings() const { return log_.postings(); }
  // Whether the table counts its keys (otherwise it only logs the postings).
  bool counting() const { return counting_; }
  // Counts every posting logged so far and keeps counting from now on; returns the summed
  // estimate cost of the postings it counted (0 if the table counted already).
  uint64_t start_counting();
  // While the table does not count: an upper bound of what start_counting would return, from the
  // sketch of its distinct keys, fed first with the postings logged since the last call. It
  // holds unless the sketch is off by more than a quarter, many times its standard error.
  uint64_t uncounted_cost_bound();
  // Calls f(key) for every distinct key, in no particular order.
  template <typename F>
  void for_each_key(F&& f) const {
    for (const Slot slot : std::span(slots_, capacity_)) {
      if (slot != kFree)
        f(key_of(slot));
    }
  }
  // Calls f(key, id) for every posting, in the order they were added.
  template <typename F>
  void for_each_posting(F&& f) const {
    log_.for_each(f);
  }
  // Every posting as pack_key(key, id) into `out`, sorted by key; the ids of one key in the
  // order they were added. `scratch` is reused.
  void sorted_postings(std::vector<uint64_t>& out, std::vector<uint64_t>& scratch) const;
  uint64_t reserved_bytes() const { return capacity_ * sizeof(Slot) + log_.reserved_bytes(); }

 private:
  // The key's low bits above a count of its ids that stops at its maximum: enough for the
  // estimate, which only tells the first five ids apart. Free slots are 0.
  using Slot = uint32_t;
  static constexpr Slot kFree = 0;
  static constexpr unsigned kCountBits = kSharedBits;
  static constexpr Slot kCountMask = (Slot{1} << kCountBits) - 1;
  static constexpr uint32_t kSharedMask = ~(~uint32_t{0} >> kSharedBits);
  static Slot key_bits(uint32_t key) { return key << kCountBits; }
  uint32_t key_of(Slot slot) const { return shared_ | slot >> kCountBits; }

  // The seeded mix of a key, for its slot and its sketch register.
  uint64_t mix(uint32_t key) const {
    uint64_t x = (key ^ seed_) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return x * 0xBF58476D1CE4E5B9ull;
  }
  size_t home(uint32_t key) const {
    return static_cast<size_t>(((mix(key) >> 32) * capacity_) >> 32);
  }
  // Counts one more id for `key`, probing from slot `i` on; returns the estimate cost.
  uint32_t count_from(size_t i, uint32_t key);
  // Counts one more id for every key of one run; returns the summed cost.
  uint64_t count_keys(std::span<const uint32_t> keys);
  void grow();

  Slot* slots_ = nullptr;  // in pool_ or large_slots_
  platform::PageBlock large_slots_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t grow_at_ = 0;  // size at which the next add grows the table
  size_t expected_keys_ = 0;
  uint64_t seed_ = 0;
  uint32_t shared_ = 0;             // the top bits of every key
  std::shared_ptr<PagePool> pool_;  // null until needed when none was given; null when moved from
  PostingLog log_;
  DistinctSketch sketch_;  // of the keys logged before sketched_
  PostingLog::Position sketched_;
  bool counting_ = true;
};

// Appends to `ids` the ids of the key of postings[i], in postings sorted by key as
// sorted_postings gives them; returns where the next key's postings start. `ascending` tells
// whether each id appended is above the one before it (the first, above the last one `ids`
// held, if any): the check that the ids need no sorting, made while they are copied.
size_t take_key_ids(std::span<const uint64_t> postings, size_t i, std::vector<uint32_t>& ids,
                    bool& ascending);

}  // namespace dovra::postings
