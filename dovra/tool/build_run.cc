// The build run holds its values in the order they come into being, so that a failure at any
// step releases them in reverse: the build state (and with it the spill directory) before the
// repository, the worker pool (whose threads are joined, so none outlives the run) and the
// filter. The spill directory also goes away on an internal stop: it registers itself for that.
#include "dovra/tool/build_run.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/decimal.h"
#include "common/fatal.h"
#include "common/quoted_text.h"
#include "common/utf8.h"
#include "dovra/builder/index_builder.h"
#include "dovra/builder/worker_pool.h"
#include "dovra/filter/path_filter.h"
#include "dovra/git/repository.h"
#include "dovra/git/submodules.h"
#include "dovra/index/disk_index.h"
#include "dovra/index/index_dir_writer.h"
#include "dovra/ngrams/sparse_freq_scheme.h"
#include "dovra/postings/merged_postings.h"
#include "dovra/postings/spillable_index.h"
#include "dovra/tool/cache_dirs.h"
#include "dovra/tool/memory_limit.h"
#include "platform/allocator.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/std_streams.h"
#include "platform/system.h"

namespace dovra::tool {
namespace {

// Under a memory limit of this many megabytes or more, freed memory goes back to the system
// only after kFreedMemoryReturnDelay: a third less CPU time for a build with eight workers,
// for some 30 MB more at its peak. Under a smaller limit those megabytes count, and freed memory
// goes back sooner than the allocator's default (25 ms): with eight workers that default keeps
// some 15 MB of freed buffers at the peak of an -M 64 build; the quicker return costs it about 4%
// more CPU time.
constexpr uint64_t kKeepFreedMemoryFromLimitMb = 1024;
constexpr std::chrono::milliseconds kFreedMemoryReturnDelay{500};
constexpr std::chrono::milliseconds kLimitedFreedMemoryReturnDelay{15};

// The memory limit is the postings' share; the rest of a build is bounded by shares of it too.
// Mapped pack data: a quarter. Resident mapped pages count like any others, and a smaller share
// only maps windows in and out a little more often.
constexpr uint64_t kMappedPackShare = 4;
// Documents indexed at once: a sixteenth of their bytes (each takes about ten times its size
// while it is indexed). With the default limit no build comes near it; with a small one, a run
// of large files (translation catalogues) is indexed a few at a time instead of one per worker.
constexpr uint64_t kDocumentBudgetShare = 16;

// An optional '+' and decimal digits within 64 bits; none for anything else.
std::optional<uint64_t> parse_thread_count(std::optional<std::string_view> text) {
  if (!text || !common::is_valid_utf8(*text))
    return std::nullopt;
  auto value = common::parse_decimal_u64(*text);
  if (!value)
    return std::nullopt;
  return *value;
}

// How one commit tree is taken in: indexed, or only counted. Returns the count of files whose
// path the filter accepted.
using TreeWalk = std::function<common::Result<uint64_t>(
    const git::Repository& repo, const ObjectId& commit, std::optional<std::string> prefix)>;

// The submodule commits that HEAD records, each walked under its path; a submodule that is not
// checked out, or whose walk fails, is skipped without a word. Fails only when the list cannot
// be read.
common::Result<uint64_t> walk_submodules(const git::Repository& repo, const std::string& worktree,
                                         const TreeWalk& walk) {
  auto submodules = git::list_submodule_commits(repo);
  if (!submodules)
    return common::fail(std::move(submodules.error()));
  uint64_t total = 0;
  for (const git::SubmoduleCommit& submodule : *submodules) {
    auto sub_repo = git::Repository::open(platform::join_path(worktree, submodule.path));
    if (!sub_repo)
      continue;
    auto count = walk(*sub_repo, submodule.commit, submodule.path);
    if (count)  // a failed walk keeps what it indexed but does not count
      total += *count;
  }
  return total;
}

// The result of a build whose index exists already in a cache directory that this process may
// not write to (no spill directory can be made there): the files are counted as a build counts
// them, from the trees alone; no blob is read and nothing is written.
common::Result<BuildResult> reuse_index(const git::Repository& repo, const ObjectId& commit,
                                        const std::string& worktree,
                                        const filter::PathFilter& filter,
                                        const std::string& index_dir) {
  const TreeWalk count = [&](const git::Repository& walked, const ObjectId& tree_commit,
                             std::optional<std::string> prefix) {
    return builder::count_commit_tree(walked, tree_commit, prefix, filter);
  };
  auto main_count = count(repo, commit, std::nullopt);
  if (!main_count)
    return common::fail(std::move(main_count.error()));
  auto submodule_count = walk_submodules(repo, worktree, count);
  if (!submodule_count)
    return common::fail(std::move(submodule_count.error()));
  return BuildResult{*main_count + *submodule_count, index_dir};
}

// The first-parent history is counted on a thread of its own while the trees are walked: on a
// long history the count takes as long as a whole walk (libgit2 reads every commit), and nothing
// needs it before the merge. Its result, or error, is taken where the run's order puts the count.
// Without a thread to spare, the count runs there instead.
class HistoryCount {
 public:
  HistoryCount(const git::Repository& repo, const ObjectId& commit) : commit_(commit) {
    auto handle = repo.thread_handle();
    if (!handle) {
      result_ = common::fail(std::move(handle.error()));
      return;
    }
    handle_ = std::move(*handle);
    try {
      thread_ = std::jthread([this](std::stop_token stop) {
        result_ = handle_.count_first_parent_commits(commit_, std::move(stop));
      });
    } catch (const std::system_error&) {
      // Counted in take().
    }
  }
  HistoryCount(const HistoryCount&) = delete;  // the thread holds `this`
  HistoryCount& operator=(const HistoryCount&) = delete;

