// File-system operations (POSIX implementation in fs.cc).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace platform {

using common::Result;
using common::Status;

// Creates `path` and every missing parent; an existing directory is fine.
Status create_directories(const std::string& path);
// Like create_directories, but `path` itself, when it has to be made, is open to its owner only:
// for folders that other users must not plant files in or read. An existing directory (or a
// link to one) is fine and left as it is.
Status create_private_directories(const std::string& path);
// Creates `path` only (no parents); EEXIST is reported as an error with os_error() == EEXIST.
Status create_directory(const std::string& path);
// Removes `path` with everything below it; errors are ignored.
void remove_all_quietly(const std::string& path) noexcept;
// Removes one file; errors are ignored.
void remove_file_quietly(const std::string& path) noexcept;
// Renames `from` onto `to`, replacing an empty directory or a file in the way; a non-empty
// directory in the way makes it fail.
Status rename_replacing(const std::string& from, const std::string& to);
// Forces a directory's entries (for example a rename or a new file) to stable storage.
Status sync_directory(const std::string& path);

bool exists(const std::string& path);
// True when there is an entry named `path`, even a symbolic link whose target is missing.
bool entry_exists(const std::string& path);
// True when `path` exists and is a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);
// True when `path` exists and is a directory (symbolic links followed).
bool is_directory(const std::string& path);
// The size of `path` in bytes (links followed).
Result<uint64_t> file_size(const std::string& path);
// Absolute, every link resolved.
Result<std::string> canonical_path(const std::string& path);
Result<std::string> current_directory();
// `path` when it is absolute, else the current directory joined with it; nothing is resolved.
Result<std::string> absolute_path(const std::string& path);
// `base` joined with `name` by the platform's rule: a separator goes between them unless `base`
// is empty or already ends with one.
std::string join_path(const std::string& base, std::string_view name);

// Reads a whole regular file of at most `max_bytes` bytes.
Result<std::string> read_small_file(const std::string& path, uint64_t max_bytes);

}  // namespace platform
