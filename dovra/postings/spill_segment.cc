/*
 * Turns a generation's posting tables into one segment file and reads such files back part by
 * part. On the write side, the writer and helper threads claim table indexes from a shared counter
 * and sort and encode each table in memory, while the writer alone appends the results to the file
 * in table order and notes where each part begins. A ready flag per table publishes its bytes to
 * the writer, and the written count opens the window for more encoding. On the read side, a file
 * is opened once and each part gets its own reader, which alternates between an entry's header and
 * its ids.
 */
#include "dovra/postings/spill_segment.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/fatal.h"
#include "common/little_endian.h"
#include "dovra/postings/radix_sort.h"

namespace dovra::postings {
namespace {

// What a read past the end of the file reports; a count that claims more bytes than the file
// has left is the same fault.
common::Error truncated() {
  return common::Error("failed to fill whole buffer");
}

using common::from_little_endian;
using common::to_little_endian;

// The bytes of a table's entries in a segment: each takes its hash and id count, then its ids.
size_t encoded_table_size(size_t entries, size_t postings) {
  // An entry with 3 ids takes 8 + 4 * 3 = 20 bytes.
  return 8 * entries + 4 * postings;
}

}  // namespace

std::string spill_segment_name(uint64_t n) {
  return "segment_" + std::to_string(n) + ".bin";
}

SpillJob::SpillJob(std::vector<PostingTable> tables)
    : tables_(std::move(tables)),
      encoded_(tables_.size()),
      ready_(std::make_unique<std::atomic<uint32_t>[]>(tables_.size())) {
  // The totals are taken up front because encoding empties the tables, while the entry count must
  // be written ahead of all of them.
  for (const PostingTable& table : tables_) {
    entries_ += table.size();
    max_postings_ = std::max<size_t>(max_postings_, table.postings());
    max_bytes_ = std::max<size_t>(max_bytes_, encoded_table_size(table.size(), table.postings()));
  }
}

bool SpillJob::encode_next() {
  size_t i = next_.load(std::memory_order_relaxed);
  do {
    // With nothing written, only tables 0 to 3 may be taken. A failed exchange reloads i, so both
    // limits are checked again before the next try.
    if (i >= tables_.size() || i >= written_.load(std::memory_order_acquire) + kEncodedAhead)
      return false;
  } while (!next_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));

