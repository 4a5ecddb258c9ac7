/*
 * Writes the n-gram table along one of two paths. While the layout stays narrow, entries go
 * straight to the file behind a placeholder header, and finishing adds the metadata and puts the
 * real header over the placeholder. Once a batch would need the wide layout, the streamed entries
 * are read back into the two columns, later batches join them there, and finishing creates the
 * file afresh and writes header, table and metadata in order. Finishing must come last, since it
 * releases the columns and closes the output.
 */
#include "dovra/index/index_file_writer.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/little_endian.h"

namespace dovra::index {
namespace {

// The file is synced before the index is renamed into place: its bytes go to storage while the
// postings stream.
common::Result<platform::BufferedWriter> create_index_file(const std::string& path) {
  auto file = platform::File::create(path);
  if (!file) {
    return common::fail("failed to create index file", std::move(file.error()));
  }
  auto out = buffered_index_file(std::move(*file));
  out.start_writeback_on_flush();
  out.sync_while_writing();
  return out;
}

}  // namespace

common::Result<IndexFileWriter> IndexFileWriter::create(const std::string& path,
                                                        size_t expected_ngrams) {
  auto out = create_index_file(path);
  if (!out) {
    return common::fail(std::move(out.error()));
  }
  // Room for the narrow header, written over at the end.
  if (auto s = write_index_file_header(index_file_header_for(0, false), *out); !s) {
    return common::fail(std::move(s.error()));
  }
  return IndexFileWriter(path, std::move(*out), expected_ngrams);
}

// A narrow entry holds a hash and the start offset of its record, so a size is known only once the
// next offset is read. Offsets 0, 3 and 8 with `next_offset_` 10 give the sizes 3, 5 and 2. On
// failure streaming has already ended and the columns may be partly filled, so the writer can't go
// on.
common::Status IndexFileWriter::take_back_streamed(size_t more) {
  streaming_ = false;
  // The file is read through a second handle, which can't see entries still held in the output
  // buffer.
  if (auto s = out_.flush(); !s) {
    return s;
  }
  auto file = platform::File::open_read(path_);
  if (!file) {
    return common::fail("failed to read back index file", std::move(file.error()));
  }
  // `add` raises `count_` only after this call, so it still counts just the entries in the file,
  // not the batch that forced the change.
  const auto count = static_cast<size_t>(count_);
  hashes_ = NgramColumn(std::max(expected_ngrams_, count + more));
  sizes_ = NgramColumn(std::max(expected_ngrams_, count + more));
  constexpr size_t kEntrySize = 8;
  constexpr size_t kBlockEntries = 4096;
  std::vector<uint8_t> block(kBlockEntries * kEntrySize);
  uint64_t position = index_file_header_for(0, false).metadata_offset;  // the narrow header's size
  uint64_t previous_offset = 0;
  for (size_t done = 0; done < count;) {
    const size_t entries = std::min(count - done, kBlockEntries);
    const std::span wanted = std::as_writable_bytes(std::span(block).first(entries * kEntrySize));
    // One read may return fewer bytes than asked for, so it repeats until the block is full.
    for (size_t got = 0; got < wanted.size();) {
      auto n = file->read_some_at(wanted.subspan(got), position + got);
      if (!n) {
        return common::fail("failed to read back index file", std::move(n.error()));
      }
      if (*n == 0) {
        return common::fail("failed to read back index file: it ends early");
      }
      got += *n;
    }
    for (size_t i = 0; i < entries; ++i) {
      const uint32_t offset = common::load_u32(block, i * kEntrySize + 4);
      // The first entry has no record before it to measure. `previous_offset` carries over from
      // block to block, so only the very first entry is skipped.
      if (done + i > 0)
        sizes_.push_back(offset - static_cast<uint32_t>(previous_offset));
      hashes_.push_back(common::load_u32(block, i * kEntrySize));
      previous_offset = offset;
    }
    done += entries;
    position += wanted.size();
  }
  // The last record has no following entry, so its end comes from `next_offset_`. With nothing
  // streamed, both columns stay empty.
  if (count > 0)
    sizes_.push_back(static_cast<uint32_t>(next_offset_ - previous_offset));
  return {};
}

common::Status IndexFileWriter::finish(std::span<const uint8_t> metadata) {
  // Must precede the cast to 32 bits below, which would silently cut a larger count.
  if (count_ > std::numeric_limits<uint32_t>::max()) {
    return common::fail("index too large: " + std::to_string(count_) +
                        " ngram entries exceed the u32 count field");
  }
  const bool wide = needs_wide_layout(record_bytes_, count_);
  const auto header = index_file_header_for(static_cast<uint32_t>(count_), wide);
  // `add` tests the same totals before it streams a batch, so a table still streaming here has to
  // be narrow.
  common::check(!(wide && streaming_), "a wide table was streamed as narrow");
  if (!streaming_) {
    // Closed first: the bytes it still holds must not land in the new file.
    if (auto s = out_.close(); !s) {
      return s;
    }
    auto out = create_index_file(path_);
    if (!out) {
      return common::fail(std::move(out.error()));
    }
    out_ = std::move(*out);
    if (auto s = write_index_file_header(header, out_); !s) {
      return s;
    }
    if (auto s = write_ngram_table(out_, wide, hashes_.values(), sizes_.values()); !s) {
      return s;
    }
  }
  hashes_.release();
  sizes_.release();
  if (auto s = out_.write(std::as_bytes(metadata)); !s) {
    return s;
  }
  if (streaming_) {
    // This header is narrow, like the placeholder, so it fills exactly that room and leaves the
    // first entry intact.
    uint8_t bytes[24];
    const size_t size = encode_index_file_header(header, bytes);
    if (auto s = out_.overwrite_at(0, std::as_bytes(std::span(bytes, size))); !s) {
      return s;
    }
  }
  return out_.close(/*sync=*/true);
}

}  // namespace dovra::index
