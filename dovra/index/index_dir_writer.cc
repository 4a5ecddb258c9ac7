#include "dovra/index/index_dir_writer.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "common/fatal.h"
#include "common/quoted_text.h"
#include "dovra/definitions/definition_loader.h"
#include "dovra/index/disk_index_metadata.h"
#include "dovra/index/index_file_format.h"
#include "dovra/index/index_file_writer.h"
#include "dovra/index/postings_file_format.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/owned_dir.h"

namespace dovra::index {
namespace {

constexpr uint64_t kMaxRecordBytes = std::numeric_limits<uint32_t>::max();
// 512 MB of room at most is reserved for a wide table; beyond it the table grows.
constexpr size_t kMaxReservedNgrams = size_t{1} << 26;

// A write failure that names the file: the I/O error alone ("No space left on device") does not
// say which of the index files failed.
common::Error write_error(const std::string& path, common::Error cause) {
  return common::Error("failed to write " + common::quote_path(path), std::move(cause));
}

common::Status record_too_large(uint64_t size) {
  return common::fail("single posting list too large (" + std::to_string(size) +
                      " bytes), maximum is 4GB");
}

// The first path that occurs a second time. The archived set keeps one copy of each path, so a
// repeat would shift every later path off its document id.
const std::string* find_repeated_path(const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  for (const auto& p : paths) {
    if (!seen.insert(p).second) {
      return &p;
    }
  }
  return nullptr;
}

common::Status write_metadata_file(const std::string& path, uint64_t revision) {
  const std::string text = serialize_disk_index_metadata({kIndexFormatVersion, revision});
  auto file = platform::File::create(path);
  if (!file) {
    return common::fail("failed to write metadata file", std::move(file.error()));
  }
  common::Status s = file->write_all(text);
  if (s) {
    s = file->sync();
  }
  if (s) {
    s = file->close();
  }
  if (!s) {
    return common::fail("failed to write metadata file", std::move(s.error()));
  }
  return {};
}

// definitions.bin, synced like the other files. Optional: on failure the file is removed and
// the index is finished without it.
bool write_definitions(std::unique_ptr<definitions::DefinitionIndexBuilder> definitions,
                       const DiskIndex& index) {
  const std::string path = index.definitions_path();
  common::Status written = definitions::write_definition_index(std::move(*definitions), path);
  definitions.reset();
  if (written) {
    auto file = platform::File::open_read(path);
    written = file ? file->sync() : common::fail(std::move(file.error()));
  }
  if (!written) {
    platform::remove_file_quietly(path);
    return false;
  }
  return true;
}

}  // namespace

common::Result<DiskIndex> write_disk_index(
    const std::string& cache_dir, const ObjectId& commit, uint64_t revision,
    std::vector<std::string> paths, std::unique_ptr<postings::PostingsStream> postings,
    std::string_view scheme_name, std::optional<ObjectId> secondary_commit,
    std::vector<uint32_t> extra_ids,
    std::unique_ptr<definitions::DefinitionIndexBuilder> definitions) {
  DiskIndex index{platform::join_path(cache_dir, to_hex(commit)), std::nullopt};
  if (is_reusable_index_dir(index.path, commit)) {
    return index;
  }
  if (const auto* repeated = find_repeated_path(paths)) {
    return common::fail("document path listed twice: " + *repeated);
  }

  const std::string staging = unique_sibling_path(index.path, kStagingKind);
  if (auto s = platform::create_directories(cache_dir); !s) {
    return common::fail(s.error());
  }
  // Locked while this process writes it, so that other builds leave it alone; removed if the
  // process is stopped early. A failure below leaves it unlocked, for a later build to remove.
  auto staging_dir =
      platform::create_owned_directory(cache_dir, [&]() -> common::Result<std::string> {
        if (auto s = platform::create_directory(staging); !s)
          return common::fail(std::move(s.error()));
        return staging;
      });
  if (!staging_dir) {
    return common::fail(std::move(staging_dir.error()));
  }
  const platform::DirectoryLock staging_lock = std::move(staging_dir->second);
  const common::FatalCleanup staging_cleanup(
      [staging] { platform::remove_directory_in_use(staging); });
  index.staging = staging;

  // postings.bin, with index.bin's table written alongside.
  auto postings_file = platform::File::create(index.postings_path());
  if (!postings_file) {
    return common::fail("failed to create postings file", std::move(postings_file.error()));
  }
  platform::BufferedWriter postings_out(std::move(*postings_file), kPostingsFileBufferBytes);
  // The file is synced before the rename: its bytes go to storage while the stream runs.
  postings_out.start_writeback_on_flush();
  postings_out.sync_while_writing();
  // Should the table turn out wide, its entries are held in memory: room up to the stream's
  // upper bound (capped) rather than grown by doubling, which copies and briefly holds both.
  const auto [at_least, at_most] = postings->size_hint();
  const size_t expected = std::max(at_least, std::min(at_most.value_or(0), kMaxReservedNgrams));
  auto table = IndexFileWriter::create(index.index_path(), expected);
  if (!table) {
    return common::fail(std::move(table.error()));
  }
  std::optional<uint32_t> previous_hash;
  // Checks the next record: its hash must follow the one before, and false when its size does
  // not fit the table's u32.
  const auto fits = [&](uint32_t hash, uint64_t size) {
    common::check(!previous_hash || hash > *previous_hash, "merged postings out of n-gram order");
    previous_hash = hash;
    return size <= kMaxRecordBytes;
  };
  if (postings->encode_with(&append_posting_record)) {
    // The stream encodes, on its own threads: only whole batches of bytes to copy here.
    while (auto batch = postings->next_encoded()) {
      if (!*batch) {
        return common::fail(std::move(batch->error()));
      }
      const postings::EncodedRecords& records = **batch;
      common::check(records.sizes.size() == records.hashes.size(), "encoded batch out of shape");
      // The batch is checked first and then taken into the table whole.
      const size_t count = records.hashes.size();
      uint64_t bytes = 0;
      size_t fitting = 0;
      while (fitting < count && fits(records.hashes[fitting], records.sizes[fitting]))
        bytes += records.sizes[fitting++];
      if (fitting < count) {
        // The records before the oversized one still go out, as one by one they would.
        if (auto w = postings_out.write(std::as_bytes(records.records.first(bytes))); !w) {
          return common::fail(write_error(index.postings_path(), std::move(w.error())));
        }
        return common::fail(record_too_large(records.sizes[fitting]).error());
      }
      common::check(bytes == records.records.size(), "encoded batch out of shape");
      if (auto s = postings_out.write_through(std::as_bytes(records.records)); !s) {
        return common::fail(write_error(index.postings_path(), std::move(s.error())));
      }
      if (auto s = table->add(records.hashes, records.sizes); !s) {
        return common::fail(write_error(index.index_path(), std::move(s.error())));
      }
    }
  } else {
    postings::RecordBuffer record;
    while (auto item = postings->next()) {
      if (!*item) {
        return common::fail(std::move(item->error()));
      }
      postings::PostingEntry& entry = **item;
      record.clear();
      const uint64_t size = append_posting_record(entry.ids.ids(), record);
      if (!fits(entry.ngram_hash, size)) {
        return common::fail(record_too_large(size).error());
      }
      if (auto s = postings_out.write(std::as_bytes(record.bytes())); !s) {
        return common::fail(write_error(index.postings_path(), std::move(s.error())));
      }
      const auto record_size = static_cast<uint32_t>(size);
      if (auto s = table->add(std::span(&entry.ngram_hash, 1), std::span(&record_size, 1)); !s) {
        return common::fail(write_error(index.index_path(), std::move(s.error())));
      }
    }
  }
  postings.reset();
  if (auto s = postings_out.close(/*sync=*/true); !s) {
    return common::fail(write_error(index.postings_path(), std::move(s.error())));
  }

  // index.bin: the archived metadata after the table, then its header.
  IndexMetadata metadata{commit, std::string(scheme_name), std::move(paths), secondary_commit,
                         std::move(extra_ids)};
  auto archived = archive_index_metadata(metadata);
  if (!archived) {
    return common::fail("failed to serialize metadata");
  }
  if (auto s = table->finish(*archived); !s) {
    return common::fail(write_error(index.index_path(), std::move(s.error())));
  }

  const bool has_definitions = definitions && write_definitions(std::move(definitions), index);
  if (auto s = write_metadata_file(index.metadata_path(), revision); !s) {
    return common::fail(std::move(s.error()));
  }
  if (auto s = platform::sync_directory(staging); !s) {
    return common::fail(write_error(staging, std::move(s.error())));
  }

  const std::string final_path = index.path;
  auto finalized = finalize_staging(std::move(index), commit);
  if (!finalized) {
    return common::fail(
        "failed to move the new index into place at " + common::quote_path(final_path),
        std::move(finalized.error()));
  }
  // Opened once so that it is checked and sits in the process-wide cache for its readers.
  if (has_definitions) {
    if (auto opened = definitions::open_definition_index(finalized->definitions_path()); !opened) {
      return common::fail(std::move(opened.error()));
    }
  }
  return finalized;
}

}  // namespace dovra::index
