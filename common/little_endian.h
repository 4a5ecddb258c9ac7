// Little-endian integers in byte buffers: every integer of the file formats is stored this way.
// The loads and stores take unaligned positions and compile to a plain move on a little-endian
// machine.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace common {

// `value` in little-endian byte order (a byte swap on a big-endian machine), and back.
template <std::unsigned_integral T>
constexpr T to_little_endian(T value) {
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    return value;
  } else {
    return std::byteswap(value);
  }
}
template <std::unsigned_integral T>
constexpr T from_little_endian(T value) {
  return to_little_endian(value);  // the same swap either way
}

// The T stored at `bytes`.
template <std::unsigned_integral T>
T load_le(const void* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return from_little_endian(value);
}

// Stores `value` at `bytes`.
template <std::unsigned_integral T>
void store_le(void* bytes, T value) {
  value = to_little_endian(value);
  std::memcpy(bytes, &value, sizeof value);
}

// The integer at `position` of `bytes`; the caller checks the bounds.
inline uint32_t load_u32(std::span<const uint8_t> bytes, size_t position) {
  return load_le<uint32_t>(bytes.data() + position);
}
inline int32_t load_i32(std::span<const uint8_t> bytes, size_t position) {
  return static_cast<int32_t>(load_u32(bytes, position));
}
inline uint64_t load_u64(std::span<const uint8_t> bytes, size_t position) {
  return load_le<uint64_t>(bytes.data() + position);
}

inline void store_u32(uint8_t* bytes, uint32_t value) {
  store_le(bytes, value);
}
inline void store_u64(uint8_t* bytes, uint64_t value) {
  store_le(bytes, value);
}

}  // namespace common
