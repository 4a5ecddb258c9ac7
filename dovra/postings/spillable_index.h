// The postings of a build under a memory budget. Every build worker adds whole documents: the
// document id goes onto the posting list of each of the document's n-gram hashes. The lists stay
// in memory until they reach the limit; then the worker that notices swaps the whole map for an
// empty one and writes what it took as one sorted spill segment (spill_segment.h).
// into_merged_postings (merged_postings.h) merges the last map with all segments.
//
// Memory. The limit is checked against a fixed-cost estimate of the lists (76 bytes per n-gram,
// 32 more at its fifth id, 4 per id after that), not against real allocations. The estimate is
// higher than what the tables really hold, except when many small documents share n-grams: then
// each posting also carries the header of its document's run (posting_table.h), so the real
// memory is checked against the limit as well. A map being written still occupies memory while
// the next one fills, so the memory held can run somewhat above the limit.
//
// Counting later. While a bound of the estimate stays below the limit, the estimate cannot have
// reached it, and the tables only log their postings (posting_table.h). The bound starts as 76
// bytes (a new n-gram) per posting; when that reaches the limit, the tables' sketches of their
// distinct keys bound it far more tightly (uncounted_cost_bound), and the loose bound goes on
// from there. Only once the tight bound comes near the limit does the index count everything
// logged so far, with the shards shared among a few threads, under the exclusive lock, and it
// counts as it inserts from then on, also in later generations. Most builds never come near the
// limit under the default and never count; spills happen where they would if counting had
// started at once.
//
// Concurrency. The map is split into shards by the top bits of the hash, each a flat table under
// its own mutex, so that workers rarely wait for each other. A reader-writer lock over all shards
// keeps each document within one map generation: inserting holds it shared for the whole
// document, a spill takes it exclusively to swap every shard at once. The segment is written
// outside every lock, so the other workers keep inserting meanwhile. Because the shards
// partition the hash range in order, the segment is the shards' sorted contents one after
// another, byte for byte what a single map would give.
//
// Spills. Segments are written one at a time: workers insert faster than a segment is written,
// and a burst of spills would otherwise hold several generations at once. A worker that reaches
// the limit during a write waits for it, so memory holds at most the generation being written
// (shrinking as it goes) and the one filling. While it waits, it sorts and encodes tables of the
// segment being written (SpillJob), so the write is done sooner.
//
// Errors. A spill that fails cannot take its postings back: the first failure is kept
// (spill_error) and fails the merge, so a build never succeeds without them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "dovra/ngrams/ngram_scheme.h"
#include "dovra/postings/posting_table.h"
#include "dovra/postings/spill_dir.h"
#include "dovra/postings/spill_segment.h"

namespace dovra::postings {

class MergedPostings;

// The smallest memory limit of a build, in megabytes; a smaller one is raised to it.
inline constexpr uint64_t kMinMemoryLimitMb = 64;

// The spill threshold for a limit of `memory_limit_mb` megabytes: at least 64 MiB; a product
// beyond 64 bits saturates.
uint64_t memory_limit_bytes(uint64_t memory_limit_mb);

class SpillableIndex {
 public:
  // A threshold in bytes taken as it is, without the minimum (tests and benchmarks).
  struct ExactLimit {
    uint64_t bytes;
  };

  SpillableIndex(std::unique_ptr<ngrams::NgramScheme> scheme, uint64_t memory_limit_mb,
                 SpillDir dir);
  SpillableIndex(std::unique_ptr<ngrams::NgramScheme> scheme, ExactLimit limit, SpillDir dir);
  SpillableIndex(const SpillableIndex&) = delete;
  SpillableIndex& operator=(const SpillableIndex&) = delete;
  ~SpillableIndex();

  // The map's shards split the hash range by the top kShardBits bits.
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShardCount = size_t{1} << kShardBits;
  static constexpr unsigned shard_of(uint32_t hash) { return hash >> (32 - kShardBits); }
  static_assert(kShardBits >= PostingTable::kSharedBits, "a shard's keys share a table's top bits");

