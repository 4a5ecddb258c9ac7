/*
 * Encodes and decodes the header of an index file, writes its n-gram table and builds the metadata
 * archive that follows. The metadata offset is computed in one place from the count and the
 * layout; the encoder stores it and the decoder computes it again to reject a header that
 * disagrees. Header, table and archive must be written in that order with the same count and wide
 * flag, since nothing here seeks back. Failed writes and archive steps are returned to the caller,
 * while broken preconditions go through common::check.
 */
#include "dovra/index/index_file_format.h"

#include <cstring>
#include <limits>

#include "common/fatal.h"
#include "common/little_endian.h"
#include "dovra/archive/archive.h"

namespace dovra::index {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

using common::store_u32;
using common::store_u64;

}  // namespace

// A total of exactly 4294967295 still fits the narrow layout, because entries store where records
// start and no start exceeds the total. The count has its own limit: 536870910 narrow entries
// would put the metadata at 16 + 8 * 536870910 = 4294967296, one past u32.
bool needs_wide_layout(uint64_t total_record_bytes, uint64_t ngram_count) {
  return total_record_bytes > kU32Max || ngram_count >= kFirstWideNgramCount;
}

// The count is widened before multiplying, as 12 * count can pass 2^32. Three wide entries take 36
// bytes and 36 % 8 is 4, so the offset is 24 + 36 + 4 = 64. write_ngram_table must keep the same
// padding rule, or the archive would not start at the stored offset.
IndexFileHeader index_file_header_for(uint32_t ngram_count, bool wide) {
  const uint64_t table = uint64_t{ngram_count} * (wide ? 12 : 8);
  const uint64_t padding = table % 8 == 4 ? 4 : 0;
  return {(wide ? 24 : 16) + table + padding, ngram_count, wide};
}

platform::BufferedWriter buffered_index_file(platform::File file) {
  return platform::BufferedWriter(std::move(file), kIndexFileBufferBytes);
}

size_t encode_index_file_header(const IndexFileHeader& header, std::span<uint8_t, 24> out) {
  uint8_t* const bytes = out.data();
  std::memcpy(bytes, kIndexFileMagic, 4);
  store_u32(bytes + 4, header.wide ? kIndexFileVersionWide : kIndexFileVersionNarrow);
  store_u32(bytes + 8, header.ngram_count);
  // A narrow header leaves the last 8 bytes of `out` untouched, so callers must use only as many
  // bytes as the returned count.
  if (!header.wide) {
    // Checked before the cast, which would silently drop the high bits.
    common::check(header.metadata_offset <= kU32Max,
                  "narrow header metadata offset must fit in u32");
    store_u32(bytes + 12, static_cast<uint32_t>(header.metadata_offset));
    return 16;
  }
  store_u32(bytes + 12, 0);
  store_u64(bytes + 16, header.metadata_offset);
  return 24;
}

std::optional<IndexFileHeader> decode_index_file_header(std::span<const uint8_t> bytes) {
  // The size test comes first so that memcmp and the loads up to byte 15 stay in bounds.
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kIndexFileMagic, 4) != 0)
    return std::nullopt;
  const uint32_t version = common::load_u32(bytes, 4);
  if (version != kIndexFileVersionNarrow && version != kIndexFileVersionWide)
    return std::nullopt;
  const bool wide = version == kIndexFileVersionWide;
  if (wide && (bytes.size() < 24 || common::load_u32(bytes, 12) != 0))
    return std::nullopt;
  // The offset is derived from the count rather than taken from the bytes: a narrow header with
  // count 3 must store 16 + 24 = 40, and any other value is refused.
  IndexFileHeader header = index_file_header_for(common::load_u32(bytes, 8), wide);
  const uint64_t stored = wide ? common::load_u64(bytes, 16) : common::load_u32(bytes, 12);
  if (stored != header.metadata_offset)
    return std::nullopt;
  return header;
}

common::Status write_index_file_header(const IndexFileHeader& header,
                                       platform::BufferedWriter& out) {
  uint8_t bytes[24];
  const size_t size = encode_index_file_header(header, bytes);
  return out.write(std::as_bytes(std::span(bytes, size)));
}

