// CRC-32C (Castagnoli, reflected, initial value 0xFFFFFFFF, final complement): the n-gram hash.
// Uses the SSE4.2 crc32 instruction when the processor has it, a table-driven loop otherwise.
//
// CRC-32C is affine in its input, which the n-gram hashing exploits: with the register state
// after every prefix of a line, the hash of any piece of the line follows from the states at its
// two ends and a constant for its length (crc32c_shift_constant), without reading its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovra::ngrams {

uint32_t crc32c(std::string_view bytes);
// The table-driven implementation, whatever the processor.
uint32_t crc32c_portable(std::string_view bytes);
// Continues a raw register state (no initial value, no final complement) over `bytes`.
uint32_t crc32c_portable_update(uint32_t state, const uint8_t* bytes, size_t size);

// True when the processor has the crc32 and carry-less multiply instructions.
bool crc32c_hardware_available();

// Polynomial arithmetic modulo the CRC-32C polynomial in the reflected representation (bit 31
// holds x^0): the product a * b, and x^e for any e (negative e through the inverse of x).
uint32_t crc32c_multiply(uint32_t a, uint32_t b);
uint32_t crc32c_x_power(int64_t exponent);

// The constant K(L) = x^(8L - 33) with which one carry-less multiply and one crc32 instruction
// move a register state L bytes forward: state * x^(8L) = crc32(0, clmul(state, K(L))).
inline uint32_t crc32c_shift_constant(uint64_t length) {
  return crc32c_x_power(static_cast<int64_t>(8 * length) - 33);
}

}  // namespace dovra::ngrams
