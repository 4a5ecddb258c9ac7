// metadata.json of an index directory: one compact JSON object, keys in this order, no
// whitespace, no final newline: {"version":4,"git_revision":1234}. "version" is the index
// format version; "git_revision" the number of commits of the indexed commit's history.
//
// Read back strictly, since a mismatch only costs a rebuild: keys in any order, unknown keys
// ignored, a repeated key takes its last value, both keys required, each a plain non-negative
// integer in range (no fraction, exponent, sign, string or null), only JSON whitespace after the
// object, valid UTF-8 throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::index {

inline constexpr uint32_t kIndexFormatVersion = 4;
// metadata.json is tens of bytes; anything far larger is not ours and is not read in full.
inline constexpr uint64_t kMaxMetadataFileBytes = 65536;

struct DiskIndexMetadata {
  uint32_t version = kIndexFormatVersion;
  uint64_t git_revision = 0;
};

std::string serialize_disk_index_metadata(const DiskIndexMetadata& metadata);
// std::nullopt when `text` does not follow the reading rules above.
std::optional<DiskIndexMetadata> parse_disk_index_metadata(std::string_view text);

}  // namespace dovra::index
