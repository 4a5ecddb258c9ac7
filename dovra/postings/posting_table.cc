#include "dovra/postings/posting_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/fatal.h"
#include "dovra/postings/radix_sort.h"

namespace dovra::postings {

void PostingLog::append(std::span<const uint32_t> keys, uint32_t id) {
  const size_t words = kRunHeaderWords + keys.size();
  if (words > left_)
    add_chunk(words);
  Chunk& chunk = chunks_.back();
  uint32_t* const run = chunk.data + chunk.used;
  run[0] = static_cast<uint32_t>(keys.size());
  run[1] = id;
  std::memcpy(run + kRunHeaderWords, keys.data(), keys.size() * sizeof(uint32_t));
  chunk.used += words;
  left_ -= words;
  postings_ += keys.size();
}

void PostingLog::add_chunk(size_t words) {
  // The tail of the old chunk, too short for the run, stays unused.
  common::check(pool_ != nullptr, "posting log without a pool");
  const size_t chunk_words = std::max(words, kChunkWords);
  chunks_.push_back(
      {static_cast<uint32_t*>(pool_->allocate_reused(chunk_words * sizeof(uint32_t))), 0});
  reserved_bytes_ += chunk_words * sizeof(uint32_t);
  left_ = chunk_words;
}

uint32_t PostingTable::count_from(size_t i, uint32_t key) {
  const Slot bits = key_bits(key);
  while (slots_[i] != kFree && (slots_[i] & ~kCountMask) != bits) {
    if (++i == capacity_)
      i = 0;
  }
  Slot& slot = slots_[i];
  const uint32_t count = slot & kCountMask;
  if (count == 0) {
    slot = bits | 1;
    ++size_;
    return kNgramEntryCost;
  }
  if (count != kCountMask)
    ++slot;
  return count < 4 ? 0 : count == 4 ? kPostingSpillCost : kPostingCost;
}

uint64_t PostingTable::add_all(std::span<const uint32_t> keys, uint32_t id) {
  const size_t n = keys.size();
  if (n == 0)
    return 0;
  if (log_.postings() == 0)
    shared_ = keys[0] & kSharedMask;
  uint32_t differing = 0;
  for (const uint32_t key : keys)
    differing |= key ^ shared_;
  common::check((differing & kSharedMask) == 0, "posting table keys differ in their top bits");
  if (pool_ == nullptr) {  // no shared pool: one of the table's own, before the first run
    pool_ = std::make_shared<PagePool>();
    log_ = PostingLog(pool_);
  }
  log_.append(keys, id);
  return counting_ ? count_keys(keys) : 0;
}

uint64_t PostingTable::uncounted_cost_bound() {
  sketched_ = log_.for_each_run_from(sketched_, [this](std::span<const uint32_t> keys, uint32_t) {
    for (const uint32_t key : keys)
      sketch_.add(mix(key));
  });
  // A list costs 76 for its first id, then 0, 0, 0, 32 and 4 for each id after: never more than
  // 8 per id on average after the first. K keys with P postings cost at most 76K + 8(P - K).
  constexpr uint64_t kMaxLaterIdCost = 8;
  constexpr double kSketchMargin = 1.25;
  const uint64_t postings = log_.postings();
  const auto keys =
      std::min(postings, static_cast<uint64_t>(std::ceil(sketch_.estimate() * kSketchMargin)));
  return keys * (kNgramEntryCost - kMaxLaterIdCost) + postings * kMaxLaterIdCost;
}

uint64_t PostingTable::start_counting() {
  if (counting_)
    return 0;
  counting_ = true;
  uint64_t cost = 0;
  log_.for_each_run([&](std::span<const uint32_t> keys, uint32_t) { cost += count_keys(keys); });
  return cost;
}

uint64_t PostingTable::count_keys(std::span<const uint32_t> keys) {
  const size_t n = keys.size();
  // The table grows before the run, never inside it, so that the slots fetched ahead stay valid.
  while (size_ + n > grow_at_)
    grow();
  // Nearly every key's slot misses the cache: fetch the slots well ahead of their use, so that
  // many misses are in flight at once.
  constexpr size_t kFetchAhead = 32;
  std::array<size_t, kFetchAhead> homes;
  const auto fetch = [&](size_t j) {
    const size_t h = home(keys[j]);
    homes[j % kFetchAhead] = h;
    __builtin_prefetch(&slots_[h], 1);
  };
  for (size_t j = 0; j < std::min(n, kFetchAhead); ++j)
    fetch(j);
  uint64_t cost = 0;
  for (size_t j = 0; j < n; ++j) {
    const size_t h = homes[j % kFetchAhead];
    if (j + kFetchAhead < n)
      fetch(j + kFetchAhead);
    cost += count_from(h, keys[j]);
  }
  return cost;
}

void PostingTable::sorted_postings(std::vector<uint64_t>& out,
                                   std::vector<uint64_t>& scratch) const {
  out.clear();
  out.reserve(log_.postings());
  log_.for_each([&out](uint32_t key, uint32_t id) { out.push_back(pack_key(key, id)); });
  sort_by_key(out, scratch);  // stable: the ids of a key stay in the order added
}

size_t take_key_ids(std::span<const uint64_t> postings, size_t i, std::vector<uint32_t>& ids,
                    bool& ascending) {
  const uint32_t key = packed_key(postings[i]);
  // Signed and wider: the first id is above any "previous" one, 0 included.
  int64_t previous = ids.empty() ? -1 : int64_t{ids.back()};
  bool rising = true;
  for (; i < postings.size() && packed_key(postings[i]) == key; ++i) {
    const uint32_t id = packed_payload(postings[i]);
    rising &= int64_t{id} > previous;
    previous = id;
    ids.push_back(id);
  }
  ascending = rising;
  return i;
}

void PostingTable::grow() {
  // Load factor at most 4/5: short probe runs for the misses that add new keys.
  size_t capacity = std::max<size_t>(16, capacity_ * 2);
  if (capacity_ == 0)
    capacity = std::max(capacity, expected_keys_ + expected_keys_ / 4);
  else if (capacity * sizeof(Slot) > platform::kHugePageBytes)
    capacity = capacity_ + capacity_ / 2;  // rounded up to whole huge pages below
  Slot* const old = slots_;
  platform::PageBlock old_large = std::move(large_slots_);
  if (capacity * sizeof(Slot) >= platform::kHugePageBytes) {
    // Fresh pages are zero: every slot free without a pass over them. Large tables grow by half
    // and fill their last huge page: doubling would leave up to half of a big table unused.
    auto block = platform::PageBlock::allocate(capacity * sizeof(Slot));
    common::check(block.has_value(), "out of memory for the posting table");
    large_slots_ = std::move(*block);
    slots_ = static_cast<Slot*>(large_slots_.data());
    capacity = large_slots_.size() / sizeof(Slot);
  } else {
    slots_ = static_cast<Slot*>(pool_->allocate(capacity * sizeof(Slot)));  // zero: all free
  }
  const size_t old_capacity = std::exchange(capacity_, capacity);
  grow_at_ = capacity / 5 * 4;
  // Homes keep their order when the capacity grows, so the new table fills front to back.
  for (size_t j = 0; j < old_capacity; ++j) {
    if (old[j] == kFree)
      continue;
    size_t i = home(key_of(old[j]));
    while (slots_[i] != kFree) {
      if (++i == capacity_)
        i = 0;
    }
    slots_[i] = old[j];
  }
  // An outgrown array of the pool becomes room for log chunks.
  if (old != nullptr && old_large.data() == nullptr)
    pool_->hand_back(old, old_capacity * sizeof(Slot));
}

}  // namespace dovra::postings
