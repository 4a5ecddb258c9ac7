#include "dovra/postings/merged_postings.h"

#include <algorithm>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "dovra/postings/radix_sort.h"
#include "platform/system.h"

namespace dovra::postings {
namespace {

constexpr size_t kNoPart = SIZE_MAX;
// More producers than this only add idle threads: the consumer is the slower side.
constexpr unsigned kMaxProducers = 64;
// Parts a producer may run ahead of the consumer, per producer.
constexpr size_t kPartsAheadPerProducer = 4;
// How far ahead the consumer fetches the ids of the entries it will hand out.
constexpr size_t kPrefetchEntries = 8;

// Makes the ids of one entry ascending and distinct in place; returns those kept. A single
// segment's ids are sorted already; a memory list is in insertion order, nearly sorted; the ids
// of several sources come one generation after another, so they are nearly sorted as a whole too.
std::span<uint32_t> normalized(std::span<uint32_t> ids) {
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end())
    return ids;
  sort_ids(ids.data(), ids.data() + ids.size());
  return ids.first(static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin()));
}

// Where the run of equal hashes that starts at hashes[i] ends.
inline size_t hash_run_end(std::span<const uint32_t> hashes, size_t i) {
  const uint32_t hash = hashes[i];
  while (++i < hashes.size() && hashes[i] == hash) {
  }
  return i;
}

// The same, and whether the ids of the run ascend (checked as the run is found).
inline size_t hash_run_end(std::span<const uint32_t> hashes, std::span<const uint32_t> ids,
                           size_t i, bool& ascending) {
  const uint32_t hash = hashes[i];
  bool rising = true;
  while (++i < hashes.size() && hashes[i] == hash)
    rising &= ids[i] > ids[i - 1];
  ascending = rising;
  return i;
}

}  // namespace

MergedPostings::~MergedPostings() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& producer : producers_)
    producer.join();
  // The members go in reverse order: segment files, then the map, then the directory.
}

void MergedPostings::start_producers() {
  started_ = true;
  const unsigned threads = std::min(producer_threads_, kMaxProducers);
  const size_t window = threads <= 1 ? 1 : kPartsAheadPerProducer * threads;
  slots_.resize(window);
  slot_part_.assign(window, kNoPart);
  if (threads <= 1)
    return;
  producers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i)
      producers_.emplace_back([this] { run_producer(); });
  } catch (const std::system_error&) {
    // Fewer producers, or none: the consumer then produces the parts itself.
  }
}

void MergedPostings::run_producer() {
  Scratch scratch;
  const size_t window = slots_.size();
  for (;;) {
    size_t part = 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] {
        return stopping_ || failed_ || next_claim_ == kPartCount || next_claim_ < reading_ + window;
      });
      if (stopping_ || failed_ || next_claim_ == kPartCount)
        return;
      part = next_claim_++;
    }
    Part& out = slots_[part % window];
    produce(part, out, scratch);
    {
      std::lock_guard lock(mutex_);
      slot_part_[part % window] = part;
      if (out.error)
        failed_ = true;
    }
    produced_.notify_one();
    group_ahead(part >> kLocalBits);
  }
}

uint32_t MergedPostings::memory_part(size_t part, Scratch& scratch) {
  const size_t shard_index = part >> kLocalBits;
  await_grouped(shard_index);
  const MemoryShard& shard = memory_[shard_index];
  const size_t local = part & (kPartsPerShard - 1);
  sort_apart_by_key(std::span(shard.postings.data() + shard.part_begin[local],
                              shard.postings.data() + shard.part_begin[local + 1]),
                    scratch.memory_hashes, scratch.memory_ids, scratch.sort_first,
                    scratch.sort_second);
  return shard.part_keys[local];
}

void MergedPostings::await_grouped(size_t shard_index) {
  MemoryShard& shard = memory_[shard_index];
  if (try_group(shard))
    return;
  uint32_t state = shard.state.load(std::memory_order_acquire);
  if (state == MemoryShard::kGrouped)
    return;
  group_ahead(shard_index);
  while ((state = shard.state.load(std::memory_order_acquire)) != MemoryShard::kGrouped)
    shard.state.wait(state, std::memory_order_acquire);
}

