#include "dovra/builder/repeated_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/fatal.h"
#include "dovra/ngrams/crc32c.h"

namespace dovra::builder {
namespace {

constexpr size_t kMinEntries = 64;
// Lines are about thirty bytes long: room for one in sixteen bytes keeps the set at most half
// full for most documents.
constexpr size_t kBytesPerEntry = 16;
// A set past this many entries (a document above 256 KB) is not kept for the next documents.
constexpr size_t kKeptEntries = size_t{1} << 14;

}  // namespace

void RepeatedLines::start(std::string_view content) {
  common::check(content.size() < UINT32_MAX, "document too large for its line set");
  content_ = content;
  const size_t entries = std::bit_ceil(std::max(content.size() / kBytesPerEntry, kMinEntries));
  entries_.assign(entries, Entry{});  // reuses the capacity
  mask_ = entries - 1;
  size_ = 0;
}

bool RepeatedLines::seen_before(std::string_view line) {
  common::check(!line.empty(), "an empty line in the line set");
  const uint32_t hash = ngrams::crc32c(line);
  const auto length = static_cast<uint32_t>(line.size());
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Entry entry = entries_[i];
    if (entry.end == 0) {
      entries_[i] =
          Entry{hash, length, static_cast<uint32_t>(line.data() + line.size() - content_.data())};
      if (++size_ > entries_.size() / 2)
        grow();
      return false;
    }
    if (entry.hash == hash && entry.length == length &&
        std::memcmp(content_.data() + entry.end - length, line.data(), length) == 0) {
      return true;
    }
  }
}

void RepeatedLines::grow() {
  std::vector<Entry> old(2 * entries_.size());
  old.swap(entries_);
  mask_ = entries_.size() - 1;
  for (const Entry& entry : old) {
    if (entry.end == 0)
      continue;
    size_t i = entry.hash & mask_;
    while (entries_[i].end != 0)
      i = (i + 1) & mask_;
    entries_[i] = entry;
  }
}

void RepeatedLines::trim() {
  if (entries_.capacity() > kKeptEntries) {
    entries_ = std::vector<Entry>();
    mask_ = 0;
    size_ = 0;
  }
}

}  // namespace dovra::builder
