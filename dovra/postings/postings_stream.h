// A stream of (n-gram hash, posting list) entries in strictly ascending hash order, as the index
// writer consumes it. An item is an entry or an error; the end is std::nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "dovra/postings/posting_list.h"

namespace dovra {

struct PostingEntry {
  uint32_t ngram_hash = 0;
  PostingList ids;
};

class PostingsStream {
 public:
  virtual ~PostingsStream() = default;

  // The next item, or std::nullopt at the end.
  virtual std::optional<common::Result<PostingEntry>> next() = 0;

  // Lower bound and optional upper bound of the items left.
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
  // Skips up to `n` items (entries and errors alike); returns how many of the `n` steps were not
  // made because the stream ended.
  size_t advance_by(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!next()) return n - i;
    }
    return 0;
  }
  // The item `n` places ahead.
  std::optional<common::Result<PostingEntry>> nth(size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }
};

}  // namespace dovra