  SortBuffers buffers;
  // Claiming index i makes this thread the sole user of tables_[i] and encoded_[i] until the ready
  // flag is set, so neither needs a lock.
  EncodedTable& out = encoded_[i];
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_sort_.empty()) {
      buffers = std::move(spare_sort_.back());
      spare_sort_.pop_back();
    }
    if (!spare_bytes_.empty()) {
      out.bytes = std::move(spare_bytes_.back());
      spare_bytes_.pop_back();
    }
  }
  if (buffers.postings.capacity() < max_postings_) {
    buffers.postings.reserve(max_postings_);
    buffers.scratch.reserve(max_postings_);
  }
  std::vector<uint64_t>& postings = buffers.postings;
  tables_[i].sorted_postings(postings, buffers.scratch);
  out.size = encoded_table_size(tables_[i].size(), postings.size());
  // Frees the table's memory now that its postings are copied out; its size had to be read before
  // this.
  tables_[i] = PostingTable();
  // Allocating for the largest table, not this one, lets a recycled buffer fit whichever table
  // takes it next.
  if (out.bytes.capacity < out.size) {
    out.bytes.data = std::make_unique_for_overwrite<std::byte[]>(max_bytes_);
    out.bytes.capacity = max_bytes_;
  }
  std::byte* const begin = out.bytes.data.get();
  std::byte* at = begin;
  uint32_t entries = 0;
  // No hash has this part number (the highest is 1023), so the table's first entry records a part
  // start.
  uint32_t part = UINT32_MAX;
  std::vector<uint32_t>& ids = buffers.ids;
  for (size_t k = 0; k < postings.size();) {
    const uint32_t hash = packed_key(postings[k]);
    // Postings are sorted by hash, so a part's entries are consecutive and a change of part number
    // marks its first entry in this table. Hash 0x00400000, for example, is the first of part 1.
    if (part_of(hash) != part) {
      part = part_of(hash);
      out.starts.push_back({part, entries, static_cast<uint64_t>(at - begin)});
    }
    ids.clear();
    bool ascending = true;
    k = take_key_ids(postings, k, ids, ascending);
    if (!ascending)
      sort_ids(ids.data(), ids.data() + ids.size());
    const uint32_t header[2] = {to_little_endian(hash),
                                to_little_endian(static_cast<uint32_t>(ids.size()))};
    std::memcpy(at, header, sizeof(header));
    at += sizeof(header);
    if constexpr (std::endian::native != std::endian::little) {
      for (uint32_t& id : ids)
        id = to_little_endian(id);
    }
    std::memcpy(at, ids.data(), ids.size() * sizeof(uint32_t));
    at += ids.size() * sizeof(uint32_t);
    ++entries;
  }
  // The size was computed from the entry and posting counts, so the loop must have encoded each
  // posting exactly once to end here. The writer relies on it for the length it writes and for the
  // offsets of later tables.
  common::check(at == begin + out.size, "spill table encoded out of size");
  out.entries = entries;
  {
    std::lock_guard lock(spare_mutex_);
    spare_sort_.push_back(std::move(buffers));
  }
  // Release order makes the finished bytes, size and part starts visible to the writer, which
  // loads the flag with acquire in encoded(). Nothing may touch out after this.
  ready_[i].store(1, std::memory_order_release);
  ready_[i].notify_all();
  return true;
}

void SpillJob::help() {
  for (;;) {
    if (encode_next())
      continue;
    // stop() stores next_ before written_, so a thread that loads the final written_ here also
    // sees next_ at the end and returns, instead of waiting for a change that will not come.
    const size_t written = written_.load(std::memory_order_acquire);
    if (next_.load(std::memory_order_relaxed) >= tables_.size())
      return;
    written_.wait(written, std::memory_order_acquire);  // until the window moves
  }
}

const SpillJob::EncodedTable& SpillJob::encoded(size_t i) {
  while (ready_[i].load(std::memory_order_acquire) == 0) {
    // The writer asks for table i when i tables are written, so i lies inside the window. If
    // nothing can be taken, another thread already has table i and will set its flag.
    if (!encode_next())
      ready_[i].wait(0, std::memory_order_acquire);
  }
  return encoded_[i];
}

void SpillJob::written(size_t i) {
  {
    std::lock_guard lock(spare_mutex_);
    // The bytes must be moved out before the reset below, which would free them, and before the
    // window moves, so that a thread it lets in can find them.
    spare_bytes_.push_back(std::move(encoded_[i].bytes));
  }
  encoded_[i] = EncodedTable();
  written_.store(i + 1, std::memory_order_release);
  written_.notify_all();
}

void SpillJob::stop() {
  next_.store(tables_.size(), std::memory_order_relaxed);
  written_.store(tables_.size(), std::memory_order_release);
  written_.notify_all();
}

