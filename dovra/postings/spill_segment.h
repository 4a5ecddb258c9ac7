// Spill segments: one file per spilled postings generation, "segment_{n}.bin" in the spill
// directory, written once, sequentially, and read back once by the merge.
//
// Layout (every integer unsigned 32-bit little-endian; no magic, version, padding or checksum):
//
//   entry count N
//   N entries in strictly ascending n-gram hash order:
//     n-gram hash
//     id count k (at least 1)
//     k document ids, strictly ascending
//
// The file size is 4 + sum over entries of (8 + 4 k). A segment is listed for the merge only
// after it was written and closed without error, so the merge never sees a partial file; the
// reader still distrusts the counts (they are checked against the bytes left in its range).
//
// The merge reads a segment by parts (consecutive hash ranges, see part_of), each part on its
// own and possibly on several threads at once. Where each part begins is recorded while the
// segment is written and kept in memory beside its path (SegmentParts); the file does not hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "dovra/postings/posting_table.h"
#include "platform/file.h"

namespace dovra::postings {

inline constexpr size_t kSpillWriteBufferBytes = 1048576;
// A part reader's buffer at most; a part smaller than this gets a buffer of its own size.
inline constexpr size_t kSpillPartBufferBytes = 262144;

// The merge's unit of work: the hash range split into kPartCount ranges by the top bits.
inline constexpr unsigned kPartBits = 10;
inline constexpr size_t kPartCount = size_t{1} << kPartBits;
constexpr uint32_t part_of(uint32_t hash) {
  return hash >> (32 - kPartBits);
}

// Where the parts of one segment lie, in kPartCount + 1 marks: part p is the entries
// [first_entry[p], first_entry[p + 1]) at bytes [offset[p], offset[p + 1]).
struct SegmentParts {
  std::vector<uint64_t> offset;
  std::vector<uint32_t> first_entry;
};

struct SpillSegment {
  std::string path;
  SegmentParts parts;
};

// The file name of segment `n`.
std::string spill_segment_name(uint64_t n);

// A generation on its way to a segment. Its tables are sorted and encoded into the segment's
// bytes one by one a few ahead of the writer, which writes them in order: by the writer itself
// and by any thread that would otherwise wait for the writer (help), so that the writer mostly
// copies finished bytes. Each table is released once encoded and its bytes once written, so the
// generation's memory shrinks while it is written; the window bounds what is encoded and not yet
// written. Every key of tables[i] must be below every key of tables[i + 1].
//
// Buffers. The window also bounds the encodings under way, so the sort buffers and the encoded
// bytes of a table are passed on to the next ones instead of being freed: a spill allocates a
// few of each, not three per table. Freed and allocated anew, each would be fresh memory to
// fault in, and the allocator would keep the freed ones resident a while, on every thread that
// took part.
class SpillJob {
 public:
  explicit SpillJob(std::vector<PostingTable> tables);
  SpillJob(const SpillJob&) = delete;
  SpillJob& operator=(const SpillJob&) = delete;

  // Encodes tables until every one is taken; returns early only when the writer has stopped.
  void help();

 private:
  friend common::Result<SegmentParts> write_spill_segment(const std::string& path, SpillJob& job);
  static constexpr size_t kEncodedAhead = 4;

  // Where a part's first entry lies within an encoded table.
  struct PartStart {
    uint32_t part;
    uint32_t entry;   // entries of the table before it
    uint64_t offset;  // bytes of the table before it
  };
  // Room for encoded bytes, not cleared when it is reused.
  struct ByteBuffer {
    std::unique_ptr<std::byte[]> data;
    size_t capacity = 0;
  };
  // One table's entries as segment bytes.
  struct EncodedTable {
    ByteBuffer bytes;
    size_t size = 0;
    uint32_t entries = 0;
    std::vector<PartStart> starts;  // each part the table's entries begin, ascending
  };
  // What one encoding sorts in.
  struct SortBuffers {
    std::vector<uint64_t> postings;
    std::vector<uint64_t> scratch;
    std::vector<uint32_t> ids;
  };

  // Takes the next table, sorts and encodes it; false when none can be taken now.
  bool encode_next();
  // Table `i` encoded, encoding others while another thread encodes it.
  const EncodedTable& encoded(size_t i);
  // Table `i` is written: passes its bytes on and moves the window on.
  void written(size_t i);
  // The writer has failed: nothing more is taken.
  void stop();

  std::vector<PostingTable> tables_;
  uint64_t entries_ = 0;
  // The most postings and encoded bytes of one table: every buffer is made this large at once.
  size_t max_postings_ = 0;
  size_t max_bytes_ = 0;
  std::vector<EncodedTable> encoded_;
  std::unique_ptr<std::atomic<uint32_t>[]> ready_;
  std::atomic<size_t> next_{0};  // the next table to take
  // Tables written; tables below written_ + kEncodedAhead may be taken.
  std::atomic<size_t> written_{0};
  std::mutex spare_mutex_;  // guards the two lists below
  std::vector<SortBuffers> spare_sort_;
  std::vector<ByteBuffer> spare_bytes_;
};

// Writes the entries of `job` to a new file at `path` and returns where its parts lie.
common::Result<SegmentParts> write_spill_segment(const std::string& path, SpillJob& job);

// A segment opened for the merge: the file, its entry count and size. Parts of it are read
// through SegmentPartReader, concurrently if need be (reads are positional).
class SegmentFile {
 public:
  // Opens the file and reads its entry count.
  static common::Result<SegmentFile> open(SpillSegment segment);

  uint32_t entry_count() const { return count_; }
  // Entries that part `part` holds by the file's count (the last part takes any surplus).
  uint32_t part_entries(size_t part) const;

 private:
  friend class SegmentPartReader;
  SegmentFile(platform::File file, SpillSegment segment, uint32_t count, uint64_t size)
      : file_(std::move(file)), segment_(std::move(segment)), count_(count), size_(size) {}

  platform::File file_;
  SpillSegment segment_;
  uint32_t count_ = 0;
  uint64_t size_ = 0;
};

// Reads the entries of one part of a segment forward: the header of each entry first (peek),
// then its ids. Checks every count against the bytes left in the part and every hash against
// the one before it and the part's range.
class SegmentPartReader {
 public:
  // `buffer` is the caller's, reused from part to part.
  SegmentPartReader(const SegmentFile& segment, size_t part, std::vector<std::byte>& buffer);

  // Reads the next entry's hash and id count; false at the end of the part.
  common::Result<bool> read_header();
  uint32_t hash() const { return hash_; }
  uint32_t id_count() const { return count_; }
  // Appends the ids of the entry whose header was read last.
  common::Status read_ids(std::vector<uint32_t>& out);

 private:
  // Makes at least `n` bytes available in the buffer (n <= its size).
  common::Status fill(size_t n);
  // Reads from the file into `into` until at least `n` bytes came; the count read.
  common::Result<size_t> read_at_least(std::span<std::byte> into, size_t n);

  const SegmentFile* segment_;
  uint32_t part_;
  std::vector<std::byte>* buffer_;
  size_t begin_ = 0;  // unread bytes in the buffer: [begin_, end_)
  size_t end_ = 0;
  uint64_t file_pos_ = 0;    // where the next read from the file starts
  uint64_t bytes_left_ = 0;  // bytes of the part not taken yet, buffered ones included
  uint32_t remaining_ = 0;   // entries not read yet
  uint32_t hash_ = 0;
  uint32_t count_ = 0;
  bool has_entry_ = false;  // hash_ holds a hash read before
};

}  // namespace dovra::postings
