// A stream of (n-gram hash, posting list) entries in strictly ascending hash order, as the index
// writer consumes it. An item is an entry or an error; the end is std::nullopt.
//
// A stream may also hand out its entries already encoded as the writer's records, in batches: a
// stream that makes its entries on several threads then encodes them there too, and the writer
// only copies bytes. The writer passes its record encoder in, so there is one encoding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "dovra/postings/posting_list.h"

namespace dovra::postings {

struct PostingEntry {
  uint32_t ngram_hash = 0;
  PostingList ids;
};

// Bytes appended at the end without zero-filling first: a writer asks for room, writes into it
// and commits what it used.
class RecordBuffer {
 public:
  // At least `n` writable bytes after the end; valid until the next call of room.
  uint8_t* room(size_t n) {
    if (capacity_ - size_ < n)
      grow(n);
    return data_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  void grow(size_t n) {
    const size_t capacity = std::max({size_ + n, 2 * capacity_, size_t{4096}});
    auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ != 0)
      std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Appends the record of `ids` to `out` and returns its size in bytes. Ids that are not ascending
// are sorted in place first.
using RecordEncoder = uint64_t (*)(std::span<uint32_t> ids, RecordBuffer& out);

// Consecutive entries of a stream as encoded records: the i-th entry's hash, record size and
// record, the records back to back in `records`.
struct EncodedRecords {
  std::span<const uint32_t> hashes;
  std::span<const uint64_t> sizes;
  std::span<const uint8_t> records;
};

class PostingsStream {
 public:
  virtual ~PostingsStream() = default;

  // The next item, or std::nullopt at the end.
  virtual std::optional<common::Result<PostingEntry>> next() = 0;

  // Asks for the entries as records made by `encoder`, through next_encoded() instead of next().
  // Only before the first item is taken; false when the stream cannot do it.
  virtual bool encode_with(RecordEncoder /*encoder*/) { return false; }
  // After encode_with succeeded: the next batch of records (never empty), an error item, or
  // std::nullopt at the end. The batch lives until the next call.
  virtual std::optional<common::Result<EncodedRecords>> next_encoded() { return std::nullopt; }

  // Lower bound and optional upper bound of the items left.
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
  // Skips up to `n` items (entries and errors alike); returns how many of the `n` steps were not
  // made because the stream ended.
  size_t advance_by(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!next())
        return n - i;
    }
    return 0;
  }
  // The item `n` places ahead.
  std::optional<common::Result<PostingEntry>> nth(size_t n) {
    if (advance_by(n) != 0)
      return std::nullopt;
    return next();
  }
};

}  // namespace dovra::postings
