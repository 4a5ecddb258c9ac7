// Writes index.bin (layout in index_file_format.h) while the postings stream. The file starts
// with room for the narrow header; each n-gram's table entry is written as soon as its record
// is, and the header goes into that room at the end, once the count is known. So the table goes
// to disk while the stream runs, not all at the end, and needs no memory.
//
// A table that turns wide: records that add up to more than 4 GiB (rare) need 64-bit offsets.
// Then the entries written so far are read back from the file, every later entry is kept in
// memory, and the whole table is written again, wide, at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/fatal.h"
#include "dovra/index/index_file_format.h"
#include "platform/file.h"
#include "platform/page_memory.h"

namespace dovra::index {

// One u32 per n-gram in memory straight from the system, in huge pages: millions of entries
// fill it page by page, and on small pages each would cost a fault. Room is mapped up front and
// grows by doubling beyond it; pages never reached are never touched, and the memory goes back
// to the system as soon as the column is released.
class NgramColumn {
 public:
  explicit NgramColumn(size_t room) {
    // Mapped lazily: room for the upper bound costs nothing where it is not filled.
    if (room > 0)
      resize_room(room);
  }

  void push_back(uint32_t value) {
    if (size_ == room_)
      grow(1);
    data_[size_++] = value;
  }
  // Appends `values`, each narrowed to 32 bits (the caller has checked that they fit).
  template <typename T>
  void append(std::span<const T> values) {
    if (room_ - size_ < values.size())
      grow(values.size());
    std::copy(values.begin(), values.end(), data_ + size_);
    size_ += values.size();
  }
  size_t size() const { return size_; }
  std::span<const uint32_t> values() const { return {data_, size_}; }
  void release() {
    block_ = platform::PageBlock();
    data_ = nullptr;
    size_ = 0;
    room_ = 0;
  }

 private:
  void grow(size_t more) {
    resize_room(
        std::max<size_t>({room_ * 2, size_ + more, platform::kHugePageBytes / sizeof(uint32_t)}));
  }
  void resize_room(size_t room) {
    common::check(room <= SIZE_MAX / sizeof(uint32_t) / 2, "n-gram table too large");
    auto block = platform::PageBlock::allocate(room * sizeof(uint32_t));
    common::check(block.has_value(), "out of memory for the n-gram table");
    auto* data = static_cast<uint32_t*>(block->data());
    std::copy(data_, data_ + size_, data);
    block_ = std::move(*block);
    data_ = data;
    room_ = block_.size() / sizeof(uint32_t);
  }

  platform::PageBlock block_;
  uint32_t* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
};

class IndexFileWriter {
 public:
  // Creates the file at `path`. `expected_ngrams` is the room to map for the entries should
  // the table turn out wide.
  static common::Result<IndexFileWriter> create(const std::string& path, size_t expected_ngrams);

  // Takes the next entries: their hashes, ascending past the ones before, and the sizes of their
  // records, each of which fits a u32 (the caller checks both).
  template <typename Size>
  common::Status add(std::span<const uint32_t> hashes, std::span<const Size> sizes) {
    uint64_t bytes = 0;
    for (const Size size : sizes)
      bytes += size;
    if (streaming_ && needs_wide_layout(record_bytes_ + bytes, count_ + hashes.size())) {
      if (auto s = take_back_streamed(hashes.size()); !s)
        return s;
    }
    count_ += hashes.size();
    record_bytes_ += bytes;
    if (streaming_)
      return write_ngram_entries(out_, false, hashes, sizes, next_offset_);
    hashes_.append(hashes);
    sizes_.append(sizes);
    return {};
  }
  uint64_t ngram_count() const { return count_; }

  // Writes the table again if it turned out wide, then the archived `metadata` and the header;
  // syncs and closes the file. Fails for more n-grams than the header's u32 count holds.
  common::Status finish(std::span<const uint8_t> metadata);

 private:
  IndexFileWriter(std::string path, platform::BufferedWriter out, size_t expected_ngrams)
      : path_(std::move(path)), out_(std::move(out)), expected_ngrams_(expected_ngrams) {}
  // Ends the streaming: reads the entries written so far back into the columns, with room for
  // `more` besides.
  common::Status take_back_streamed(size_t more);

  std::string path_;
  platform::BufferedWriter out_;
  size_t expected_ngrams_;
  uint64_t count_ = 0;
  uint64_t record_bytes_ = 0;
  bool streaming_ = true;     // every entry taken so far is in the file, narrow
  uint64_t next_offset_ = 0;  // where the record of the next streamed entry starts
  NgramColumn hashes_{0};     // once streaming has ended: every entry
  NgramColumn sizes_{0};
};

}  // namespace dovra::index
