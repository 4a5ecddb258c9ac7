#include "dovra/postings/merged_postings.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "dovra/platform/system.h"
#include "dovra/postings/radix_sort.h"

namespace dovra {
namespace {

constexpr size_t kNoPart = SIZE_MAX;
// More producers than this only add idle threads: the consumer is the slower side.
constexpr unsigned kMaxProducers = 64;
// Parts a producer may run ahead of the consumer, per producer.
constexpr size_t kWindowPerProducer = 4;
// How far ahead the consumer fetches the ids of the entries it will hand out.
constexpr size_t kPrefetchEntries = 8;

// Makes the ids of one entry ascending and distinct. A single segment's ids are sorted already;
// a memory list is in insertion order, nearly sorted.
void normalize_ids(std::vector<uint32_t>& ids, size_t sources) {
  uint32_t* const begin = ids.data();
  uint32_t* const end = ids.data() + ids.size();
  if (std::adjacent_find(begin, end, std::greater_equal<>()) == end)
    return;
  if (sources == 1) {
    sort_ids(begin, end);
  } else {
    std::sort(begin, end);
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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
  const size_t window = threads <= 1 ? 1 : kWindowPerProducer * threads;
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
    // Grouping a shard takes several parts' time, and the producers reach a shard together: the
    // one that took a shard's first part groups the next shard while the others finish this one.
    constexpr unsigned kLocalBits = kPartBits - SpillableIndex::kShardBits;
    const size_t shard = part >> kLocalBits;
    if ((part & ((size_t{1} << kLocalBits) - 1)) == 0 && shard + 1 < SpillableIndex::kShardCount)
      group_memory_shard(memory_[shard + 1]);
  }
}

void MergedPostings::memory_part(size_t part, std::vector<uint64_t>& order,
                                 std::vector<uint64_t>& scratch) {
  constexpr unsigned kLocalBits = kPartBits - SpillableIndex::kShardBits;
  constexpr uint32_t kLocalMask = (uint32_t{1} << kLocalBits) - 1;
  MemoryShard& shard = memory_[part >> kLocalBits];
  group_memory_shard(shard);
  const size_t local = part & kLocalMask;
  order.assign(shard.slots.begin() + shard.part_begin[local],
               shard.slots.begin() + shard.part_begin[local + 1]);
  sort_by_key(order, scratch);
}

void MergedPostings::group_memory_shard(MemoryShard& shard) {
  constexpr unsigned kLocalBits = kPartBits - SpillableIndex::kShardBits;
  constexpr uint32_t kLocalMask = (uint32_t{1} << kLocalBits) - 1;
  std::call_once(shard.grouped, [&shard] {
    // One pass over the table puts each slot into its part's group.
    std::vector<uint32_t>& begin = shard.part_begin;
    begin.assign(kLocalMask + 2, 0);
    const auto slots = shard.table.slots();
    common::check(slots.size() <= UINT32_MAX, "posting table too large");
    for (const PostingTable::Slot& slot : slots) {
      if (slot.count != 0)
        ++begin[(part_of(slot.key) & kLocalMask) + 1];
    }
    for (size_t i = 1; i < begin.size(); ++i)
      begin[i] += begin[i - 1];
    std::vector<uint32_t> at(begin.begin(), begin.end() - 1);
    shard.slots.resize(shard.table.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].count != 0) {
        shard.slots[at[part_of(slots[i].key) & kLocalMask]++] =
            pack_key(slots[i].key, static_cast<uint32_t>(i));
      }
    }
  });
}

void MergedPostings::part_done_with_memory(size_t part) {
  MemoryShard& shard = memory_[part >> (kPartBits - SpillableIndex::kShardBits)];
  if (shard.parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    shard.table = PostingTable();
    std::vector<uint64_t>().swap(shard.slots);
  }
}

void MergedPostings::produce(size_t part, Part& out, Scratch& scratch) {
  out.entries.clear();
  out.hashes.clear();
  out.sizes.clear();
  out.records.clear();
  out.error.reset();
  std::vector<uint32_t>& ids = scratch.ids;
  const auto emit = [&](uint32_t hash) {
    if (encoder_ != nullptr) {
      out.hashes.push_back(hash);
      out.sizes.push_back(encoder_(ids, out.records));
      return;
    }
    PostingEntry& entry = out.entries.emplace_back();
    entry.ngram_hash = hash;
    entry.ids.append(ids);
  };

  memory_part(part, scratch.order, scratch.sort_scratch);
  const std::vector<uint64_t>& order = scratch.order;
  out.source_entries = order.size();
  // The part's slots lie at random in the table (hash order is not slot order). They are copied
  // out first, in a loop that does nothing else, so that many of them are fetched at once; the
  // merge below then finds them at hand and only fetches the newest id block of each ahead.
  {
    const auto table = memory_[part >> (kPartBits - SpillableIndex::kShardBits)].table.slots();
    constexpr size_t kGatherAhead = 32;
    scratch.slots.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kGatherAhead < order.size())
        __builtin_prefetch(&table[packed_payload(order[i + kGatherAhead])]);
      scratch.slots[i] = table[packed_payload(order[i])];
    }
  }
  const std::vector<PostingTable::Slot>& slots = scratch.slots;
  const auto prefetch = [&](size_t i) {
    if (i + 16 < slots.size())
      PostingTable::prefetch_ids(slots[i + 16]);
  };

  const auto memory_source = static_cast<uint32_t>(segments_.size());
  if (segments_.empty()) {
    if (encoder_ != nullptr) {
      out.hashes.reserve(order.size());
      out.sizes.reserve(order.size());
    } else {
      out.entries.reserve(order.size());
    }
    for (size_t i = 0; i < order.size(); ++i) {
      prefetch(i);
      ids.clear();
      PostingTable::append_ids(slots[i], ids);
      normalize_ids(ids, 1);
      emit(packed_key(order[i]));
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
  if (!order.empty())
    push(packed_key(order[0]), memory_source);

  while (!heap.empty()) {
    const uint32_t hash = packed_key(heap.front());
    ids.clear();
    size_t sources = 0;
    while (!heap.empty() && packed_key(heap.front()) == hash) {
      std::ranges::pop_heap(heap, std::greater<>());
      const uint32_t source = packed_payload(heap.back());
      heap.pop_back();
      ++sources;
      if (source == memory_source) {
        prefetch(memory_next);
        PostingTable::append_ids(slots[memory_next], ids);
        if (++memory_next < order.size())
          push(packed_key(order[memory_next]), memory_source);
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
    normalize_ids(ids, sources);
    emit(hash);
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
  if (segments_.empty())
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
    merged->source_entries_left_ += shard.table.size();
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

}  // namespace dovra
