#include "dovra/postings/spillable_index.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "dovra/platform/fs.h"
#include "dovra/platform/system.h"
#include "dovra/postings/spill_segment.h"

namespace dovra {

uint64_t memory_limit_bytes(uint64_t memory_limit_mb) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t bytes = memory_limit_mb > kMax / kMiB ? kMax : memory_limit_mb * kMiB;
  return std::max(bytes, kMinMemoryLimitMb * kMiB);
}

SpillableIndex::SpillableIndex(std::unique_ptr<NgramScheme> scheme, uint64_t memory_limit_mb,
                               SpillDir dir)
    : SpillableIndex(std::move(scheme), ExactLimit{memory_limit_bytes(memory_limit_mb)},
                     std::move(dir)) {}

SpillableIndex::SpillableIndex(std::unique_ptr<NgramScheme> scheme, ExactLimit limit, SpillDir dir)
    : spill_dir_(std::move(dir)),
      scheme_(std::move(scheme)),
      shards_(std::make_unique<Shard[]>(kShardCount)),
      limit_bytes_(limit.bytes),
      seed_(platform::random_u64()) {
  // Room for as many n-grams as the budget can count, all of them in a single document.
  const uint64_t keys = std::min(limit_bytes_ / PostingTable::kNgramEntryCost, kMaxInitialKeys);
  initial_shard_keys_ = static_cast<size_t>(keys / kShardCount);
  for (size_t i = 0; i < kShardCount; ++i) {
    shards_[i].table = PostingTable(initial_shard_keys_, seed_);
  }
}

SpillableIndex::~SpillableIndex() = default;

common::Status SpillableIndex::insert_postings(uint32_t document_id,
                                               std::span<const uint32_t> hashes) {
  uint64_t cost = 0;
  {
    std::shared_lock generation = [this] {
      std::lock_guard gate(gate_);
      return std::shared_lock(generation_);
    }();
    const size_t n = hashes.size();
    for (size_t i = 0; i < n;) {
      const unsigned s = shard_of(hashes[i]);
      size_t end = i + 1;
      while (end < n && shard_of(hashes[end]) == s)
        ++end;
      Shard& shard = shards_[s];
      std::lock_guard lock(shard.mutex);
      for (; i < end; ++i)
        cost += shard.table.add(hashes[i], document_id);
    }
  }
  estimated_bytes_.fetch_add(cost, std::memory_order_relaxed);
  return spill_if_needed();
}

std::vector<PostingTable> SpillableIndex::take_generation() {
  std::vector<PostingTable> taken;
  taken.reserve(kShardCount);
  std::lock_guard gate(gate_);
  std::unique_lock generation(generation_);
  for (size_t i = 0; i < kShardCount; ++i) {
    PostingTable& table = shards_[i].table;
    // The next generation is likely to need what this one held.
    const size_t keys = std::max(initial_shard_keys_, table.size());
    taken.push_back(std::exchange(table, PostingTable(keys, seed_)));
  }
  estimated_bytes_.store(0, std::memory_order_relaxed);
  return taken;
}

common::Status SpillableIndex::spill_if_needed() {
  if (estimated_bytes_.load(std::memory_order_relaxed) < limit_bytes_)
    return {};
  std::vector<PostingTable> taken = take_generation();
  if (std::ranges::all_of(taken, [](const PostingTable& t) { return t.empty(); }))
    return {};

  const uint64_t n = next_segment_.fetch_add(1);
  std::string path = platform::join_path(spill_dir_.path(), spill_segment_name(n));
  auto written = write_spill_segment(path, taken);
  taken.clear();
  std::lock_guard lock(segments_mutex_);
  if (!written) {
    if (!spill_error_)
      spill_error_ = written.error();
    return written;
  }
  segments_.push_back(std::move(path));
  return {};
}

std::vector<std::string> SpillableIndex::segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

std::optional<common::Error> SpillableIndex::spill_error() const {
  std::lock_guard lock(segments_mutex_);
  return spill_error_;
}

}  // namespace dovra