  // Adds `document_id` to the list of every hash in `hashes` (no duplicates, grouped by shard in
  // any order, for example sorted), all under one generation, then spills if the limit is
  // reached (spill_if_needed). An error is the spill's; the insertion has happened all the same.
  common::Status insert_postings(uint32_t document_id, std::span<const uint32_t> hashes);
  // Writes a segment when the estimate, or the memory the tables hold, has reached the limit.
  common::Status spill_if_needed();

  const ngrams::NgramScheme& scheme() const { return *scheme_; }
  uint64_t limit_bytes() const { return limit_bytes_; }
  // Threads that may count the put-off postings together (default 1).
  void set_counting_threads(unsigned threads) { counting_threads_ = std::max(threads, 1u); }
  // The estimate; postings whose counting was put off are counted first.
  uint64_t estimated_bytes();
  // The memory the filling generation's tables hold.
  uint64_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }
  const SpillDir& spill_dir() const { return spill_dir_; }
  // Paths of the segments written so far, in the order their writing finished.
  std::vector<std::string> segments() const;
  // The first failed spill, if any; the build must fail with it.
  std::optional<common::Error> spill_error() const;

 private:
  friend class MergedPostings;
  friend common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
      std::unique_ptr<SpillableIndex> index, unsigned producer_threads);

  // Up-front table room is capped so that a large budget does not cost a large table to a
  // small repository; tables grow beyond it when needed.
  static constexpr uint64_t kMaxInitialKeys = uint64_t{1} << 20;
  // The share of that room a generation after a spill starts with.
  static constexpr size_t kLaterGenerationShare = 4;

  // The small allocations of a generation's tables come from a few pools, each shared by a run
  // of neighbouring shards: a pool goes back to the system once its shards are written or
  // merged, which happens in shard order, so a generation shrinks as it is consumed. More pools
  // would shrink it in finer steps, but each holds a partly used huge page.
  static constexpr size_t kPoolsPerGeneration = 4;
  using GenerationPools = std::array<std::shared_ptr<PagePool>, kPoolsPerGeneration>;
  static GenerationPools make_generation_pools();
  static std::shared_ptr<PagePool> pool_of(const GenerationPools& pools, size_t shard);

  struct alignas(64) Shard {
    std::mutex mutex;
    PostingTable table;
  };

  // Whether the estimate, or the memory the tables really hold, has reached the limit.
  bool at_limit() const;
  // Counts the postings put off so far and makes every later insertion count.
  void start_counting();
  // Lowers the bound of the uncounted estimate to what the tables' sketches allow; starts
  // counting when even that comes within kCountWithin of the limit. `loose_seen`: the bound the
  // calling insertion left.
  void tighten_uncounted_bound(uint64_t loose_seen);
  // Swaps every shard's table for an empty one; the taken tables in hash-range order.
  std::vector<PostingTable> take_generation();

  SpillDir spill_dir_;      // first member: removed after everything else is released
  std::mutex spill_mutex_;  // held while a generation is taken and written
  std::mutex spill_job_mutex_;
  std::shared_ptr<SpillJob> spill_job_;  // the generation being written, for helpers
  mutable std::mutex segments_mutex_;
  std::vector<SpillSegment> segments_;
  std::optional<common::Error> spill_error_;
  std::unique_ptr<ngrams::NgramScheme> scheme_;
  std::mutex gate_;               // taken before generation_, so that a spill is not starved
  std::shared_mutex generation_;  // shared: inserting a document; exclusive: swapping the map
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> estimated_bytes_{0};
  std::atomic<uint64_t> held_bytes_{0};  // the filling generation's table memory
  // Set once, under the exclusive lock of generation_; stays set.
  std::atomic<bool> counting_{false};
  // A bound of the estimate while nothing counts: 76 bytes per posting logged since the tables'
  // sketches last bounded it.
  std::atomic<uint64_t> uncounted_bound_{0};
  std::mutex tightening_;  // one thread tightens the bound at a time
  // Counting starts once the tight bound is within this fraction (1/16) of the limit; past the
  // limit by as much, insertions wait for a tightening under way.
  static constexpr uint64_t kCountWithin = 16;
  unsigned counting_threads_ = 1;
  uint64_t limit_bytes_;
  std::atomic<uint64_t> next_segment_{0};
  uint64_t seed_;
  size_t initial_shard_keys_;
};

}  // namespace dovra::postings