common::Result<SegmentParts> write_spill_segment(const std::string& path, SpillJob& job) {
  // Whatever way this returns, helpers stop taking tables.
  struct StopOnReturn {
    // Without this, a helper waiting for the window to move would stay blocked after a failed
    // write.
    SpillJob& job;
    ~StopOnReturn() { job.stop(); }
  } const stop_on_return{job};
  const uint64_t entries = job.entries_;
  common::check(entries <= UINT32_MAX, "too many n-grams for one spill segment");

  auto file = platform::File::create(path);
  if (!file) {
    return common::fail("failed to create spill file: " + path, std::move(file.error()));
  }
  platform::BufferedWriter writer(std::move(*file), kSpillWriteBufferBytes);
  if (auto s = writer.write_u32_le(static_cast<uint32_t>(entries)); !s)
    return common::fail(std::move(s.error()));

  SegmentParts parts;
  parts.offset.reserve(kPartCount + 1);
  parts.first_entry.reserve(kPartCount + 1);
  // The entry count fills the first 4 bytes, so the first table starts at byte 4.
  uint64_t offset = 4;
  uint32_t written = 0;
  // Marks every part up to and including `part` as starting at byte `at`, entry `entry`.
  const auto mark_parts_to = [&](size_t part, uint64_t at, uint32_t entry) {
    // Skipped parts get the same mark as the next one and so are empty: if part 0 starts at byte 4
    // and part 3 at byte 40, parts 1, 2 and 3 are all marked 40. A part that continues into a
    // second table keeps its first mark.
    while (parts.offset.size() <= part) {
      parts.offset.push_back(at);
      parts.first_entry.push_back(entry);
    }
  };

  for (size_t t = 0; t < job.tables_.size(); ++t) {
    const SpillJob::EncodedTable& table = job.encoded(t);
    for (const SpillJob::PartStart& start : table.starts)
      mark_parts_to(start.part, offset + start.offset, written + start.entry);
    // An empty table may have no room at all.
    if (table.size > 0) {
      if (auto s = writer.write(std::span(table.bytes.data.get(), table.size)); !s)
        return common::fail(std::move(s.error()));
    }
    offset += table.size;
    written += table.entries;
    job.written(t);
  }
  // Closes the last part and marks any empty parts at the end, giving kPartCount + 1 marks even
  // when there are no entries.
  mark_parts_to(kPartCount, offset, written);
  // A close that fails may have lost data as surely as a failed write.
  if (auto s = writer.close(); !s)
    return common::fail(std::move(s.error()));
  return parts;
}

common::Result<SegmentFile> SegmentFile::open(SpillSegment segment) {
  auto file = platform::File::open_read(segment.path);
  if (!file) {
    return common::fail("failed to open spill file: " + segment.path, std::move(file.error()));
  }
  auto size = file->size();
  if (!size)
    return common::fail(std::move(size.error()));
  uint32_t count = 0;
  std::byte bytes[4];
  auto n = file->read_some_at(bytes, 0);
  if (!n)
    return common::fail(std::move(n.error()));
  if (*n < 4)
    return common::fail(truncated());
  std::memcpy(&count, bytes, 4);
  // Part lookups index these vectors without bounds checks, so their length is settled here.
  common::check(segment.parts.offset.size() == kPartCount + 1 &&
                    segment.parts.first_entry.size() == kPartCount + 1,
                "spill segment without its parts");
  return SegmentFile(std::move(*file), std::move(segment), from_little_endian(count), *size);
}

uint32_t SegmentFile::part_entries(size_t part) const {
  const auto& first = segment_.parts.first_entry;
  // The file's own count caps the recorded marks: with marks 90 and 120 and a count of 100, the
  // part has 10 entries; with a first mark of 110 it has none.
  const uint32_t end = part + 1 == kPartCount ? count_ : std::min(first[part + 1], count_);
  return end > first[part] ? end - first[part] : 0;
}

SegmentPartReader::SegmentPartReader(const SegmentFile& segment, size_t part,
                                     std::vector<std::byte>& buffer)
    : segment_(&segment), part_(static_cast<uint32_t>(part)), buffer_(&buffer) {
  const auto& offset = segment.segment_.parts.offset;
  const uint64_t begin = offset[part];
  const uint64_t end =
      part + 1 == kPartCount ? segment.size_ : std::min(offset[part + 1], segment.size_);
  file_pos_ = begin;
  bytes_left_ = end > begin ? end - begin : 0;
  remaining_ = segment.part_entries(part);
  // The buffer only grows, and holds either the whole part or at least kSpillPartBufferBytes.
  // Either way an 8-byte header fits whenever the part has 8 bytes left.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes_left_, kSpillPartBufferBytes));
  if (buffer.size() < want)
    buffer.resize(want);
}

