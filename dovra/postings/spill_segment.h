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
// reader still distrusts the counts (they are checked against the bytes left in the file).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "dovra/platform/file.h"
#include "dovra/postings/posting_table.h"

namespace dovra {

inline constexpr size_t kSpillWriteBufferBytes = 1048576;
inline constexpr size_t kSpillReadBufferBytes = 1048576;

// The file name of segment `n`.
std::string spill_segment_name(uint64_t n);

// The occupied slots of `table` as pack_key(hash, slot index), ascending by hash.
void sorted_slots(const PostingTable& table, std::vector<uint64_t>& order,
                  std::vector<uint64_t>& scratch);

// Writes the entries of `tables` to a new file at `path`. Every key of tables[i] must be below
// every key of tables[i + 1]. Each table is released once written, so a spilled generation's
// memory shrinks while it is written.
common::Status write_spill_segment(const std::string& path, std::span<PostingTable> tables);

// Reads one segment forward: the header of each entry first (peek), then its ids.
class SegmentReader {
 public:
  // Opens `path` and reads the entry count.
  static common::Result<SegmentReader> open(const std::string& path);

  // Reads the next entry's hash and id count; false at the end of the segment.
  common::Result<bool> read_header();
  uint32_t hash() const { return hash_; }
  uint32_t id_count() const { return count_; }
  // Entries whose header has not been read yet.
  uint32_t remaining() const { return remaining_; }
  // Appends the ids of the entry whose header was read last.
  common::Status read_ids(std::vector<uint32_t>& out);

 private:
  SegmentReader(platform::BufferedReader reader, std::string path, uint32_t remaining,
                uint64_t bytes_left)
      : reader_(std::move(reader)),
        path_(std::move(path)),
        remaining_(remaining),
        bytes_left_(bytes_left) {}

  platform::BufferedReader reader_;
  std::string path_;
  uint32_t remaining_ = 0;  // entries not read yet
  uint64_t bytes_left_ = 0;
  uint32_t hash_ = 0;
  uint32_t count_ = 0;
  bool has_entry_ = false;  // hash_ holds a hash read before
};

}  // namespace dovra