void MergedPostings::group_ahead(size_t shard_index) {
  const size_t last = std::min(shard_index + kGroupAhead, SpillableIndex::kShardCount - 1);
  for (size_t next = shard_index + 1; next <= last; ++next) {
    if (try_group(memory_[next]))
      return;
  }
}

bool MergedPostings::try_group(MemoryShard& shard) {
  uint32_t expected = MemoryShard::kUngrouped;
  if (shard.state.load(std::memory_order_relaxed) != expected ||
      !shard.state.compare_exchange_strong(expected, MemoryShard::kGrouping,
                                           std::memory_order_acquire)) {
    return false;
  }
  // The table's keys give each part's hashes, and a first pass over the log its postings; a
  // second pass then puts each posting into its part's group. The table goes once grouped.
  constexpr uint32_t kLocalMask = kPartsPerShard - 1;
  std::array<uint64_t, kPartsPerShard> at{};
  shard.table.for_each_posting([&](uint32_t key, uint32_t) { ++at[part_of(key) & kLocalMask]; });
  if (shard.table.counting()) {
    shard.table.for_each_key([&](uint32_t key) { ++shard.part_keys[part_of(key) & kLocalMask]; });
  } else {
    // Not counted: a part has at most as many hashes as postings.
    for (size_t local = 0; local < kPartsPerShard; ++local)
      shard.part_keys[local] = static_cast<uint32_t>(at[local]);
  }
  uint64_t offset = 0;
  for (size_t local = 0; local < kPartsPerShard; ++local) {
    shard.part_begin[local] = offset;
    offset += std::exchange(at[local], offset);
  }
  shard.part_begin[kPartsPerShard] = offset;
  common::check(offset == shard.table.postings(), "posting counts out of step");
  shard.postings = take_group_buffer(offset);
  uint64_t* const postings = shard.postings.data();
  shard.table.for_each_posting([&](uint32_t key, uint32_t id) {
    postings[at[part_of(key) & kLocalMask]++] = pack_key(key, id);
  });
  shard.table = PostingTable();
  shard.state.store(MemoryShard::kGrouped, std::memory_order_release);
  shard.state.notify_all();
  return true;
}

MergedPostings::GroupBuffer MergedPostings::take_group_buffer(size_t size) {
  {
    std::lock_guard lock(group_buffers_mutex_);
    for (GroupBuffer& buffer : group_buffers_) {
      if (buffer.capacity >= size) {
        GroupBuffer taken = std::move(buffer);
        buffer = std::move(group_buffers_.back());
        group_buffers_.pop_back();
        return taken;
      }
    }
  }
  // Shards are of about one size: some room to spare lets a buffer serve the next ones.
  const size_t capacity = size + size / 8;
  if (capacity * sizeof(uint64_t) >= platform::kHugePageBytes) {
    auto block = platform::PageBlock::allocate(capacity * sizeof(uint64_t));
    common::check(block.has_value(), "out of memory for grouping postings");
    return GroupBuffer{nullptr, std::move(*block), capacity};
  }
  return GroupBuffer{std::make_unique_for_overwrite<uint64_t[]>(capacity), {}, capacity};
}

void MergedPostings::part_done_with_memory(size_t part) {
  MemoryShard& shard = memory_[part >> kLocalBits];
  if (shard.parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(group_buffers_mutex_);
    group_buffers_.push_back(std::move(shard.postings));
  }
}

