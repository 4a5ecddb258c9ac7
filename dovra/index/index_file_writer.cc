#include "dovra/index/index_file_writer.h"

#include <limits>
#include <utility>

#include "dovra/index/streaming_format.h"

namespace dovra {

common::Result<IndexFileWriter> IndexFileWriter::create(const std::string& path,
                                                        size_t expected_ngrams) {
  auto file = platform::File::create(path);
  if (!file) {
    return common::fail("failed to create index file", std::move(file.error()));
  }
  auto out = index_file_writer(std::move(*file));
  out.start_writeback_on_flush();
  // Room for the narrow header, written over at the end.
  if (auto s = write_streaming_header(streaming_header_for(0, false), out); !s) {
    return common::fail(std::move(s.error()));
  }
  return IndexFileWriter(path, std::move(out), expected_ngrams);
}

common::Status IndexFileWriter::stream_entries(size_t count) {
  if (!streaming_) {
    return {};
  }
  if (needs_wide_layout(record_bytes_, hashes_.size())) {
    streaming_ = false;  // the entries so far are of no use: the table is written again
    return {};
  }
  return write_ngram_entries(out_, false, hashes_.values().last(count), sizes_.values().last(count),
                             next_offset_);
}

common::Status IndexFileWriter::finish(std::span<const uint8_t> metadata) {
  if (hashes_.size() > std::numeric_limits<uint32_t>::max()) {
    return common::fail("index too large: " + std::to_string(hashes_.size()) +
                        " ngram entries exceed the u32 count field");
  }
  const bool wide = needs_wide_layout(record_bytes_, hashes_.size());
  const auto header = streaming_header_for(static_cast<uint32_t>(hashes_.size()), wide);
  common::check(!(wide && streaming_), "a wide table was streamed as narrow");
  if (!streaming_) {
    // Closed first: the bytes it still holds must not land in the new file.
    if (auto s = out_.close(); !s) {
      return s;
    }
    auto file = platform::File::create(path_);
    if (!file) {
      return common::fail("failed to create index file", std::move(file.error()));
    }
    out_ = index_file_writer(std::move(*file));
    out_.start_writeback_on_flush();
    if (auto s = write_streaming_header(header, out_); !s) {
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
    uint8_t bytes[24];
    const size_t size = encode_streaming_header(header, bytes);
    if (auto s = out_.overwrite_at(0, std::as_bytes(std::span(bytes, size))); !s) {
      return s;
    }
  }
  return out_.close(/*sync=*/true);
}

}  // namespace dovra
