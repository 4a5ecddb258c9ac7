/*
 * Serialises strings, arrays and hashed string sets into an append-only buffer that is read in
 * place. Data goes in first and yields a position; a fixed-size field written later turns that
 * position into a signed 32-bit distance. The set writer chooses slots by the same group probe a
 * reader uses, so hash, capacity and probe order form one contract with readers. A failure is
 * returned as an error, and bytes appended before it stay in the buffer.
 */
#include "dovra/archive/archive.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "common/fatal.h"
#include "common/little_endian.h"

namespace dovra::archive {
namespace {

constexpr uint64_t kHashMultiplier = 0x517cc1b727220a95;
constexpr size_t kGroupWidth = 16;

// The multiplier is odd, so for a given h two different words never give the same result.
uint64_t mix(uint64_t h, uint64_t word) {
  return (std::rotl(h, 5) ^ word) * kHashMultiplier;
}

void check_aligned(const AlignedBuffer& out) {
  common::check(out.position() % kAlignment == 0, "archive field at an unaligned position");
}

common::Error string_too_long(size_t length) {
  return common::Error("string of " + std::to_string(length) + " bytes cannot be archived");
}

// Scratch of the set placement, reused from one archive to the next on the same thread.
struct SetScratch {
  std::vector<uint8_t> control;
  std::vector<uint32_t> buckets;
  std::vector<size_t> bytes_positions;
};
thread_local SetScratch set_scratch;

}  // namespace

void AlignedBuffer::align(size_t alignment) {
  const size_t rest = bytes_.size() % alignment;
  if (rest != 0) {
    put_zeros(alignment - rest);
  }
}

size_t AlignedBuffer::append(std::span<const uint8_t> bytes) {
  const size_t start = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return start;
}

size_t AlignedBuffer::append(std::string_view bytes) {
  const size_t start = bytes_.size();
  bytes_.resize(start + bytes.size());
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(bytes_.data() + start, bytes.data(), bytes.size());
  }
  return start;
}

template <typename T>
void AlignedBuffer::put_le(T value) {
  const size_t start = bytes_.size();
  bytes_.resize(start + sizeof value);
  common::store_le(bytes_.data() + start, value);
}

void AlignedBuffer::put_u16(uint16_t value) {
  put_le(value);
}

void AlignedBuffer::put_u32(uint32_t value) {
  put_le(value);
}

void AlignedBuffer::put_u64(uint64_t value) {
  put_le(value);
}

// Distances to earlier data are negative: target 20 and field 76 give -56. The range is lopsided,
// as 2^31 bytes back still fits an i32 but 2^31 ahead does not.
common::Result<int32_t> relative_offset(size_t target, size_t field) {
  const auto distance = static_cast<int64_t>(target) - static_cast<int64_t>(field);
  if (target > static_cast<size_t>(std::numeric_limits<int64_t>::max()) ||
      field > static_cast<size_t>(std::numeric_limits<int64_t>::max()) ||
      distance < std::numeric_limits<int32_t>::min() ||
      distance > std::numeric_limits<int32_t>::max()) {
    return common::fail("archive offset out of range");
  }
  return static_cast<int32_t>(distance);
}

common::Result<size_t> append_string_bytes(AlignedBuffer& out, std::string_view text) {
  if (text.size() > kMaxStringBytes) {
    return common::fail(string_too_long(text.size()));
  }
  if (text.size() <= kInlineStringBytes) {
    return out.position();
  }
  return out.append(text);
}

common::Status put_archived_string(AlignedBuffer& out, std::string_view text,
                                   size_t bytes_position) {
  check_aligned(out);
  if (text.size() > kMaxStringBytes) {
    return common::fail(string_too_long(text.size()));
  }
  if (text.size() <= kInlineStringBytes) {
    out.append(text);
    // 0xFF occurs in no UTF-8 text, so the first one marks the end; a text of 8 bytes gets none.
    for (size_t i = text.size(); i < kInlineStringBytes; ++i) {
      out.put_u8(0xFF);
    }
    return {};
  }
  const auto length = static_cast<uint32_t>(text.size());
  const size_t field = out.position();
  auto offset = relative_offset(bytes_position, field);
  if (!offset) {
    return common::fail(std::move(offset.error()));
  }
  // The length splits into 6 low bits in the first byte and 24 bits above it, hence the 30-bit
  // limit. For 100, 100 & 0x3F is 0x24 and 100 >> 6 is 1, giving 0x1A4.
  out.put_u32(0x80 | (length & 0x3F) | ((length >> 6) << 8));
  out.put_i32(*offset);
  return {};
}

common::Status put_relative_array(AlignedBuffer& out, size_t first_position, uint32_t count) {
  check_aligned(out);
  auto offset = relative_offset(first_position, out.position());
  if (!offset) {
    return common::fail(std::move(offset.error()));
  }
  out.put_i32(*offset);
  out.put_u32(count);
  return {};
}

