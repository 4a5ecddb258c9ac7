// An index directory on disk: the cache directory joined with the commit's 40 hex digits. While
// it is being written, its files live in a staging directory beside it, and only a rename makes
// the finished directory visible under the final name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dovra/object_id.h"

namespace dovra::index {

inline constexpr char kIndexFileName[] = "index.bin";
inline constexpr char kPostingsFileName[] = "postings.bin";
inline constexpr char kMetadataFileName[] = "metadata.json";
inline constexpr char kDefinitionsFileName[] = "definitions.bin";

struct DiskIndex {
  // The final index directory.
  std::string path;
  // The staging directory, from its creation until finalize_staging.
  std::optional<std::string> staging;

  // Where the files are now: the staging directory while there is one.
  const std::string& base_dir() const { return staging ? *staging : path; }
  std::string index_path() const;
  std::string postings_path() const;
  std::string metadata_path() const;
  std::string definitions_path() const;
};

// True when `dir` holds a complete index of `commit` in the current format: regular files
// index.bin and postings.bin, a metadata.json that reads back with the current version, and
// files that are whole. Whole is checked cheaply, with a few small reads: index.bin's header is
// valid, its length agrees with its table, and it ends in the metadata of `commit`; postings.bin
// ends where the last record that the table points to ends.
bool is_reusable_index_dir(const std::string& dir, const ObjectId& commit);

// The kinds of directory that the writer keeps beside an index directory for a while: the
// staging directory it writes, and an unusable entry it sets aside to replace it.
inline constexpr std::string_view kStagingKind = "staging";
inline constexpr std::string_view kSetAsideKind = "stale";

// `path` + "." + `kind` + "." + process id + "." + random hex digits: a name beside `path` that
// no concurrent writer, in this process or another, picks as well.
std::string unique_sibling_path(const std::string& path, std::string_view kind);

// True for the name of a staging or set-aside directory beside an index directory: 40 hex
// digits, ".staging." or ".stale.", and more.
bool is_writer_scratch_name(std::string_view name);

// Moves the staging directory onto the final name. When a usable index is already there (a
// concurrent writer finished first), that one is kept and the staging directory removed; an
// unusable entry in the way (stale format, partial directory, plain file, dangling link) is
// replaced.
// `commit` is the commit whose index it is. Stops the program when `index` has no staging
// directory.
common::Result<DiskIndex> finalize_staging(DiskIndex index, const ObjectId& commit);

}  // namespace dovra::index