// Each entry gets the offset as it stood before its own size was added: sizes 3, 5, 2 from offset
// 0 store 0, 3, 8 and leave `offset` at 10, ready for the next piece. After a failed write
// `offset` has already moved past the gathered entries, so the same call cannot simply be repeated
// with it.
template <typename Size>
common::Status write_ngram_entries(platform::BufferedWriter& out, bool wide,
                                   std::span<const uint32_t> ngram_hashes,
                                   std::span<const Size> record_sizes, uint64_t& offset) {
  common::check(ngram_hashes.size() == record_sizes.size(),
                "n-gram table needs one record size per hash");
  // Entries are gathered in a small block so the buffered writer sees few, larger writes.
  constexpr size_t kEntriesPerBlock = 1024;
  // Sized for wide entries. A block is flushed at 1024 entries in either layout, so narrow ones
  // use 8192 of the 12288 bytes.
  uint8_t block[kEntriesPerBlock * 12];
  const size_t entry_size = wide ? 12 : 8;
  size_t used = 0;
  for (size_t i = 0; i < ngram_hashes.size(); ++i) {
    uint8_t* entry = block + used;
    store_u32(entry, ngram_hashes[i]);
    if (wide) {
      store_u64(entry + 4, offset);
    } else {
      common::check(offset <= kU32Max, "narrow ngram table entry offset must fit in u32");
      store_u32(entry + 4, static_cast<uint32_t>(offset));
    }
    offset += record_sizes[i];
    used += entry_size;
    if (used == kEntriesPerBlock * entry_size) {
      if (auto s = out.write(std::as_bytes(std::span(block, used))); !s) {
        return s;
      }
      used = 0;
    }
  }
  // Writes what is left after the last full block; empty input writes nothing.
  if (used != 0) {
    return out.write(std::as_bytes(std::span(block, used)));
  }
  return {};
}

template common::Status write_ngram_entries<uint32_t>(platform::BufferedWriter&, bool,
                                                      std::span<const uint32_t>,
                                                      std::span<const uint32_t>, uint64_t&);
template common::Status write_ngram_entries<uint64_t>(platform::BufferedWriter&, bool,
                                                      std::span<const uint32_t>,
                                                      std::span<const uint64_t>, uint64_t&);

// Padding depends on the size of the whole table, so a caller that writes pieces with
// write_ngram_entries has to add it after the last piece.
common::Status write_ngram_table(platform::BufferedWriter& out, bool wide,
                                 std::span<const uint32_t> ngram_hashes,
                                 std::span<const uint32_t> record_sizes) {
  uint64_t offset = 0;
  if (auto s = write_ngram_entries(out, wide, ngram_hashes, record_sizes, offset); !s) {
    return s;
  }
  const size_t entry_size = wide ? 12 : 8;
  if (ngram_hashes.size() * entry_size % 8 == 4) {
    const uint8_t padding[4] = {};
    return out.write(std::as_bytes(std::span(padding)));
  }
  return {};
}

// Out-of-line data goes first and the root last, because root fields refer back to positions
// already written. The puts below follow the root's field order: 20 + 8 + 16 + 1 + 20 + 3 + 8 = 76
// bytes.
common::Result<std::vector<uint8_t>> archive_index_metadata(const IndexMetadata& metadata) {
  archive::AlignedBuffer out;
  size_t path_bytes = 0;
  for (const auto& f : metadata.files) {
    path_bytes += f.size() > 8 ? f.size() : 0;
  }
  out.reserve(metadata.scheme_name.size() + path_bytes + metadata.files.size() * 28 +
              metadata.extra_ids.size() * 4 + 128);

  auto scheme_bytes = archive::append_string_bytes(out, metadata.scheme_name);
  if (!scheme_bytes) {
    return common::fail(std::move(scheme_bytes.error()));
  }
  auto files = archive::append_hashed_string_set(out, metadata.files);
  if (!files) {
    return common::fail(std::move(files.error()));
  }
  if (metadata.extra_ids.size() > kU32Max) {
    return common::fail("too many extra ids");
  }
  out.align();
  // Taken after aligning, so it is the position of the first id. Without ids it is just the
  // current end, stored with a count of 0.
  const size_t extra_ids_at = out.position();
  for (uint32_t id : metadata.extra_ids) {
    out.put_u32(id);
  }

  out.align();
  out.append(std::span<const uint8_t>(metadata.commit));
  if (auto s = archive::put_archived_string(out, metadata.scheme_name, *scheme_bytes); !s) {
    return common::fail(std::move(s.error()));
  }
  if (auto s = archive::put_hashed_string_set(out, *files); !s) {
    return common::fail(std::move(s.error()));
  }
  // Tag and 20 bytes are written in both cases, which keeps extra_ids at root +68.
  out.put_u8(metadata.secondary_commit ? 1 : 0);
  if (metadata.secondary_commit) {
    out.append(std::span<const uint8_t>(*metadata.secondary_commit));
  } else {
    out.put_zeros(20);
  }
  out.put_zeros(3);
  if (auto s = archive::put_relative_array(out, extra_ids_at,
                                           static_cast<uint32_t>(metadata.extra_ids.size()));
      !s) {
    return common::fail(std::move(s.error()));
  }
  return std::move(out).take();
}

}  // namespace dovra::index
