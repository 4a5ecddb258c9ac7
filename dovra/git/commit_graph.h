// The first-parent chain counted from git's commit-graph file, which git writes beside the
// objects (objects/info/commit-graph) on gc: it lists every commit with the position of its
// parents, so a chain of tens of thousands of commits is counted in microseconds, where reading
// each commit object (inflating it, often through a chain of deltas) takes a good part of a
// second. Only the plain single file is read, and only as far as it checks out; anything else
// (no file, a split chain of files, a repository with grafts or shallow history, a commit the
// file does not hold, a damaged file) gives no count, and the caller reads the commits instead.
//
// Layout read here (all numbers big-endian): "CGPH", version 1, hash version 1 (SHA-1), the
// chunk count C and the number of base files (0 here); then C + 1 chunk entries of a 4-byte id
// and an 8-byte offset, the last one with id 0 marking the end. Chunk OIDF holds 256 cumulative
// counts of commits by the first byte of their id, OIDL the N sorted 20-byte ids, and CDAT per
// commit its 20-byte tree id, the positions of its first and second parent (0x70000000: none)
// and 8 bytes of generation and time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dovra/object_id.h"

namespace dovra::git {

// The commits of `commit`'s first-parent chain, itself included, by the graph file's bytes;
// none when the file does not hold the whole chain or does not check out.
std::optional<uint64_t> first_parent_count_in_graph(std::span<const uint8_t> graph,
                                                    const ObjectId& commit);

// The same from the repository whose shared git directory is `common_git_dir`; none when it has
// no usable commit-graph file.
std::optional<uint64_t> first_parent_count_from_commit_graph(const std::string& common_git_dir,
                                                             const ObjectId& commit);

}  // namespace dovra::git
