// index.bin: the entry point of an index directory. Little-endian, nothing between the parts:
//
// 1. Header. Narrow (version 6, 16 bytes): "DVR2", u32 version, u32 n-gram count, u32 metadata
//    offset. Wide (version 7, 24 bytes): "DVR2", u32 version, u32 count, u32 0, u64 metadata
//    offset. Wide is used when the posting records add up to more than 4294967295 bytes or the
//    count is 536870910 or more (the first count whose narrow metadata offset would not fit u32).
// 2. N-gram table, ascending by n-gram hash (unsigned, unique): per n-gram the u32 hash and the
//    offset of its record in postings.bin (u32 narrow, u64 wide and so unaligned for every other
//    entry). A record ends where the next one starts, the last one at the end of postings.bin.
// 3. Zero padding to a multiple of 8 (4 bytes when the table's size is 4 mod 8, only possible in
//    the wide layout with an odd count).
// 4. The archived IndexMetadata (encoding in dovra/archive/archive.h) from the metadata offset to
//    the end: the scheme name's bytes when longer than 8; the files set's data (document paths in
//    id order); padding to 4 and the extra ids (u32 each); then the 76-byte root:
//      +0  commit, 20 bytes
//      +20 scheme_name, archived string
//      +28 files, hashed string set
//      +44 secondary_commit: a tag byte, then 20 bytes (zero when absent)
//      +65 3 zero bytes
//      +68 extra_ids, relative array of u32
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "dovra/object_id.h"
#include "platform/file.h"

namespace dovra::index {

inline constexpr char kIndexFileMagic[4] = {'D', 'V', 'R', '2'};
inline constexpr uint32_t kIndexFileVersionNarrow = 6;
inline constexpr uint32_t kIndexFileVersionWide = 7;
// The first n-gram count whose narrow metadata offset (16 + 8 * count) would reach 2^32.
inline constexpr uint64_t kFirstWideNgramCount = 536870910;
inline constexpr size_t kIndexFileBufferBytes = 1048576;
inline constexpr size_t kIndexMetadataRootBytes = 76;

struct IndexFileHeader {
  uint64_t metadata_offset = 0;
  uint32_t ngram_count = 0;
  bool wide = false;
};

// Whether the table needs 64-bit record offsets.
bool needs_wide_layout(uint64_t total_record_bytes, uint64_t ngram_count);
// The header for `ngram_count` n-grams: the metadata follows the table and its padding.
IndexFileHeader index_file_header_for(uint32_t ngram_count, bool wide);

// Bytes of the header (16 narrow, 24 wide) and of one table entry (8 narrow, 12 wide).
inline size_t index_file_header_bytes(bool wide) {
  return wide ? 24 : 16;
}
inline size_t ngram_table_entry_bytes(bool wide) {
  return wide ? 12 : 8;
}
// The header at the start of `bytes`, which hold its 16 or 24 bytes or more; none when they are
// not a header this layout has: another magic or version, a wide header whose reserved word is
// not 0, or a metadata offset that does not follow from the count.
std::optional<IndexFileHeader> decode_index_file_header(std::span<const uint8_t> bytes);

// The buffered writer over an open index.bin.
platform::BufferedWriter buffered_index_file(platform::File file);
// The header's bytes at the start of `out`; returns their count (16 narrow, 24 wide).
size_t encode_index_file_header(const IndexFileHeader& header, std::span<uint8_t, 24> out);
common::Status write_index_file_header(const IndexFileHeader& header,
                                       platform::BufferedWriter& out);
// One entry per n-gram with the running record offset, then the padding.
common::Status write_ngram_table(platform::BufferedWriter& out, bool wide,
                                 std::span<const uint32_t> ngram_hashes,
                                 std::span<const uint32_t> record_sizes);
// The table's entries for `ngram_hashes`, without the padding: a table written a piece at a
// time. `offset` is where the first record starts; it ends past the last one. Sizes are u32 or
// u64 (each below 2^32).
template <typename Size>
common::Status write_ngram_entries(platform::BufferedWriter& out, bool wide,
                                   std::span<const uint32_t> ngram_hashes,
                                   std::span<const Size> record_sizes, uint64_t& offset);
extern template common::Status write_ngram_entries<uint32_t>(platform::BufferedWriter&, bool,
                                                             std::span<const uint32_t>,
                                                             std::span<const uint32_t>, uint64_t&);
extern template common::Status write_ngram_entries<uint64_t>(platform::BufferedWriter&, bool,
                                                             std::span<const uint32_t>,
                                                             std::span<const uint64_t>, uint64_t&);

struct IndexMetadata {
  ObjectId commit{};
  std::string scheme_name;
  // The document paths, each once; the position of a path is its document id.
  std::vector<std::string> files;
  std::optional<ObjectId> secondary_commit;
  std::vector<uint32_t> extra_ids;
};

// The archive bytes of `metadata`, to be appended after the table. Fails for a string of 2^30
// bytes or more and for an archive too large for 32-bit offsets.
common::Result<std::vector<uint8_t>> archive_index_metadata(const IndexMetadata& metadata);

}  // namespace dovra::index
