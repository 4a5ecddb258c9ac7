/*
 * Computes CRC-32C and does arithmetic on its register states. crc32c picks the x86 kernel or the
 * table loop at run time, and both must return the same hash. crc32c_x_power squares and
 * multiplies through crc32c_multiply to build the constants that move a state past later bytes.
 */
#include "dovra/ngrams/crc32c.h"

#include <array>

#include "dovra/ngrams/crc32c_x86.h"

namespace dovra::ngrams {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected
constexpr uint32_t kOne = 0x80000000;         // x^0
// Multiplying this by x gives x^0: bit 0 is set, so (0x05EC76F1 >> 1) ^ kPolynomial = 0x80000000.
constexpr uint32_t kInverseX = (kPolynomial << 1) | 1;

// Slicing-by-8 tables: kTables[k][b] is the register after byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    }
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t prev = tables[k - 1][b];
      // Appends one zero byte: the low byte leaves through table 0, the rest moves down.
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr auto kTables = make_tables();

}  // namespace

uint32_t crc32c_portable_update(uint32_t state, const uint8_t* bytes, size_t size) {
  while (size >= 8) {
    uint32_t lo = (bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                   (uint32_t{bytes[3]} << 24)) ^
                  state;
    // Byte 0 has seven bytes after it, hence kTables[7]; byte 7 has none, hence kTables[0].
    state = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][bytes[4]] ^ kTables[2][bytes[5]] ^
            kTables[1][bytes[6]] ^ kTables[0][bytes[7]];
    bytes += 8;
    size -= 8;
  }
  for (size_t i = 0; i < size; ++i) {
    state = (state >> 8) ^ kTables[0][(state ^ bytes[i]) & 0xFF];
  }
  return state;
}

uint32_t crc32c_portable(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return ~crc32c_portable_update(0xFFFFFFFF, data, bytes.size());
}

bool crc32c_hardware_available() {
#if DOVRA_NGRAMS_X86
  // The processor is queried on the first call only.
  static const bool available = x86::cpu_has_crc32c_and_clmul();
  return available;
#else
  return false;
#endif
}

uint32_t crc32c(std::string_view bytes) {
#if DOVRA_NGRAMS_X86
  if (crc32c_hardware_available()) {
    return x86::crc32c(bytes);
  }
#endif
  return crc32c_portable(bytes);
}

uint32_t crc32c_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  // Goes from x^0 in bit 31 to x^31 in bit 0, with b multiplied by x at each step.
  for (uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if (a & bit) {
      product ^= b;
    }
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

uint32_t crc32c_x_power(int64_t exponent) {
  uint32_t base = kOne >> 1;  // x
  uint64_t e = static_cast<uint64_t>(exponent);
  if (exponent < 0) {
    base = kInverseX;
    e = static_cast<uint64_t>(-exponent);
  }
  uint32_t result = kOne;
  // For exponent 5 (binary 101) this multiplies in base and base^4.
  while (e != 0) {
    if (e & 1) {
      result = crc32c_multiply(result, base);
    }
    base = crc32c_multiply(base, base);
    e >>= 1;
  }
  return result;
}

}  // namespace dovra::ngrams
