#include "dovra/postings/spillable_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "dovra/postings/spill_segment.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace dovra::postings {

uint64_t memory_limit_bytes(uint64_t memory_limit_mb) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t bytes = memory_limit_mb > kMax / kMiB ? kMax : memory_limit_mb * kMiB;
  return std::max(bytes, kMinMemoryLimitMb * kMiB);
}

SpillableIndex::SpillableIndex(std::unique_ptr<ngrams::NgramScheme> scheme,
                               uint64_t memory_limit_mb, SpillDir dir)
    : SpillableIndex(std::move(scheme), ExactLimit{memory_limit_bytes(memory_limit_mb)},
                     std::move(dir)) {}

SpillableIndex::SpillableIndex(std::unique_ptr<ngrams::NgramScheme> scheme, ExactLimit limit,
                               SpillDir dir)
    : spill_dir_(std::move(dir)),
      scheme_(std::move(scheme)),
      shards_(std::make_unique<Shard[]>(kShardCount)),
      limit_bytes_(limit.bytes),
      seed_(platform::random_u64()) {
  // Room for as many n-grams as fit the budget when every list holds a single id.
  const uint64_t keys = std::min(limit_bytes_ / PostingTable::kNgramEntryCost, kMaxInitialKeys);
  initial_shard_keys_ = static_cast<size_t>(keys / kShardCount);
  const GenerationPools pools = make_generation_pools();
  for (size_t i = 0; i < kShardCount; ++i)
    shards_[i].table = PostingTable(initial_shard_keys_, seed_, pool_of(pools, i), false);
}

SpillableIndex::GenerationPools SpillableIndex::make_generation_pools() {
  GenerationPools pools;
  for (auto& pool : pools)
    pool = std::make_shared<PagePool>();
  return pools;
}

std::shared_ptr<PagePool> SpillableIndex::pool_of(const GenerationPools& pools, size_t shard) {
  return pools[shard / (kShardCount / kPoolsPerGeneration)];
}

SpillableIndex::~SpillableIndex() = default;

common::Status SpillableIndex::insert_postings(uint32_t document_id,
                                               std::span<const uint32_t> hashes) {
  uint64_t cost = 0;
  uint64_t held = 0;  // bytes the tables took for this document
  bool counted = true;
  // Under the shard's lock: adds the run to the table, counting its cost and its new memory.
  const auto add_run = [&](PostingTable& table, std::span<const uint32_t> run) {
    const uint64_t before = table.reserved_bytes();
    cost += table.add_all(run, document_id);
    held += table.reserved_bytes() - before;
  };
  {
    std::shared_lock generation = [this] {
      std::lock_guard gate(gate_);
      return std::shared_lock(generation_);
    }();
    counted = counting_.load(std::memory_order_relaxed);  // fixed while the lock is held
    // The hashes are grouped by shard, so each shard's share is one run. Runs whose shard is busy
    // are put off and retried; only a pass that finds every remaining shard busy waits for one.
    struct Run {
      uint32_t begin;
      uint32_t end;
    };
    std::array<Run, kShardCount> runs;
    size_t pending = 0;
    const auto n = static_cast<uint32_t>(hashes.size());
    for (uint32_t i = 0; i < n;) {
      const unsigned s = shard_of(hashes[i]);
      uint32_t end = i + 1;
      while (end < n && shard_of(hashes[end]) == s)
        ++end;
      if (pending == kShardCount) {
        // Ungrouped input: no more room to put runs off.
        std::lock_guard lock(shards_[s].mutex);
        add_run(shards_[s].table, hashes.subspan(i, end - i));
      } else {
        runs[pending++] = Run{i, end};
      }
      i = end;
    }
    while (pending > 0) {
      size_t kept = 0;
      for (size_t r = 0; r < pending; ++r) {
        const Run run = runs[r];
        Shard& shard = shards_[shard_of(hashes[run.begin])];
        if (!shard.mutex.try_lock()) {
          runs[kept++] = run;
          continue;
        }
        std::lock_guard lock(shard.mutex, std::adopt_lock);
        add_run(shard.table, hashes.subspan(run.begin, run.end - run.begin));
      }
      if (kept == pending) {
        const Run run = runs[--kept];
        Shard& shard = shards_[shard_of(hashes[run.begin])];
        std::lock_guard lock(shard.mutex);
        add_run(shard.table, hashes.subspan(run.begin, run.end - run.begin));
      }
      pending = kept;
    }
  }
  estimated_bytes_.fetch_add(cost, std::memory_order_relaxed);
  held_bytes_.fetch_add(held, std::memory_order_relaxed);
  if (!counted) {
    const uint64_t bound = PostingTable::kNgramEntryCost * hashes.size();
    const uint64_t loose = uncounted_bound_.fetch_add(bound, std::memory_order_release) + bound;
    if (loose >= limit_bytes_)
      tighten_uncounted_bound(loose);
  }
  return spill_if_needed();
}