void MergedPostings::produce(size_t part, Part& out, Scratch& scratch) {
  out.entries.clear();
  out.hashes.clear();
  out.sizes.clear();
  out.records.clear();
  out.error.reset();
  const auto emit = [&](uint32_t hash, std::span<uint32_t> ids) {
    if (encoder_ != nullptr) {
      out.hashes.push_back(hash);
      out.sizes.push_back(encoder_(ids, out.records));
      return;
    }
    PostingEntry& entry = out.entries.emplace_back();
    entry.ngram_hash = hash;
    entry.ids.append(ids);
  };

  const uint32_t memory_keys = memory_part(part, scratch);
  const std::span<const uint32_t> memory_hashes = scratch.memory_hashes;
  const std::span<uint32_t> memory_ids = scratch.memory_ids;
  out.source_entries = memory_keys;

  const auto memory_source = static_cast<uint32_t>(segments_.size());
  if (segments_.empty()) {
    if (!memory_counted_) {
      // memory_keys only bounds the hashes: the buffers grow as needed.
    } else if (encoder_ != nullptr) {
      out.hashes.reserve(memory_keys);
      out.sizes.reserve(memory_keys);
    } else {
      out.entries.reserve(memory_keys);
    }
    // Each hash's ids are used where the sort left them.
    bool ascending = true;
    for (size_t i = 0; i < memory_hashes.size();) {
      const size_t end = hash_run_end(memory_hashes, memory_ids, i, ascending);
      const std::span<uint32_t> ids = memory_ids.subspan(i, end - i);
      emit(memory_hashes[i], ascending ? ids : normalized(ids));
      i = end;
    }
    part_done_with_memory(part);
    return;
  }

  std::vector<uint64_t>& heap = scratch.heap;
  heap.clear();
  const auto push = [&heap](uint32_t hash, uint32_t source) {
    heap.push_back(pack_key(hash, source));
    std::ranges::push_heap(heap, std::greater<>());
  };
  scratch.buffers.resize(segments_.size());
  scratch.readers.clear();
  std::optional<common::Error> pending;
  for (uint32_t source = 0; source < memory_source; ++source) {
    out.source_entries += segments_[source].part_entries(part);
    SegmentPartReader& reader =
        scratch.readers.emplace_back(segments_[source], part, scratch.buffers[source]);
    if (pending)
      continue;
    auto more = reader.read_header();
    if (!more) {
      pending = std::move(more.error());
    } else if (*more) {
      push(reader.hash(), source);
    }
  }
  if (pending) {
    out.error = std::move(pending);
    part_done_with_memory(part);
    return;
  }
  size_t memory_next = 0;
  if (!memory_hashes.empty())
    push(memory_hashes[0], memory_source);

  std::vector<uint32_t>& ids = scratch.ids;
  while (!heap.empty()) {
    const uint32_t hash = packed_key(heap.front());
    ids.clear();
    while (!heap.empty() && packed_key(heap.front()) == hash) {
      std::ranges::pop_heap(heap, std::greater<>());
      const uint32_t source = packed_payload(heap.back());
      heap.pop_back();
      if (source == memory_source) {
        const size_t end = hash_run_end(memory_hashes, memory_next);
        ids.insert(ids.end(), memory_ids.begin() + static_cast<ptrdiff_t>(memory_next),
                   memory_ids.begin() + static_cast<ptrdiff_t>(end));
        memory_next = end;
        if (memory_next < memory_hashes.size())
          push(memory_hashes[memory_next], memory_source);
        continue;
      }
      SegmentPartReader& reader = scratch.readers[source];
      if (auto read = reader.read_ids(ids); !read) {
        out.error = std::move(read.error());
        part_done_with_memory(part);
        return;
      }
      // A failed header read leaves the entry being assembled complete (later entries of
      // this source have greater hashes): the failure follows it.
      auto more = reader.read_header();
      if (!more) {
        if (!pending)
          pending = std::move(more.error());
      } else if (*more) {
        push(reader.hash(), source);
      }
    }
    ids.resize(normalized(ids).size());
    emit(hash, ids);
    if (pending) {
      out.error = std::move(pending);
      break;
    }
  }
  part_done_with_memory(part);
}

bool MergedPostings::next_part() {
  if (!started_)
    start_producers();
  const size_t window = slots_.size();
  if (current_ != nullptr) {
    current_ = nullptr;
    if (producers_.empty()) {
      ++reading_;
    } else {
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        slot_part_[reading_ % window] = kNoPart;
        ++reading_;
        // Waking a producer is a system call: let them sleep until half the window is free,
        // then wake them all at once.
        wake = reading_ + window - next_claim_ >= (window + 1) / 2;
      }
      if (wake)
        room_.notify_all();
    }
  }
  if (reading_ == kPartCount)
    return false;
  Part& part = slots_[reading_ % window];
  if (producers_.empty()) {
    produce(reading_, part, own_scratch_);
  } else {
    std::unique_lock lock(mutex_);
    produced_.wait(lock, [&] { return slot_part_[reading_ % window] == reading_; });
  }
  current_ = &part;
  cursor_ = 0;
  source_entries_left_ -= part.source_entries;
  return true;
}

