#include "dovra/ngrams/crc32c_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "dovra/ngrams/bigram_frequency.h"
#include "dovra/ngrams/crc32c.h"
#include "dovra/ngrams/recent_hashes.h"

namespace dovra::ngrams::x86 {
namespace {

// Shift constants for lengths below kLowLengths, and for multiples of kLowLengths below
// kLowLengths * kHighLengths (a line of 4 MiB); longer n-grams are hashed byte by byte.
constexpr size_t kLowBits = 12;
constexpr size_t kLowLengths = size_t{1} << kLowBits;
constexpr size_t kHighLengths = 1024;

struct ShiftTables {
  uint32_t low[kLowLengths];
  uint32_t high[kHighLengths];

  // Each constant is the one before times a fixed power of x: one multiplication each, where a
  // power apiece took milliseconds that every thread waits for at the first line it hashes.
  ShiftTables() {
    low[0] = crc32c_shift_constant(0);
    const uint32_t byte_step = crc32c_x_power(8);
    for (size_t i = 1; i < kLowLengths; ++i) {
      low[i] = crc32c_multiply(low[i - 1], byte_step);
    }
    high[0] = low[0];
    const uint32_t block_step = crc32c_x_power(8 * static_cast<int64_t>(kLowLengths));
    for (size_t i = 1; i < kHighLengths; ++i) {
      high[i] = crc32c_multiply(high[i - 1], block_step);
    }
  }
};

const ShiftTables& shift_tables() {
  static const ShiftTables tables;
  return tables;
}

// state * x^(8L), given K(L).
inline uint32_t shift(uint32_t state, uint32_t constant) {
  __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(state)),
                                         _mm_cvtsi32_si128(static_cast<int>(constant)), 0x00);
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(product))));
}

inline uint32_t update(uint32_t state, const uint8_t* bytes, size_t size) {
  uint64_t wide = state;
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    wide = _mm_crc32_u64(wide, word);
    bytes += 8;
    size -= 8;
  }
  auto narrow = static_cast<uint32_t>(wide);
  for (size_t i = 0; i < size; ++i) {
    narrow = _mm_crc32_u8(narrow, bytes[i]);
  }
  return narrow;
}

}  // namespace

bool cpu_has_crc32c_and_clmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
}

uint32_t crc32c(std::string_view bytes) {
  return ~update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

namespace {

// Where hash_all writes its hashes: all of them, or those that a recent-hashes table lets pass.
struct AllHashes {
  uint32_t* cursor;
  void put(uint32_t hash) { *cursor++ = hash; }
};
struct RecentFiltered {
  uint32_t* cursor;
  uint32_t* slots;
  uint32_t mask;
  void put(uint32_t hash) {
    *cursor = hash;
    cursor += RecentHashes::replace(slots, mask, hash) ? 1 : 0;
  }
};

// With D[k] the complemented register after the first k bytes of the line (D[0] = 0), the hash
// of bytes [s, e) is D[e] ^ D[s] * x^(8(e - s)): the prefix's contribution shifted past the
// n-gram cancels, and the complements stand for the initial value and the final complement.
template <typename Out>
uint32_t* hash_all(std::string_view text, const NgramScratch& scratch, Out out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint16_t* ranks = BigramRankTable::instance().data();
  const ShiftTables& tables = shift_tables();

  // Weights and register states are produced as the stack loop reaches them rather than in a
  // pass of their own: that work then hides in the shadow of the loop's mispredicted branches,
  // while a separate pass's stores and reloads did not. The state after byte q + 1 is computed
  // at bigram q (in hash_trigram), before the first n-gram that ends there.
  struct CodeWeights {
    const uint8_t* bytes;
    const uint16_t* ranks;
    uint32_t operator[](size_t i) const {
      uint16_t code;
      std::memcpy(&code, bytes + i, 2);
      return bigram_code_weight(ranks, code);
    }
  };
  const CodeWeights weights{bytes, ranks};
  uint32_t* states = scratch.states;
  states[0] = 0;
  uint32_t state = _mm_crc32_u8(0xFFFFFFFF, bytes[0]);
  states[1] = ~state;
  state = _mm_crc32_u8(state, bytes[1]);
  states[2] = ~state;

  // More than half of all n-grams are the trigram that every bigram starts: two crc32 steps on
  // its bytes cost less than the state arithmetic.
  auto hash_trigram = [&](uint32_t q) {
    state = _mm_crc32_u8(state, bytes[q + 1]);
    states[q + 2] = ~state;
    uint16_t pair;
    std::memcpy(&pair, bytes + q - 1, 2);
    out.put(~_mm_crc32_u8(_mm_crc32_u16(0xFFFFFFFF, pair), bytes[q + 1]));
  };
  for_each_ngram(weights, n - 1, scratch.stack, hash_trigram, [&](uint32_t p, uint32_t q) {
    const uint32_t end = q + 2;
    const uint32_t length = end - p;
    uint32_t moved;
    if (length < kLowLengths) [[likely]] {
      moved = shift(states[p], tables.low[length]);
    } else if ((length >> kLowBits) < kHighLengths) {
      moved = shift(shift(states[p], tables.low[length & (kLowLengths - 1)]),
                    tables.high[length >> kLowBits]);
    } else {
      out.put(~update(0xFFFFFFFF, bytes + p, length));
      return;
    }
    out.put(states[end] ^ moved);
  });
  return out.cursor;
}

}  // namespace

size_t hash_all_ngrams(std::string_view text, const NgramScratch& scratch, uint32_t* out) {
  return static_cast<size_t>(hash_all(text, scratch, AllHashes{out}) - out);
}

size_t hash_all_ngrams_filtered(std::string_view text, const NgramScratch& scratch,
                                uint32_t* recent_slots, uint32_t recent_mask, uint32_t* out) {
  return static_cast<size_t>(
      hash_all(text, scratch, RecentFiltered{out, recent_slots, recent_mask}) - out);
}

}  // namespace dovra::ngrams::x86
