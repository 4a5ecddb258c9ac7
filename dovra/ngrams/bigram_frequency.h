// Bigram weights of the "rovaru-sparse-freq" scheme: a bigram's weight is its rank in a fixed
// list of frequent bigrams, so common bigrams weigh little and rare ones much. Bigrams with a
// byte of 0x80 or more weigh more than every pure-ASCII bigram and order among themselves by code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovra::ngrams {

inline constexpr size_t kBigramListSize = 26500;

// Bigram codes (first byte | second byte << 8), most frequent first. Generated once by
// tools/generate_bigram_list.py; every n-gram hash depends on it, so it never changes.
extern const std::array<uint16_t, kBigramListSize> BIGRAM_FREQUENCY_LIST;

// Weight of every bigram code made of two bytes below 0x80 (and, unused, of the others): listed
// codes weigh their rank, unlisted codes 26500 and up in ascending code order. Built once per
// process on first use, read-only afterwards.
class BigramRankTable {
 public:
  static const BigramRankTable& instance();

  uint16_t operator[](uint16_t code) const { return ranks_[code]; }
  const uint16_t* data() const { return ranks_.data(); }

 private:
  BigramRankTable();
  std::array<uint16_t, 65536> ranks_;
};

// Weight of a bigram code, using `ranks` = BigramRankTable::instance().data().
inline uint32_t bigram_code_weight(const uint16_t* ranks, uint32_t code) {
  return (code & 0x8080) == 0 ? uint32_t{ranks[code]} : code << 16;
}

// Weight of the bigram at `i` (text[i], text[i + 1]); `i + 1` must be inside `text`.
uint32_t bigram_weight(std::string_view text, size_t i);

}  // namespace dovra::ngrams