std::pair<size_t, std::optional<size_t>> MergedPostings::size_hint() const {
  if (ended_)
    return {0, 0};
  uint64_t upper = source_entries_left_;
  if (current_ != nullptr)
    upper += (current_->size() - cursor_) + (current_->error ? 1 : 0);
  const auto at_most = static_cast<size_t>(upper);
  if (segments_.empty() && memory_counted_)
    return {at_most, at_most};
  return {at_most == 0 ? 0 : 1, at_most};
}

MergedPostings::Part* MergedPostings::part_with_entries(std::optional<common::Error>& error) {
  if (ended_)
    return nullptr;
  while (current_ == nullptr || cursor_ == current_->size()) {
    if (current_ != nullptr && current_->error) {
      ended_ = true;
      error = std::move(current_->error);
      return nullptr;
    }
    if (!next_part()) {
      ended_ = true;
      return nullptr;
    }
  }
  return current_;
}

bool MergedPostings::encode_with(RecordEncoder encoder) {
  if (started_)
    return false;
  encoder_ = encoder;
  return true;
}

std::optional<common::Result<EncodedRecords>> MergedPostings::next_encoded() {
  common::check(encoder_ != nullptr, "next_encoded without an encoder");
  std::optional<common::Error> error;
  const Part* part = part_with_entries(error);
  if (part == nullptr) {
    if (error)
      return common::Result<EncodedRecords>(std::unexpected(std::move(*error)));
    return std::nullopt;
  }
  cursor_ = part->size();
  return common::Result<EncodedRecords>(
      EncodedRecords{part->hashes, part->sizes, part->records.bytes()});
}

std::optional<common::Result<PostingEntry>> MergedPostings::next() {
  common::check(encoder_ == nullptr, "next on a stream that hands out records");
  std::optional<common::Error> error;
  if (part_with_entries(error) == nullptr) {
    if (error)
      return common::Result<PostingEntry>(std::unexpected(std::move(*error)));
    return std::nullopt;
  }
  // The entries were made on another core: ask for a later entry's ids early.
  const std::vector<PostingEntry>& entries = current_->entries;
  if (cursor_ + kPrefetchEntries < entries.size())
    __builtin_prefetch(entries[cursor_ + kPrefetchEntries].ids.data());
  return common::Result<PostingEntry>(std::move(current_->entries[cursor_++]));
}

common::Result<std::unique_ptr<MergedPostings>> into_merged_postings(
    std::unique_ptr<SpillableIndex> index, unsigned producer_threads) {
  static_assert(kPartBits >= SpillableIndex::kShardBits, "a part lies within one shard");
  if (auto error = index->spill_error())
    return common::fail(std::move(*error));

  std::vector<SpillSegment> segments = std::move(index->segments_);
  std::unique_ptr<MergedPostings> merged(new MergedPostings(std::move(index->spill_dir_)));
  merged->memory_ = std::make_unique<MergedPostings::MemoryShard[]>(SpillableIndex::kShardCount);
  for (size_t i = 0; i < SpillableIndex::kShardCount; ++i) {
    MergedPostings::MemoryShard& shard = merged->memory_[i];
    shard.table = std::move(index->shards_[i].table);
    shard.parts_left.store(kPartCount / SpillableIndex::kShardCount, std::memory_order_relaxed);
    // A table that did not count bounds its hashes by its postings.
    if (!shard.table.counting())
      merged->memory_counted_ = false;
    merged->source_entries_left_ +=
        shard.table.counting() ? shard.table.size() : shard.table.postings();
  }
  index.reset();  // the scheme goes with it

  common::check(segments.size() < UINT32_MAX, "too many spill segments");
  if (!segments.empty())
    platform::raise_open_file_limit();  // every segment stays open
  merged->segments_.reserve(segments.size());
  for (SpillSegment& segment : segments) {
    auto file = SegmentFile::open(std::move(segment));
    if (!file)
      return common::fail(std::move(file.error()));  // releases the directory
    merged->source_entries_left_ += file->entry_count();
    merged->segments_.push_back(std::move(*file));
  }
  merged->producer_threads_ = producer_threads;
  return merged;
}

}  // namespace dovra::postings
