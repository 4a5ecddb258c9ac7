// The index directory writer: postings.bin (layout in postings_file_format.h), index.bin
// (index_file_format.h) and metadata.json (disk_index_metadata.h) of one commit, published
// as <cache directory>/<commit hex>.
//
// Streaming. The merged postings arrive in ascending n-gram order and may be far larger than
// memory, so postings.bin is written as they come, through one large buffer, and index.bin's
// table alongside (IndexFileWriter). 8 bytes per n-gram stay in memory (its hash and record
// size) only when the table turns wide.
//
// Publishing. Everything goes into a staging directory beside the final one, which is flushed to
// stable storage and then renamed onto the final name, so a reader sees either no index or a
// complete one. A directory that already holds a usable index of the commit is returned as it
// is, without writing anything. What this gives up: a failed write leaves its staging directory
// behind (unlocked, for a later build to remove, see platform/owned_dir.h), and a commit is
// written twice when two builds race.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dovra/definitions/definition_index.h"
#include "dovra/index/disk_index.h"
#include "dovra/object_id.h"
#include "dovra/postings/postings_stream.h"

namespace dovra::index {

inline constexpr size_t kPostingsFileBufferBytes = 4194304;

// Writes (or reuses) the index directory of `commit` in `cache_dir`. The position of a path in
// `paths` is its document id. Every input that is taken over is released before returning, on
// every path; in particular `postings` right after postings.bin is written. `definitions`, when
// given, becomes definitions.bin; an index whose definitions cannot be written is finished
// without them.
common::Result<DiskIndex> write_disk_index(
    const std::string& cache_dir, const ObjectId& commit, uint64_t revision,
    std::vector<std::string> paths, std::unique_ptr<postings::PostingsStream> postings,
    std::string_view scheme_name, std::optional<ObjectId> secondary_commit,
    std::vector<uint32_t> extra_ids,
    std::unique_ptr<definitions::DefinitionIndexBuilder> definitions);

}  // namespace dovra::index