  common::Result<uint64_t> take() {
    if (thread_.joinable())
      thread_.join();
    if (!result_)
      result_ = handle_.count_first_parent_commits(commit_);
    handle_ = git::Repository();  // its mapped pack files go before the merge
    return std::move(*result_);
  }

 private:
  ObjectId commit_;
  git::Repository handle_;
  std::optional<common::Result<uint64_t>> result_;
  std::jthread thread_;  // last: a run that ends early stops and joins it first
};

}  // namespace

uint32_t pool_thread_count(std::optional<std::string_view> primary,
                           std::optional<std::string_view> secondary, uint32_t logical_processors) {
  const uint64_t processors = std::max<uint32_t>(logical_processors, 1);
  uint64_t threads = processors;
  if (auto value = parse_thread_count(primary)) {
    threads = *value > 0 ? *value : processors;
  } else if (auto old_value = parse_thread_count(secondary); old_value && *old_value > 0) {
    threads = *old_value;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(threads, kMaxPoolThreads));
}

common::Result<std::unique_ptr<builder::WorkerPool>> build_thread_pool() {
  const auto primary = platform::environment_variable(kThreadsVariable);
  const auto secondary = platform::environment_variable(kOldThreadsVariable);
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  return builder::WorkerPool::create(
      pool_thread_count(view(primary), view(secondary), platform::logical_processor_count()));
}

common::Result<ObjectId> resolve_commit(const std::optional<std::string>& commit,
                                        const std::string& worktree) {
  if (commit)
    return parse_object_id(*commit);
  return git::discover_head_commit(worktree);
}

std::string memory_limit_lines(uint64_t memory_limit_mb, std::string_view spill_dir) {
  const uint64_t effective = std::max(memory_limit_mb, postings::kMinMemoryLimitMb);
  std::string text;
  if (memory_limit_mb < postings::kMinMemoryLimitMb) {
    text += "Warning: memory limit " + std::to_string(memory_limit_mb) + "MB is below minimum (" +
            std::to_string(postings::kMinMemoryLimitMb) + "MB), using " +
            std::to_string(effective) + "MB instead\n";
  }
  text += "Using memory-bounded indexing with " + std::to_string(effective) +
          "MB limit (spill dir: " + common::to_utf8_lossy(spill_dir) + ")\n";
  return text;
}

common::Result<BuildResult> run_build(const Build& build) {
  // The result line names the index directory, so the paths it is made of must be text; they
  // are checked before anything is written.
  if (build.cache_path && !common::is_valid_utf8(*build.cache_path))
    return common::fail(path_not_utf8("cache path", *build.cache_path));
  auto worktree = platform::canonical_path(build.worktree);
  if (!worktree) {
    return common::fail(worktree.error().message() + " at path " +
                        common::quote_path(build.worktree));
  }
  if (!common::is_valid_utf8(*worktree))
    return common::fail(path_not_utf8("worktree path", *worktree));
  auto cache_dir = resolve_cache_dir(build.cache_path, *worktree);
  if (!cache_dir)
    return common::fail(std::move(cache_dir.error()));
  const std::unique_ptr<filter::PathFilter> filter = filter::make_path_filter(build.filter);
  auto pool = build_thread_pool();
  if (!pool)
    return common::fail(std::move(pool.error()));
  auto commit = resolve_commit(build.commit, *worktree);
  if (!commit)
    return common::fail(std::move(commit.error()));
  // Mapped pack data counts too: a memory-bounded build reads its packs within a share of it.
  git::limit_mapped_pack_memory(postings::memory_limit_bytes(build.memory_limit) /
                                kMappedPackShare);
  // Freed buffers are kept for the next files, unless the limit leaves no room for them.
  platform::delay_returning_freed_memory(build.memory_limit >= kKeepFreedMemoryFromLimitMb
                                             ? kFreedMemoryReturnDelay
                                             : kLimitedFreedMemoryReturnDelay);
  auto repo = git::Repository::open(*worktree);
  if (!repo)
    return common::fail(std::move(repo.error()));
  std::unique_ptr<ngrams::NgramScheme> scheme = ngrams::make_sparse_freq_scheme();
  auto spill_dir = create_spill_dir(*cache_dir);
  if (!spill_dir) {
    // Reusing a complete index needs no write access.
    const std::string index_dir = platform::join_path(*cache_dir, to_hex(*commit));
    if (index::is_reusable_index_dir(index_dir, *commit))
      return reuse_index(*repo, *commit, *worktree, *filter, index_dir);
    return common::fail(std::move(spill_dir.error()));
  }
  // With this build's own directory locked, what killed builds left behind goes.
  remove_abandoned_build_dirs(*cache_dir);
  const std::string spill_path = spill_dir->path();

  builder::IndexBuildState state(std::make_unique<postings::SpillableIndex>(
                                     std::move(scheme), build.memory_limit, std::move(*spill_dir)),
                                 *worktree, *commit);

  state.document_budget.set_bytes(postings::memory_limit_bytes(build.memory_limit) /
                                  kDocumentBudgetShare);
  if (auto written =
          platform::write_standard_error(memory_limit_lines(build.memory_limit, spill_path));
      !written) {
    common::fatal("failed printing to stderr: " + written.error().message());
  }

  HistoryCount history(*repo, *commit);
  auto main_count =
      builder::index_commit_tree(state, *repo, *commit, std::nullopt, *filter, **pool);
  if (!main_count)
    return common::fail(std::move(main_count.error()));
  uint64_t indexed_files = *main_count;

  auto own_repo = repo->thread_handle();
  if (!own_repo)
    return common::fail(std::move(own_repo.error()));
  const TreeWalk index_tree = [&](const git::Repository& walked, const ObjectId& tree_commit,
                                  std::optional<std::string> prefix) {
    return builder::index_commit_tree(state, walked, tree_commit, std::move(prefix), *filter,
                                      **pool);
  };
  auto submodule_count = walk_submodules(*own_repo, *worktree, index_tree);
  if (!submodule_count)
    return common::fail(std::move(submodule_count.error()));
  indexed_files += *submodule_count;

  // A failed spill lost postings, or a file could not be read (a failed submodule walk does not
  // report either): the index would be incomplete.
  if (auto status = state.build_status(); !status)
    return common::fail(std::move(status.error()));

  auto revision = history.take();
  if (!revision)
    return common::fail(std::move(revision.error()));
  // Nothing more is read from the repositories: their mapped pack files go before the merge
  // needs the memory.
  *own_repo = git::Repository();
  *repo = git::Repository();

  builder::BuiltIndex built = state.take_built_index();
  // The pool's workers are done: the merge's producers take their place. Ending the workers
  // first gives back what their threads hold (buffers kept per thread, the allocator's
  // per-thread free memory, after the return delay when one was set) before the writer's
  // columns grow.
  const auto producers = static_cast<unsigned>((*pool)->thread_count());
  pool->reset();
  auto merged = postings::into_merged_postings(std::move(built.postings), producers);
  if (!merged)
    return common::fail(std::move(merged.error()).context("failed to finalize index"));

  auto disk_index = index::write_disk_index(*cache_dir, *commit, *revision, std::move(built.paths),
                                            std::move(*merged), built.scheme_name, std::nullopt, {},
                                            std::move(built.definitions));
  if (!disk_index) {
    return common::fail(std::move(disk_index.error()).context("failed to serialize index"));
  }
  return BuildResult{indexed_files, disk_index->path};
}

}  // namespace dovra::tool