void SpillableIndex::tighten_uncounted_bound(uint64_t loose_seen) {
  // One thread tightens at a time. The others go on inserting meanwhile (the bound of their
  // insertions stays, and the next one looks again), but not past the limit by a sixteenth: then
  // they wait for it. Otherwise a tightening thread that the system puts aside for a while would
  // leave the tables growing with nothing checking them.
  std::unique_lock tightening(tightening_, std::try_to_lock);
  if (!tightening.owns_lock()) {
    if (loose_seen < limit_bytes_ + limit_bytes_ / kCountWithin)
      return;
    tightening.lock();
  }
  if (uncounted_bound_.load(std::memory_order_acquire) < limit_bytes_)
    return;  // tightened meanwhile
  uint64_t tight = 0;
  {
    // Under the shared lock, no spill takes the tables away meanwhile.
    std::shared_lock generation = [this] {
      std::lock_guard gate(gate_);
      return std::shared_lock(generation_);
    }();
    if (counting_.load(std::memory_order_relaxed))
      return;
    // A document adds to the loose bound after its postings are in the tables: everything the
    // bound held so far is in what the sketches bound below. What later documents add stays.
    const uint64_t loose = uncounted_bound_.load(std::memory_order_acquire);
    // Each table's sketch reads what was logged since the last time, under the shard's lock.
    for (size_t i = 0; i < kShardCount; ++i) {
      std::lock_guard lock(shards_[i].mutex);
      tight += shards_[i].table.uncounted_cost_bound();
    }
    if (tight < loose)
      uncounted_bound_.fetch_sub(loose - tight, std::memory_order_relaxed);
  }
  // Near the limit the loose bound would reach it again after ever fewer documents: count.
  if (tight >= limit_bytes_ - limit_bytes_ / kCountWithin)
    start_counting();
}

