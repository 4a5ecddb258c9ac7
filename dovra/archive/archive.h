// Zero-copy archives: the metadata at the end of index.bin and the whole of definitions.bin are
// byte layouts that a reader maps and uses in place, following relative offsets, with no parse
// step and no pointer fix-ups. A writer only appends, so everything a record points to lies
// before it; the root record comes last, and a reader finds it at (archive length - root size).
//
// Integers and alignment. Integers are little-endian. Every integer field, archived string,
// relative array, set and record starts at a multiple of 4 from the archive's first byte; byte
// arrays (commit ids) and out-of-line string bytes are unaligned. Alignment gaps are zero bytes.
//
// Fields:
// - Relative offset: an i32, the target position minus the position of the field holding it.
// - Archived string, 8 bytes. Up to 8 bytes inline: the bytes, then 0xFF up to 8 bytes in all.
//   Longer (up to 2^30 - 1 bytes) out of line: u32 0x80 | (len & 0x3F) | ((len >> 6) << 8), whose
//   first byte lies in 0x80..0xBF (a UTF-8 continuation byte, which no text starts with), then an
//   i32 offset of the bytes counted from the start of the 8-byte field.
// - Relative array, 8 bytes: i32 offset of the first element (from the start of the field), then
//   the u32 count; an empty array still points where its elements would start.
// - Archived optional: a tag byte (0 absent, 1 present), then the value (zero bytes when absent).
//
// Hashed string set, 16 bytes: i32 offset of the control bytes (1 for an empty set), u32 len,
// u32 cap = max(len + 1, len * 8 / 7) (0 when empty), i32 offset of the entry array. Its data,
// written before it, in this order:
// - zero padding to 4;
// - cap u32 buckets in reverse slot order (slot s's bucket sits 4 * (s + 1) bytes before the
//   control bytes), each the insertion index of the string in that slot (0 when empty);
// - G = roundup(cap, 16) + 15 control bytes: 0xFF for an empty slot, else the top 7 bits of the
//   string's hash; the first G - cap slots repeat after slot cap - 1, so that a 16-byte group
//   read at any slot never wraps;
// - the out-of-line bytes of the strings, in insertion order;
// - zero padding to 4, then the entry array of archived strings in insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dovra::archive {

inline constexpr size_t kAlignment = 4;
inline constexpr size_t kInlineStringBytes = 8;
inline constexpr size_t kMaxStringBytes = (size_t{1} << 30) - 1;
inline constexpr size_t kArchivedStringSize = 8;
inline constexpr size_t kRelativeArraySize = 8;
inline constexpr size_t kHashedStringSetSize = 16;

// The archive under construction: one growing buffer that is only ever appended to.
class AlignedBuffer {
 public:
  size_t position() const { return bytes_.size(); }
  void reserve(size_t bytes) { bytes_.reserve(bytes); }

  // Zero bytes up to the next multiple of `alignment`.
  void align(size_t alignment = kAlignment);
  void put_zeros(size_t count) { bytes_.resize(bytes_.size() + count, 0); }
  // Appends raw bytes; returns the position where they start.
  size_t append(std::span<const uint8_t> bytes);
  size_t append(std::string_view bytes);
  void put_u8(uint8_t value) { bytes_.push_back(value); }
  void put_u16(uint16_t value);
  void put_u32(uint32_t value);
  void put_i32(int32_t value) { put_u32(static_cast<uint32_t>(value)); }
  void put_u64(uint64_t value);

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  template <typename T>
  void put_le(T value);

  std::vector<uint8_t> bytes_;
};

// target - field as an i32; fails when the distance does not fit.
common::Result<int32_t> relative_offset(size_t target, size_t field);

// The string's out-of-line bytes: appended when it is longer than 8 bytes (returns where they
// start); nothing for an inline string (returns the current position). Fails at 2^30 bytes.
common::Result<size_t> append_string_bytes(AlignedBuffer& out, std::string_view text);
// The 8-byte archived string at the current (4-aligned) position. `bytes_position` is what
// append_string_bytes returned for this string; it is unused for an inline string.
common::Status put_archived_string(AlignedBuffer& out, std::string_view text,
                                   size_t bytes_position);
// The 8-byte relative array at the current (4-aligned) position.
common::Status put_relative_array(AlignedBuffer& out, size_t first_position, uint32_t count);

// The 64-bit hash that places a string in a hashed string set.
uint64_t string_hash(std::string_view text);
// Slot count of a hashed string set of `len` strings.
uint32_t hashed_set_capacity(uint32_t len);

// Where a set's data went, for the 16-byte set field that follows later.
struct HashedStringSetData {
  size_t control_position = 0;  // unused when len == 0
  size_t entries_position = 0;
  uint32_t len = 0;
  uint32_t cap = 0;
};

// Appends the set's data (see the layout above); an empty set appends only the padding to 4.
// Fails for a string of 2^30 bytes or more, more than 2^32 - 1 strings, or an offset out of range.
common::Result<HashedStringSetData> append_hashed_string_set(AlignedBuffer& out,
                                                             std::span<const std::string> strings);
// The 16-byte set field at the current (4-aligned) position.
common::Status put_hashed_string_set(AlignedBuffer& out, const HashedStringSetData& set);

// Telling the two string forms apart by the first byte of the field.
inline bool is_out_of_line_string(uint8_t first_byte) {
  return first_byte >= 0x80 && first_byte <= 0xBF;
}
// The length held by the first word of an out-of-line string.
inline uint32_t out_of_line_string_length(uint32_t word) {
  return (word & 0x3F) | ((word >> 8) << 6);
}
// The length of an inline string: the position of the first 0xFF among its 8 bytes, else 8.
inline size_t inline_string_length(std::span<const uint8_t, kArchivedStringSize> field) {
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == 0xFF)
      return i;
  }
  return field.size();
}

}  // namespace dovra::archive
