#include "dovra/index/disk_index.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

#include "common/fatal.h"
#include "common/little_endian.h"
#include "common/path_components.h"
#include "common/quoted_text.h"
#include "dovra/index/disk_index_metadata.h"
#include "dovra/index/index_file_format.h"
#include "dovra/index/postings_file_format.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"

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

namespace {

bool read_exact_at(const platform::File& file, std::span<uint8_t> out, uint64_t offset) {
  for (size_t got = 0; got < out.size();) {
    auto n = file.read_some_at(std::as_writable_bytes(out.subspan(got)), offset + got);
    if (!n || *n == 0)
      return false;
    got += *n;
  }
  return true;
}

// index.bin and postings.bin are as long as index.bin's header and table say, and index.bin ends
// in the metadata of `commit`. A file cut short, grown or taken from another index fails.
bool index_files_are_whole(const std::string& dir, const ObjectId& commit) {
  auto index_file = platform::File::open_read(platform::join_path(dir, kIndexFileName));
  if (!index_file)
    return false;
  auto index_size = index_file->size();
  if (!index_size)
    return false;
  uint8_t head[24] = {};
  const auto head_bytes = static_cast<size_t>(std::min<uint64_t>(*index_size, sizeof head));
  if (!read_exact_at(*index_file, std::span(head, head_bytes), 0))
    return false;
  const auto header = decode_index_file_header(std::span(head, head_bytes));
  if (!header || *index_size < header->metadata_offset + kIndexMetadataRootBytes)
    return false;

  // The root ends the file. Its files set's entries and its extra ids lie between the metadata
  // offset and the root, the ids right before it.
  const uint64_t root_at = *index_size - kIndexMetadataRootBytes;
  uint8_t root[kIndexMetadataRootBytes];
  if (!read_exact_at(*index_file, root, root_at) ||
      !std::equal(commit.begin(), commit.end(), root)) {
    return false;
  }
  const int64_t entries_at = static_cast<int64_t>(root_at) + 40 + common::load_i32(root, 40);
  const int64_t entries_end = entries_at + 8 * int64_t{common::load_u32(root, 32)};
  const int64_t ids_at = static_cast<int64_t>(root_at) + 68 + common::load_i32(root, 68);
  const int64_t ids_end = ids_at + 4 * int64_t{common::load_u32(root, 72)};
  if (entries_at < static_cast<int64_t>(header->metadata_offset) || entries_end > ids_at ||
      ids_end != static_cast<int64_t>(root_at)) {
    return false;
  }

  // postings.bin ends with the record of the table's last entry.
  auto postings_file = platform::File::open_read(platform::join_path(dir, kPostingsFileName));
  if (!postings_file)
    return false;
  auto postings_size = postings_file->size();
  if (!postings_size)
    return false;
  if (header->ngram_count == 0)
    return *postings_size == 0;
  uint8_t entry[12];
  const size_t entry_bytes = ngram_table_entry_bytes(header->wide);
  const uint64_t last_entry_at =
      index_file_header_bytes(header->wide) + uint64_t{header->ngram_count - 1} * entry_bytes;
  if (!read_exact_at(*index_file, std::span(entry, entry_bytes), last_entry_at))
    return false;
  const uint64_t last_record_at =
      header->wide ? common::load_u64(entry, 4) : common::load_u32(entry, 4);
  if (last_record_at >= *postings_size)
    return false;
  uint8_t record_head[kMaxPostingRecordHeadBytes];
  const auto record_head_bytes =
      static_cast<size_t>(std::min<uint64_t>(*postings_size - last_record_at, sizeof record_head));
  if (!read_exact_at(*postings_file, std::span(record_head, record_head_bytes), last_record_at))
    return false;
  const auto record_size = posting_record_size(std::span(record_head, record_head_bytes));
  return record_size && last_record_at + *record_size == *postings_size;
}

}  // namespace

bool is_writer_scratch_name(std::string_view name) {
  constexpr size_t kHexDigits = 40;
  if (name.size() <= kHexDigits || !parse_object_id(name.substr(0, kHexDigits)))
    return false;
  const std::string_view rest = name.substr(kHexDigits);
  for (const std::string_view kind : {kStagingKind, kSetAsideKind}) {
    if (rest.size() > kind.size() + 2 && rest[0] == '.' && rest.substr(1, kind.size()) == kind &&
        rest[kind.size() + 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_reusable_index_dir(const std::string& dir, const ObjectId& commit) {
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
  return metadata && metadata->version == kIndexFormatVersion && index_files_are_whole(dir, commit);
}

common::Result<DiskIndex> finalize_staging(DiskIndex index, const ObjectId& commit) {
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
    if (is_reusable_index_dir(index.path, commit)) {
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
    aside = unique_sibling_path(index.path, kSetAsideKind);
    if (auto moved = platform::rename_replacing(index.path, *aside); !moved) {
      aside.reset();
      if (platform::entry_exists(index.path)) {
        platform::remove_all_quietly(staging);
        return common::fail(
            "failed to replace stale index directory " + common::quote_path(index.path),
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