// Callers first check that the part still has n bytes, since the read is capped at the part's end.
// With 5 unread bytes and n = 8, the 5 move to the front, and at least 3 more are read, up to a
// full buffer.
common::Status SegmentPartReader::fill(size_t n) {
  std::vector<std::byte>& buffer = *buffer_;
  if (end_ - begin_ >= n)
    return {};
  std::memmove(buffer.data(), buffer.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  // Never past the part: the rest of the file is other readers'.
  const uint64_t in_file = bytes_left_ - end_;
  const size_t target = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end_ + in_file));
  auto got = read_at_least(std::span(buffer).subspan(end_, target - end_), n - end_);
  if (!got)
    return common::fail(std::move(got.error()));
  end_ += *got;
  return {};
}

common::Result<size_t> SegmentPartReader::read_at_least(std::span<std::byte> into, size_t n) {
  size_t done = 0;
  // One read may return fewer bytes than asked for, so it repeats until n have come; zero bytes
  // before that means the file ended early.
  while (done < n) {
    auto got = segment_->file_.read_some_at(into.subspan(done), file_pos_);
    if (!got)
      return common::fail(std::move(got.error()));
    if (*got == 0)
      return common::fail(truncated());
    done += *got;
    file_pos_ += *got;
  }
  return done;
}

common::Result<bool> SegmentPartReader::read_header() {
  if (remaining_ == 0)
    return false;
  if (bytes_left_ < 8)
    return common::fail(truncated());
  if (auto s = fill(8); !s)
    return common::fail(std::move(s.error()));
  uint32_t header[2];
  std::memcpy(header, buffer_->data() + begin_, 8);
  begin_ += 8;
  bytes_left_ -= 8;
  const uint32_t hash = from_little_endian(header[0]);
  // Equal hashes fail too, as each may occur once. has_entry_ lets the first hash be 0.
  if ((has_entry_ && hash <= hash_) || part_of(hash) != part_) {
    return common::fail("n-gram hashes out of order in spill file: " + segment_->segment_.path);
  }
  hash_ = hash;
  // The ids now come next in the buffer, so read_ids must run once before the next header is read.
  count_ = from_little_endian(header[1]);
  has_entry_ = true;
  --remaining_;
  return true;
}

common::Status SegmentPartReader::read_ids(std::vector<uint32_t>& out) {
  // Widened first: a count of 0x40000000 times 4 would wrap to 0 in 32 bits. The check comes
  // before the resize, so a damaged count cannot cause a huge allocation.
  const uint64_t bytes = uint64_t{count_} * 4;
  if (bytes > bytes_left_)
    return common::fail(truncated());
  const size_t old_size = out.size();
  out.resize(old_size + count_);
  auto target = std::span(out).subspan(old_size);
  auto* dst = reinterpret_cast<std::byte*>(target.data());
  const auto total = static_cast<size_t>(bytes);
  size_t done = std::min(total, end_ - begin_);
  std::memcpy(dst, buffer_->data() + begin_, done);
  begin_ += done;
  bytes_left_ -= done;
  if (done < total && total - done >= buffer_->size()) {
    // Longer than the buffer (which is empty now): straight into place.
    const size_t rest = total - done;
    if (auto got = read_at_least(std::span(dst + done, rest), rest); !got)
      return common::fail(std::move(got.error()));
    bytes_left_ -= rest;
  } else if (done < total) {
    // The rest is smaller than the buffer here, as fill requires, and the same read may bring in
    // the entries that follow.
    const size_t rest = total - done;
    if (auto s = fill(rest); !s)
      return s;
    std::memcpy(dst + done, buffer_->data() + begin_, rest);
    begin_ += rest;
    bytes_left_ -= rest;
  }
  if constexpr (std::endian::native != std::endian::little) {
    for (uint32_t& id : target)
      id = from_little_endian(id);
  }
  return {};
}

}  // namespace dovra::postings
