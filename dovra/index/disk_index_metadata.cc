#include "dovra/index/disk_index_metadata.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace dovra::index {

std::string serialize_disk_index_metadata(const DiskIndexMetadata& metadata) {
  return "{\"version\":" + std::to_string(metadata.version) +
         ",\"git_revision\":" + std::to_string(metadata.git_revision) + "}";
}

std::optional<DiskIndexMetadata> parse_disk_index_metadata(std::string_view text) try {
  if (!common::is_valid_utf8(text)) {
    return std::nullopt;
  }
  // The JSON library would skip a byte order mark; JSON text does not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  // Without exceptions: a parse error gives a discarded value. A repeated key keeps its last
  // value; numbers with a sign, fraction or exponent, or beyond u64, are not unsigned integers.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    return std::nullopt;
  }
  const auto version = json.find("version");
  const auto revision = json.find("git_revision");
  if (version == json.end() || revision == json.end()) {
    return std::nullopt;
  }
  if (!version->is_number_unsigned() || !revision->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto version_value = version->get<uint64_t>();
  if (version_value > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return DiskIndexMetadata{static_cast<uint32_t>(version_value), revision->get<uint64_t>()};
} catch (const nlohmann::json::exception&) {
  return std::nullopt;
}

}  // namespace dovra::index
