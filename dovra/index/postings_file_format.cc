#include "dovra/index/postings_file_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dovra::index {
namespace {

size_t put_leb128(uint8_t* out, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// One LEB128 number of up to 32 bits at `out`, written as a whole 8-byte word without branches
// (deltas have no predictable length); `out` must have 8 bytes of room. Returns the bytes used.
inline size_t put_leb128_u32(uint8_t* out, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t v = value;
    uint64_t word = (v & 0x7F) | ((v & 0x3F80) << 1) | ((v & 0x1FC000) << 2) |
                    ((v & 0xFE00000) << 3) | ((v & 0xF0000000) << 4);
    const unsigned bytes = 1 + unsigned{value >= (1u << 7)} + unsigned{value >= (1u << 14)} +
                           unsigned{value >= (1u << 21)} + unsigned{value >= (1u << 28)};
    // The high bit on every byte but the last.
    word |= 0x8080808080ull & ((uint64_t{1} << (8 * (bytes - 1))) - 1);
    std::memcpy(out, &word, sizeof word);
    return bytes;
  } else {
    return put_leb128(out, value);
  }
}

// put_leb128_u32 for a value below 2^14 (anything above is cut to 14 bits), with 2 bytes of room.
inline size_t put_leb128_u14(uint8_t* out, uint32_t value) {
  const uint32_t more = value >= 0x80 ? 1 : 0;
  const auto word = static_cast<uint16_t>((value & 0x7F) | ((value << 1) & 0x7F00) | (more << 7));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, sizeof word);
  } else {
    out[0] = static_cast<uint8_t>(word);
    out[1] = static_cast<uint8_t>(word >> 8);
  }
  return 1 + more;
}

size_t leb128_size(uint64_t value) {
  return static_cast<size_t>((std::bit_width(value | 1) + 6) / 7);
}

// The record of `ids` in the room at the end of `out`, not committed; returns its size.
// `ascending` turns false when an id is below the one before it: nothing is encoded then (the
// caller sorts and encodes again).
uint64_t encode_record(std::span<const uint32_t> ids, postings::RecordBuffer& out,
                       bool& ascending) {
  // The first delta is the first id, of any size. When every later delta is below 2^14, as in
  // most lists of many ids whatever the size of the repository, they take the two-byte step. A
  // list that is not ascending is not encoded here: the caller sorts it and comes back.
  uint32_t step_bits = 0;
  bool descends = false;
  for (size_t i = 1; i < ids.size(); ++i) {
    step_bits |= ids[i] - ids[i - 1];
    descends |= ids[i] < ids[i - 1];
  }
  ascending = !descends;
  if (descends)
    return 0;
  const bool narrow = step_bits < 0x4000;
  const uint64_t most = ids.empty() ? 0 : 5 + (narrow ? 2 : 5) * uint64_t{ids.size() - 1};
  // The payload goes behind room for the longest length it can have, and moves up when its
  // length is shorter; a whole word's room after the last delta.
  const size_t length_room = leb128_size(most);
  uint8_t* const start = out.room(1 + length_room + static_cast<size_t>(most) + 8);
  uint8_t* const payload = start + 1 + length_room;
  uint8_t* p = payload;
  if (!ids.empty()) {
    p += put_leb128_u32(p, ids[0]);
    uint32_t previous = ids[0];
    const auto rest = ids.subspan(1);
    if (narrow) {
      for (const uint32_t id : rest) {
        p += put_leb128_u14(p, id - previous);
        previous = id;
      }
    } else {
      for (const uint32_t id : rest) {
        p += put_leb128_u32(p, id - previous);
        previous = id;
      }
    }
  }
  const auto payload_size = static_cast<uint64_t>(p - payload);
  const size_t length_size = leb128_size(payload_size);
  if (length_size < length_room)
    std::memmove(start + 1 + length_size, payload, static_cast<size_t>(payload_size));
  start[0] = 0;
  put_leb128(start + 1, payload_size);
  return 1 + length_size + payload_size;
}

}  // namespace

uint64_t append_posting_record(std::span<uint32_t> ids, postings::RecordBuffer& out) {
  bool ascending = true;
  uint64_t size = encode_record(ids, out, ascending);
  if (!ascending) {
    std::sort(ids.begin(), ids.end());
    size = encode_record(ids, out, ascending);
  }
  out.commit(static_cast<size_t>(size));
  return size;
}

std::optional<uint64_t> posting_record_size(std::span<const uint8_t> head) {
  if (head.empty() || head[0] != 0)
    return std::nullopt;
  uint64_t payload = 0;
  for (size_t i = 1; i < head.size() && i < kMaxPostingRecordHeadBytes; ++i) {
    payload |= uint64_t{head[i] & 0x7Fu} << (7 * (i - 1));
    if ((head[i] & 0x80) == 0)
      return 1 + i + payload;
  }
  return std::nullopt;
}

}  // namespace dovra::index
