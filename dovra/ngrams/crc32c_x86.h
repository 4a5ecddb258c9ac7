// The x86-64 kernels: hardware CRC-32C (SSE4.2) and the all-n-grams hashing built on it and on
// the carry-less multiply (PCLMUL). Compiled with those instruction sets enabled, so they may be
// called only when cpu_has_crc32c_and_clmul() holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dovra/ngrams/ngram_extraction.h"

namespace dovra::ngrams::x86 {

bool cpu_has_crc32c_and_clmul();

uint32_t crc32c(std::string_view bytes);

// Scratch of one all-n-grams hashing call on a text of n bytes (3 <= n < 2^32): room for n - 1
// stack entries and n + 1 register states.
struct NgramScratch {
  NgramStackEntry<uint32_t>* stack;
  uint32_t* states;
};

// Writes the hash of every n-gram of `text` to `out` (room for 2 * (n - 1) hashes) in emission
// order and returns how many it wrote.
size_t hash_all_ngrams(std::string_view text, const NgramScratch& scratch, uint32_t* out);

// hash_all_ngrams without the hashes that the table of a RecentHashes holds (slot h & mask holds
// the last hash h put there); every hash goes into its slot.
size_t hash_all_ngrams_filtered(std::string_view text, const NgramScratch& scratch,
                                uint32_t* recent_slots, uint32_t recent_mask, uint32_t* out);

}  // namespace dovra::ngrams::x86
