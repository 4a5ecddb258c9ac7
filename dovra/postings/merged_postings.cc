#include "dovra/postings/merged_postings.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/fatal.h"
#include "dovra/platform/system.h"
#include "dovra/postings/radix_sort.h"

namespace dovra {

MergedPostings::~MergedPostings() = default;

void MergedPostings::push(uint32_t hash, uint32_t source) {
  heap_.push_back(pack_key(hash, source));
  std::ranges::push_heap(heap_, std::greater<>());
}

common::Status MergedPostings::take(uint32_t source) {
  if (source < readers_.size())
    return readers_[source].read_ids(ids_);
  const uint64_t item = memory_order_[memory_next_ - 1];
  const PostingTable& table = memory_tables_[SpillableIndex::shard_of(packed_key(item))];
  PostingTable::append_ids(table.slots()[packed_payload(item)], ids_);
  return {};
}

void MergedPostings::refill(uint32_t source) {
  if (source < readers_.size()) {
    SegmentReader& reader = readers_[source];
    auto more = reader.read_header();
    if (!more) {
      // The entry being assembled is complete (later entries of this source have greater
      // hashes); the failure is the next item.
      if (!pending_error_)
        pending_error_ = std::move(more.error());
      return;
    }
    if (*more)
      push(reader.hash(), source);
    return;
  }
  if (memory_next_ < memory_order_.size()) {
    const uint32_t hash = packed_key(memory_order_[memory_next_++]);
    release_memory_shards(SpillableIndex::shard_of(hash));
    push(hash, source);
    if (memory_next_ + 8 < memory_order_.size()) {
      const uint64_t ahead = memory_order_[memory_next_ + 8];
      const PostingTable& table = memory_tables_[SpillableIndex::shard_of(packed_key(ahead))];
      __builtin_prefetch(&table.slots()[packed_payload(ahead)]);
    }
  } else {
    release_memory_shards(memory_tables_.size());
    std::vector<uint64_t>().swap(memory_order_);
    memory_next_ = 0;
  }
}

void MergedPostings::release_memory_shards(size_t shard) {
  for (; memory_released_ < shard; ++memory_released_)
    memory_tables_[memory_released_] = PostingTable();
}

std::pair<size_t, std::optional<size_t>> MergedPostings::size_hint() const {
  if (ended_)
    return {0, 0};
  const size_t memory_left = memory_order_.size() - memory_next_;
  size_t upper = heap_.size() + memory_left + (pending_error_ ? 1 : 0);
  for (const SegmentReader& reader : readers_)
    upper += reader.remaining();
  if (readers_.empty())
    return {upper, upper};
  return {upper == 0 ? 0 : 1, upper};
}

std::optional<common::Result<PostingEntry>> MergedPostings::next() {
  if (ended_)
    return std::nullopt;
  if (pending_error_) {
    ended_ = true;
    return common::Result<PostingEntry>(std::unexpected(std::move(*pending_error_)));
  }
  if (heap_.empty())
    return std::nullopt;

  const uint32_t hash = packed_key(heap_.front());
  ids_.clear();
  size_t sources = 0;
  while (!heap_.empty() && packed_key(heap_.front()) == hash) {
    std::ranges::pop_heap(heap_, std::greater<>());
    const uint32_t source = packed_payload(heap_.back());
    heap_.pop_back();
    if (auto taken = take(source); !taken) {
      ended_ = true;
      return common::Result<PostingEntry>(std::unexpected(std::move(taken.error())));
    }
    refill(source);
    ++sources;
  }
  // A single segment's ids are sorted already; memory lists are not.
  const bool strictly_ascending =
      std::ranges::adjacent_find(ids_, std::greater_equal<>()) == ids_.end();
  if (!strictly_ascending) {
    if (sources == 1) {
      sort_ids(ids_.data(), ids_.data() + ids_.size());
    } else {
      std::ranges::sort(ids_);
    }
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  }
  PostingEntry entry;
  entry.ngram_hash = hash;
  entry.ids.append(ids_);
  return common::Result<PostingEntry>(std::move(entry));
}

common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
    std::unique_ptr<SpillableIndex> index) {
  if (auto error = index->spill_error())
    return common::fail(std::move(*error));

  std::vector<std::string> segments = std::move(index->segments_);
  std::unique_ptr<MergedPostings> merged(new MergedPostings(std::move(index->spill_dir_)));
  merged->memory_tables_.reserve(SpillableIndex::kShardCount);
  for (size_t i = 0; i < SpillableIndex::kShardCount; ++i) {
    merged->memory_tables_.push_back(std::move(index->shards_[i].table));
  }
  index.reset();  // the scheme goes with it

  // Each shard's keys lie below the next shard's: sorting shard by shard sorts them all.
  std::vector<uint64_t> order;
  std::vector<uint64_t> scratch;
  size_t entries = 0;
  for (const PostingTable& table : merged->memory_tables_)
    entries += table.size();
  merged->memory_order_.reserve(entries);
  for (const PostingTable& table : merged->memory_tables_) {
    sorted_slots(table, order, scratch);
    merged->memory_order_.insert(merged->memory_order_.end(), order.begin(), order.end());
  }

  common::check(segments.size() < UINT32_MAX, "too many spill segments");
  if (!segments.empty())
    platform::raise_open_file_limit();  // every segment stays open
  merged->readers_.reserve(segments.size());
  for (const std::string& path : segments) {
    auto reader = SegmentReader::open(path);
    if (!reader)
      return common::fail(std::move(reader.error()));  // releases the directory
    merged->readers_.push_back(std::move(*reader));
  }
  const auto sources = static_cast<uint32_t>(segments.size());
  for (uint32_t source = 0; source <= sources; ++source)
    merged->refill(source);
  return merged;
}

}  // namespace dovra