void SpillableIndex::start_counting() {
  std::lock_guard gate(gate_);
  std::unique_lock generation(generation_);
  if (counting_.load(std::memory_order_relaxed))
    return;
  // The shards are counted by a few threads at once: the other workers wait for the lock.
  std::atomic<size_t> next_shard = 0;
  std::atomic<uint64_t> cost = 0;
  std::atomic<uint64_t> held = 0;
  const auto count_shards = [&] {
    for (size_t i; (i = next_shard.fetch_add(1)) < kShardCount;) {
      PostingTable& table = shards_[i].table;
      const uint64_t before = table.reserved_bytes();
      cost.fetch_add(table.start_counting(), std::memory_order_relaxed);
      held.fetch_add(table.reserved_bytes() - before, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (unsigned t = 1; t < std::min<size_t>(counting_threads_, kShardCount); ++t)
        helpers.emplace_back(count_shards);
    } catch (const std::system_error&) {
      // Fewer helpers: this thread counts the rest.
    }
    count_shards();
  }
  estimated_bytes_.fetch_add(cost.load(), std::memory_order_relaxed);
  held_bytes_.fetch_add(held.load(), std::memory_order_relaxed);
  counting_.store(true, std::memory_order_relaxed);
}

uint64_t SpillableIndex::estimated_bytes() {
  if (!counting_.load(std::memory_order_relaxed))
    start_counting();
  return estimated_bytes_.load(std::memory_order_relaxed);
}

std::vector<PostingTable> SpillableIndex::take_generation() {
  std::vector<PostingTable> taken;
  taken.reserve(kShardCount);
  const GenerationPools pools = make_generation_pools();
  std::lock_guard gate(gate_);
  std::unique_lock generation(generation_);
  for (size_t i = 0; i < kShardCount; ++i) {
    PostingTable& table = shards_[i].table;
    // A later generation starts small and grows: the slot arrays its tables outgrow become log
    // chunks of the same pool, and a generation whose estimate goes to long lists rather than
    // to n-grams does not hold slot arrays sized for many n-grams.
    const size_t keys = initial_shard_keys_ / kLaterGenerationShare;
    taken.push_back(std::exchange(table, PostingTable(keys, seed_, pool_of(pools, i),
                                                      counting_.load(std::memory_order_relaxed))));
  }
  estimated_bytes_.store(0, std::memory_order_relaxed);
  held_bytes_.store(0, std::memory_order_relaxed);
  return taken;
}

bool SpillableIndex::at_limit() const {
  // The held memory grows by whole chunks: a limit below the minimum (in tests) is left to the
  // estimate alone.
  constexpr uint64_t kMinHeldLimit = kMinMemoryLimitMb << 20;
  return estimated_bytes_.load(std::memory_order_relaxed) >= limit_bytes_ ||
         held_bytes_.load(std::memory_order_relaxed) >= std::max(limit_bytes_, kMinHeldLimit);
}

common::Status SpillableIndex::spill_if_needed() {
  if (!at_limit())
    return {};
  // One segment is written at a time: a worker that reaches the limit while another writes
  // waits, so at most two generations are held (one written, one filling) however fast the
  // others insert. Meanwhile it encodes tables of the segment being written, also of one whose
  // writer takes the map after this worker began to wait. The estimate is looked at again once
  // the way is free: if the writer before has taken the map, this worker has nothing to spill.
  constexpr auto kHelpPoll = std::chrono::microseconds(200);
  std::unique_lock writing(spill_mutex_, std::defer_lock);
  while (!writing.try_lock()) {
    std::shared_ptr<SpillJob> job;
    {
      std::lock_guard lock(spill_job_mutex_);
      job = spill_job_;
    }
    if (job != nullptr)
      job->help();  // returns once every table of it is taken
    job.reset();
    std::this_thread::sleep_for(kHelpPoll);
  }
  if (!at_limit())
    return {};
  // A segment needs its tables counted. (Their real memory reaches the limit only long after
  // the bound that starts counting does.)
  if (!counting_.load(std::memory_order_relaxed))
    start_counting();
  std::vector<PostingTable> taken = take_generation();
  if (std::ranges::all_of(taken, [](const PostingTable& t) { return t.empty(); }))
    return {};

  const uint64_t n = next_segment_.fetch_add(1);
  std::string path = platform::join_path(spill_dir_.path(), spill_segment_name(n));
  auto job = std::make_shared<SpillJob>(std::move(taken));
  {
    std::lock_guard lock(spill_job_mutex_);
    spill_job_ = job;
  }
  auto written = write_spill_segment(path, *job);
  {
    std::lock_guard lock(spill_job_mutex_);
    spill_job_.reset();
  }
  job.reset();  // the generation goes, unless a helper still encodes a table of it
  std::lock_guard lock(segments_mutex_);
  if (!written) {
    if (!spill_error_)
      spill_error_ = written.error();
    return common::fail(std::move(written.error()));
  }
  segments_.push_back(SpillSegment{std::move(path), std::move(*written)});
  return {};
}

std::vector<std::string> SpillableIndex::segments() const {
  std::lock_guard lock(segments_mutex_);
  std::vector<std::string> paths;
  paths.reserve(segments_.size());
  for (const SpillSegment& segment : segments_)
    paths.push_back(segment.path);
  return paths;
}

std::optional<common::Error> SpillableIndex::spill_error() const {
  std::lock_guard lock(segments_mutex_);
  return spill_error_;
}

}  // namespace dovra::postings
