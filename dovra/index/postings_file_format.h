// postings.bin: one PostingRecord per n-gram, back to back in ascending hash order, no header,
// padding or trailer (0 bytes for an index without n-grams). A record:
//   u8 encoding, always 0;
//   payload length in bytes, unsigned LEB128 (7 bits a byte, low group first, high bit set on
//   every byte but the last);
//   payload: per document id in ascending order, the id minus the previous one (the first minus
//   0) as unsigned LEB128.
// A record is at most 4294967295 bytes. Example: ids 3, 5, 200 -> 00 04 03 02 C3 01.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dovra/postings/postings_stream.h"

namespace dovra::index {

// Appends the record of `ids` to `out` and returns its size; ids that are not ascending are
// sorted first. The one record encoder, also handed to streams that encode for the writer.
uint64_t append_posting_record(std::span<uint32_t> ids, postings::RecordBuffer& out);

// A record's encoding byte and the longest length field.
inline constexpr size_t kMaxPostingRecordHeadBytes = 11;

// The size of the record that starts with `head` (its encoding byte and length field, and
// anything after them), none when they are not the start of a record.
std::optional<uint64_t> posting_record_size(std::span<const uint8_t> head);

}  // namespace dovra::index