uint64_t string_hash(std::string_view text) {
  uint64_t h = 0;
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = mix(h, common::load_le<uint64_t>(p + i));
  }
  // At most 7 bytes remain, taken as 4, 2 and 1. For n = 15 the reads start at 8, 12 and 14.
  if ((n & 4) != 0) {
    h = mix(h, common::load_le<uint32_t>(p + (n & ~size_t{7})));
  }
  if ((n & 2) != 0) {
    h = mix(h, common::load_le<uint16_t>(p + (n & ~size_t{3})));
  }
  if ((n & 1) != 0) {
    h = mix(h, static_cast<uint8_t>(p[n - 1]));
  }
  return mix(h, 0xFF);
}

uint32_t hashed_set_capacity(uint32_t len) {
  if (len == 0) {
    return 0;
  }
  // At least len + 1 keeps one slot empty, which ends the search for a missing string; from 14
  // strings on, the load limit of 7/8 asks for more (14 gives 16).
  const uint64_t by_load = uint64_t{len} * 8 / 7;
  return static_cast<uint32_t>(std::max<uint64_t>(uint64_t{len} + 1, by_load));
}

common::Result<HashedStringSetData> append_hashed_string_set(AlignedBuffer& out,
                                                             std::span<const std::string> strings) {
  out.align();
  HashedStringSetData set;
  if (strings.empty()) {
    set.entries_position = out.position();
    return set;
  }
  // cap must fit u32 as well, hence the margin below the u32 limit.
  if (strings.size() >= std::numeric_limits<uint32_t>::max() / 8 * 7) {
    return common::fail("too many strings for an archived set");
  }
  for (const auto& s : strings) {
    if (s.size() > kMaxStringBytes) {
      return common::fail(string_too_long(s.size()));
    }
  }
  set.len = static_cast<uint32_t>(strings.size());
  set.cap = hashed_set_capacity(set.len);
  const size_t cap = set.cap;
  // For cap 17, P is 32, G is 47 and M is 63. A group starting below P ends at P + 14 at most, the
  // last control byte.
  const size_t probe_limit = (cap + kGroupWidth - 1) / kGroupWidth * kGroupWidth;  // P
  const size_t control_count = probe_limit + kGroupWidth - 1;                      // G
  const size_t mask = std::bit_ceil(control_count) - 1;                            // M

  SetScratch& scratch = set_scratch;
  scratch.control.assign(control_count, 0xFF);
  scratch.buckets.assign(cap, 0);
  auto& control = scratch.control;
  for (uint32_t k = 0; k < set.len; ++k) {
    const uint64_t h = string_hash(strings[k]);
    size_t pos = static_cast<size_t>(h % cap);
    size_t stride = 0;
    size_t slot = 0;
    for (;;) {
      if (pos < probe_limit) {
        size_t i = 0;
        while (i < kGroupWidth && (control[pos + i] & 0x80) == 0) {
          ++i;
        }
        if (i < kGroupWidth) {
          // Maps a hit in the repeated bytes back to its real slot: with cap 4, index 4 is slot 0.
          slot = (pos + i) % cap;
          break;
        }
      }
      // Steps of 16, 32, 48 and so on, wrapped at a power of two, reach every position that equals
      // the first one modulo 16. A pos from P to M has no full group and is skipped, yet still
      // counts as a step; a reader must do likewise.
      stride += kGroupWidth;
      pos = (pos + stride) & mask;
    }
    common::check(control[slot] == 0xFF, "archived set placed two strings in one slot");
    // Seven bits stay below 0x80, so a tag is never taken for the empty mark 0xFF.
    const auto tag = static_cast<uint8_t>(h >> 57);
    control[slot] = tag;
    if (slot < control_count - cap) {
      control[cap + slot] = tag;
    }
    scratch.buckets[slot] = k;
  }

  // Slot 0 comes last, right before the control bytes, so the one control offset locates both
  // tables.
  for (size_t s = cap; s-- > 0;) {
    out.put_u32(scratch.buckets[s]);
  }
  set.control_position = out.append(std::span<const uint8_t>(control));

  scratch.bytes_positions.resize(strings.size());
  for (size_t k = 0; k < strings.size(); ++k) {
    auto at = append_string_bytes(out, strings[k]);
    if (!at) {
      return common::fail(std::move(at.error()));
    }
    scratch.bytes_positions[k] = *at;
  }
  out.align();
  set.entries_position = out.position();
  for (size_t k = 0; k < strings.size(); ++k) {
    if (auto s = put_archived_string(out, strings[k], scratch.bytes_positions[k]); !s) {
      return common::fail(std::move(s.error()));
    }
  }
  return set;
}

common::Status put_hashed_string_set(AlignedBuffer& out, const HashedStringSetData& set) {
  check_aligned(out);
  const size_t field = out.position();
  if (set.len == 0) {
    // There are no control bytes to point at; a reader must check len first, as cap is 0 and
    // cannot serve as a modulus.
    out.put_i32(1);
  } else {
    auto control = relative_offset(set.control_position, field);
    if (!control) {
      return common::fail(std::move(control.error()));
    }
    out.put_i32(*control);
  }
  out.put_u32(set.len);
  out.put_u32(set.cap);
  // This offset is stored 12 bytes into the field and counts from there, unlike the control
  // offset.
  auto entries = relative_offset(set.entries_position, field + 12);
  if (!entries) {
    return common::fail(std::move(entries.error()));
  }
  out.put_i32(*entries);
  return {};
}

}  // namespace dovra::archive
