// The "rovaru-sparse-freq" n-gram scheme: sparse n-grams (at least three bytes) whose inner
// bigrams all weigh less than the two end bigrams, with weights from the bigram rank table, each
// hashed with CRC-32C.
#pragma once

#include <memory>
#include <string_view>

#include "dovra/ngrams/ngram_scheme.h"

namespace dovra::ngrams {

inline constexpr std::string_view kNgramSchemeName = "rovaru-sparse-freq";

class SparseFreqScheme final : public NgramScheme {
 public:
  std::string_view scheme_name() const override { return kNgramSchemeName; }
  // The index builder's hot path: runs once per line of every indexed file.
  void extend_ngram_hashes(std::string_view text, std::vector<uint32_t>& hashes) const override;
  size_t write_ngram_hashes(std::string_view text, uint32_t* out) const override;
  size_t write_filtered_ngram_hashes(std::string_view text, uint32_t* out,
                                     RecentHashes& recent) const override;
  std::unordered_map<uint32_t, std::string_view> ngram_texts(std::string_view text) const override;
  std::vector<uint32_t> covering_ngram_hashes(std::string_view text) const override;
  std::unordered_map<std::pair<uint32_t, uint32_t>, std::string_view, HashPairHash>
  covering_ngram_texts(std::string_view text) const override;
  std::unique_ptr<NgramScheme> clone_scheme() const override;
};

std::unique_ptr<NgramScheme> make_sparse_freq_scheme();

}  // namespace dovra::ngrams
