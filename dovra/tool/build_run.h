// One `dovractl build` run: from the parsed options to the published index directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dovra/object_id.h"
#include "dovra/tool/cli.h"
#include "dovra/tool/result_line.h"

namespace dovra::builder {
class WorkerPool;
}

namespace dovra::tool {

// Thread-count override variables of the worker pool: the primary one, and the older one that
// is read only when the primary one holds no number.
inline constexpr const char* kThreadsVariable = "DOVRA_NUM_THREADS";
inline constexpr const char* kOldThreadsVariable = "DOVRA_THREADS";
inline constexpr uint32_t kMaxPoolThreads = 65535;

// Builds the index of the commit (HEAD when none is given) of `build.worktree`, and of the
// submodule commits that HEAD records, into <cache directory>/<commit hex>. Writes the
// memory-limit line(s) to standard error. A worktree or cache path that is not valid UTF-8 is
// refused before anything is done. Where no spill directory can be made (a cache directory this
// process may not write to), a complete index already there is still the result: the files are
// counted, nothing is written, and no memory-limit line is written either.
common::Result<BuildResult> run_build(const Build& build);

// The pool size from the two override variables' values and the processor count: the primary
// variable when it holds a positive number (0 there means every processor), else the secondary
// one when it holds a positive number, else every processor; between 1 and kMaxPoolThreads. A
// number is an optional '+' and decimal digits within 64 bits.
uint32_t pool_thread_count(std::optional<std::string_view> primary,
                           std::optional<std::string_view> secondary, uint32_t logical_processors);

// A pool with every thread started, sized by pool_thread_count from the environment.
common::Result<std::unique_ptr<builder::WorkerPool>> build_thread_pool();

// `commit` as 40 hexadecimal digits (either case; nothing else), or HEAD of the repository found
// from `worktree` upwards.
common::Result<ObjectId> resolve_commit(const std::optional<std::string>& commit,
                                        const std::string& worktree);

// The standard-error lines that announce the memory limit.
std::string memory_limit_lines(uint64_t memory_limit_mb, std::string_view spill_dir);

}  // namespace dovra::tool
