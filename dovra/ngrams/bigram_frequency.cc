/*
 * Fills the rank table in two passes, listed codes first and then the gaps in code order, and
 * looks weights up in it.
 */
#include "dovra/ngrams/bigram_frequency.h"

namespace dovra::ngrams {

BigramRankTable::BigramRankTable() {
  // Marks a code as unlisted; listed ranks stay below 26500, so none can equal it.
  ranks_.fill(0xFFFF);
  for (size_t i = 0; i < BIGRAM_FREQUENCY_LIST.size(); ++i) {
    ranks_[BIGRAM_FREQUENCY_LIST[i]] = static_cast<uint16_t>(i);
  }
  uint32_t next = kBigramListSize;
  for (uint16_t& rank : ranks_) {
    if (rank == 0xFFFF) {
      rank = static_cast<uint16_t>(next);
      // The 39036 unlisted codes take 26500 to 65535.
      next = next < 0xFFFF ? next + 1 : next;
    }
  }
}

const BigramRankTable& BigramRankTable::instance() {
  static const BigramRankTable table;
  return table;
}

uint32_t bigram_weight(std::string_view text, size_t i) {
  auto a = static_cast<uint8_t>(text[i]);
  auto b = static_cast<uint8_t>(text[i + 1]);
  return bigram_code_weight(BigramRankTable::instance().data(), a | (uint32_t{b} << 8));
}

}  // namespace dovra::ngrams
