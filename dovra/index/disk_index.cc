#include "dovra/index/disk_index.h"

#include <charconv>
#include <utility>

#include "common/fatal.h"
#include "common/path_components.h"
#include "dovra/index/disk_index_metadata.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/temp_dir.h"

namespace dovra::index {
namespace {

// Enough rounds to get past a few concurrent writers replacing the same stale entry.
constexpr int kRenameAttempts = 4;

std::string parent_dir(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !common::is_path_separator(path[end - 1])) {
    --end;
  }
  while (end > 1 && common::is_path_separator(path[end - 1])) {
    --end;
  }
  if (end == 0) {
    return ".";
  }
  return path.substr(0, end);
}

}  // namespace

std::string DiskIndex::index_path() const {
  return platform::join_path(base_dir(), kIndexFileName);
}
std::string DiskIndex::postings_path() const {
  return platform::join_path(base_dir(), kPostingsFileName);
}
std::string DiskIndex::metadata_path() const {
  return platform::join_path(base_dir(), kMetadataFileName);
}
std::string DiskIndex::definitions_path() const {
  return platform::join_path(base_dir(), kDefinitionsFileName);
}

std::string unique_sibling_path(const std::string& path, std::string_view kind) {
  char random[16];
  auto end = std::to_chars(random, random + sizeof random, platform::random_u64(), 16).ptr;
  std::string sibling = path;
  sibling += '.';
  sibling += kind;
  sibling += '.';
  sibling += std::to_string(platform::process_id());
  sibling += '.';
  sibling.append(random, end);
  return sibling;
}

bool is_reusable_index_dir(const std::string& dir) {
  if (!platform::is_regular_file(platform::join_path(dir, kIndexFileName))) {
    return false;
  }
  if (!platform::is_regular_file(platform::join_path(dir, kPostingsFileName))) {
    return false;
  }
  // Checked before opening too: opening a FIFO would wait for a writer.
  const std::string metadata_path = platform::join_path(dir, kMetadataFileName);
  if (!platform::is_regular_file(metadata_path)) {
    return false;
  }
  auto text = platform::read_small_file(metadata_path, kMaxMetadataFileBytes);
  if (!text) {
    return false;
  }
  auto metadata = parse_disk_index_metadata(*text);
  return metadata && metadata->version == kIndexFormatVersion;
}

common::Result<DiskIndex> finalize_staging(DiskIndex index) {
  if (!index.staging) {
    common::fatal("finalize_staging called without staging directory");
  }
  const std::string staging = *std::exchange(index.staging, std::nullopt);

  // An unusable entry in the way is renamed aside first and removed once the new directory is
  // in place, so the final name never holds a half-removed directory.
  std::optional<std::string> aside;
  common::Status renamed;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    renamed = platform::rename_replacing(staging, index.path);
    if (renamed) {
      break;
    }
    // A symbolic link in the way counts as an entry even when its target is missing.
    if (!platform::entry_exists(index.path)) {
      break;
    }
    if (is_reusable_index_dir(index.path)) {
      platform::remove_all_quietly(staging);
      if (aside) {
        platform::remove_all_quietly(*aside);
      }
      return index;
    }
    if (attempt + 1 == kRenameAttempts) {
      break;
    }
    if (aside) {
      platform::remove_all_quietly(*aside);
    }
    aside = unique_sibling_path(index.path, "stale");
    if (auto moved = platform::rename_replacing(index.path, *aside); !moved) {
      aside.reset();
      if (platform::entry_exists(index.path)) {
        platform::remove_all_quietly(staging);
        return common::fail(
            "failed to replace stale index directory " + platform::quote_path(index.path),
            std::move(moved.error()));
      }
    }
  }
  if (aside) {
    platform::remove_all_quietly(*aside);
  }
  if (!renamed) {
    platform::remove_all_quietly(staging);
    return common::fail(std::move(renamed.error()));
  }
  // The index is complete and in place; a failure to make the rename itself durable only means a
  // crash could undo it, and the next build then writes the index again.
  (void)platform::sync_directory(parent_dir(index.path));
  return index;
}

}  // namespace dovra::index
