// The interface through which the index cuts text into n-grams and hashes them. One
// implementation exists (SparseFreqScheme, "rovaru-sparse-freq"); the interface keeps the index
// independent of it. All operations are read-only and safe to call from many threads at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dovra/ngrams/recent_hashes.h"

namespace dovra::ngrams {

struct HashPairHash {
  size_t operator()(const std::pair<uint32_t, uint32_t>& key) const noexcept {
    return (static_cast<size_t>(key.first) << 32) ^ key.second;
  }
};

// At most this many n-grams in a text of n bytes: fewer than two per bigram, as each bigram
// enters and leaves the extraction's stack once.
constexpr size_t max_ngram_hashes(size_t n) {
  return 2 * n;
}

class NgramScheme {
 public:
  virtual ~NgramScheme() = default;

  virtual std::string_view scheme_name() const = 0;
  // Appends the hash of every n-gram of `text` to `hashes`, in emission order, duplicates kept.
  // Never clears `hashes`.
  virtual void extend_ngram_hashes(std::string_view text, std::vector<uint32_t>& hashes) const = 0;
  // The same hashes written to `out`, which has room for max_ngram_hashes(text.size()); returns
  // how many. For a caller that hashes line after line into one buffer: no vector to resize
  // (and zero-fill) per line.
  virtual size_t write_ngram_hashes(std::string_view text, uint32_t* out) const {
    std::vector<uint32_t> hashes;
    extend_ngram_hashes(text, hashes);
    std::copy(hashes.begin(), hashes.end(), out);
    return hashes.size();
  }
  // write_ngram_hashes without the hashes that `recent` drops (RecentHashes::drop_recent), which
  // sees every hash of the text in order.
  virtual size_t write_filtered_ngram_hashes(std::string_view text, uint32_t* out,
                                             RecentHashes& recent) const {
    return recent.drop_recent(out, 0, write_ngram_hashes(text, out));
  }
  // Hash -> the n-gram's bytes inside `text`, for the same n-grams; a later equal hash wins.
  virtual std::unordered_map<uint32_t, std::string_view> ngram_texts(
      std::string_view text) const = 0;
  // Hashes of the covering extraction, ascending, without duplicates.
  virtual std::vector<uint32_t> covering_ngram_hashes(std::string_view text) const = 0;
  // (hash, hash) -> the covering n-gram's bytes inside `text`; a later equal key wins.
  virtual std::unordered_map<std::pair<uint32_t, uint32_t>, std::string_view, HashPairHash>
  covering_ngram_texts(std::string_view text) const = 0;
  virtual std::unique_ptr<NgramScheme> clone_scheme() const = 0;
};

}  // namespace dovra::ngrams
