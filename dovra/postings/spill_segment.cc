#include "dovra/postings/spill_segment.h"

#include <bit>
#include <cstring>
#include <utility>

#include "common/fatal.h"
#include "dovra/postings/radix_sort.h"

namespace dovra {
namespace {

// What a read past the end of the file reports; a count that claims more bytes than the file
// has left is the same fault.
common::Error truncated() {
  return common::Error("failed to fill whole buffer");
}

uint32_t from_le(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else {
    return std::byteswap(v);
  }
}

common::Status write_ids(platform::BufferedWriter& writer, std::span<const uint32_t> ids) {
  if constexpr (std::endian::native == std::endian::little) {
    return writer.write(std::as_bytes(ids));
  } else {
    for (const uint32_t id : ids) {
      if (auto s = writer.write_u32_le(id); !s)
        return s;
    }
    return {};
  }
}

}  // namespace

std::string spill_segment_name(uint64_t n) {
  return "segment_" + std::to_string(n) + ".bin";
}

void sorted_slots(const PostingTable& table, std::vector<uint64_t>& order,
                  std::vector<uint64_t>& scratch) {
  order.clear();
  order.reserve(table.size());
  const auto slots = table.slots();
  common::check(slots.size() <= UINT32_MAX, "posting table too large");
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].count != 0)
      order.push_back(pack_key(slots[i].key, static_cast<uint32_t>(i)));
  }
  sort_by_key(order, scratch);
}

common::Status write_spill_segment(const std::string& path, std::span<PostingTable> tables) {
  uint64_t entries = 0;
  for (const PostingTable& table : tables)
    entries += table.size();
  common::check(entries <= UINT32_MAX, "too many n-grams for one spill segment");

  auto file = platform::File::create(path);
  if (!file) {
    return common::fail("failed to create spill file: " + path, std::move(file.error()));
  }
  platform::BufferedWriter writer(std::move(*file), kSpillWriteBufferBytes);
  if (auto s = writer.write_u32_le(static_cast<uint32_t>(entries)); !s)
    return s;

  std::vector<uint64_t> order;
  std::vector<uint64_t> scratch;
  std::vector<uint32_t> ids;
  for (PostingTable& table : tables) {
    sorted_slots(table, order, scratch);
    const auto slots = table.slots();
    for (size_t i = 0; i < order.size(); ++i) {
      // Slots are read in hash order, which is random in the table: fetch ahead, the slot
      // first and its newest id block once the slot has arrived.
      if (i + 16 < order.size())
        __builtin_prefetch(&slots[packed_payload(order[i + 16])]);
      if (i + 8 < order.size())
        PostingTable::prefetch_ids(slots[packed_payload(order[i + 8])]);
      const PostingTable::Slot& slot = slots[packed_payload(order[i])];
      ids.clear();
      PostingTable::append_ids(slot, ids);
      sort_ids(ids.data(), ids.data() + ids.size());
      const uint32_t header[2] = {from_le(slot.key), from_le(slot.count)};
      if (auto s = writer.write(std::as_bytes(std::span(header))); !s)
        return s;
      if (auto s = write_ids(writer, ids); !s)
        return s;
    }
    table = PostingTable();
  }
  // A close that fails may have lost data as surely as a failed write.
  return writer.close();
}

common::Result<SegmentReader> SegmentReader::open(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file) {
    return common::fail("failed to open spill file: " + path, std::move(file.error()));
  }
  auto size = file->size();
  if (!size)
    return common::fail(std::move(size.error()));
  platform::BufferedReader reader(std::move(*file), kSpillReadBufferBytes);
  auto count = reader.read_u32_le();
  if (!count)
    return common::fail(std::move(count.error()));
  return SegmentReader(std::move(reader), path, *count, *size >= 4 ? *size - 4 : 0);
}

common::Result<bool> SegmentReader::read_header() {
  if (remaining_ == 0)
    return false;
  if (bytes_left_ < 8)
    return common::fail(truncated());
  uint32_t header[2];
  if (auto s = reader_.read_exact(std::as_writable_bytes(std::span(header))); !s) {
    return common::fail(std::move(s.error()));
  }
  bytes_left_ -= 8;
  const uint32_t hash = from_le(header[0]);
  if (has_entry_ && hash <= hash_) {
    return common::fail("n-gram hashes out of order in spill file: " + path_);
  }
  hash_ = hash;
  count_ = from_le(header[1]);
  has_entry_ = true;
  --remaining_;
  return true;
}

common::Status SegmentReader::read_ids(std::vector<uint32_t>& out) {
  const uint64_t bytes = uint64_t{count_} * 4;
  if (bytes > bytes_left_)
    return common::fail(truncated());
  const size_t old_size = out.size();
  out.resize(old_size + count_);
  auto target = std::span(out).subspan(old_size);
  if (auto s = reader_.read_exact(std::as_writable_bytes(target)); !s)
    return s;
  bytes_left_ -= bytes;
  if constexpr (std::endian::native != std::endian::little) {
    for (uint32_t& id : target)
      id = from_le(id);
  }
  return {};
}

}  // namespace dovra
