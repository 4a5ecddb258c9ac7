// Building the index of one commit: the commit's tree is walked breadth first and every file goes
// through the per-file step (path filter, size from the object header, strict UTF-8, n-grams of
// each line, a document id, postings, optionally definitions), many files at once on the worker
// pool.
//
// Strategies. The streaming strategy overlaps walking and indexing: one worker walks the tree
// into a bounded channel of 256 files while every other worker takes files from it; the walker
// joins them once its walk has ended. The channel keeps memory flat however large the tree. A
// walker that finds the channel full indexes that file itself, so a pool of one worker (or
// consumers stuck on large files) cannot stall the walk. The batch strategy instead collects the
// whole file list first and lets at most `batch_threads` workers claim runs of it.
//
// Concurrency. Document ids are positions in `paths`, taken under its mutex; which file gets
// which id depends on thread timing. Locks are taken one after another, never nested: `paths`,
// then the postings map (inside insert_postings), then `definitions`. A worker takes its
// document's share of `document_budget` before it reads the blob, holding no lock (it may wait
// there), and gives it back when the step ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dovra/builder/document_budget.h"
#include "dovra/builder/worker_pool.h"
#include "dovra/definitions/definition_index.h"
#include "dovra/filter/path_filter.h"
#include "dovra/git/repository.h"
#include "dovra/git/tree_walk.h"
#include "dovra/object_id.h"
#include "dovra/postings/spillable_index.h"

namespace dovra::builder {

using git::TrackedFile;

// A blob whose object header states a larger size is not read.
inline constexpr uint64_t kMaxIndexedFileBytes = 2097152;
// A document whose average line length (rounded down) is larger is not added.
inline constexpr uint64_t kMaxAverageLineBytes = 1024;
// Document ids are 32-bit positions in the path list.
inline constexpr uint64_t kMaxDocuments = uint64_t{1} << 32;

// What a finished build hands to the merge and the index directory writer.
struct BuiltIndex {
  std::unique_ptr<postings::SpillableIndex> postings;
  // Document paths in id order.
  std::vector<std::string> paths;
  std::string scheme_name;
  std::unique_ptr<definitions::DefinitionIndexBuilder> definitions;
};

// The shared state of one build, owned by the tool for the whole run and lent to the workers.
struct IndexBuildState {
  IndexBuildState(std::unique_ptr<postings::SpillableIndex> postings_index,
                  std::string worktree_path, const ObjectId& commit_id)
      : postings(std::move(postings_index)),
        worktree(std::move(worktree_path)),
        commit(commit_id) {}

  // When present, the definitions of every added document are collected here.
  std::unique_ptr<definitions::DefinitionIndexBuilder> definitions;
  std::mutex definitions_mutex;
  std::unique_ptr<postings::SpillableIndex> postings;
  std::string worktree;
  ObjectId commit;
  // A document's id is the position of its path here.
  std::vector<std::string> paths;
  std::mutex paths_mutex;
  // 0 selects the streaming strategy; otherwise the batch strategy with at most this many workers.
  size_t batch_threads = 0;
  // Bounds the bytes of the documents indexed at once (none unless set).
  DocumentBudget document_budget;
  // Lowered only by tests; a build never numbers more documents than this.
  uint64_t max_documents = kMaxDocuments;

  // The first failure that must fail the whole build: a spill that could not be written, a
  // document beyond the last id, or a file that could not be read. Checked after every tree walk.
  common::Status build_status();

  // Keeps `error` for build_status unless a file failed before; from then on the remaining files
  // are skipped. Any thread.
  void fail_file(common::Error error);

  // Set when a document found every id taken; guarded by paths_mutex.
  std::optional<common::Error> document_limit_error;
  // The first file that could not be read; guarded by paths_mutex.
  std::optional<common::Error> file_error;
  std::atomic<bool> file_failed = false;

  // Hands over what the index writer needs once every walk has ended; the state is left empty.
  BuiltIndex take_built_index();
};

// Cuts `content` into lines, collects their n-gram hashes and, when the document qualifies,
// gives it the next id (stored in `document_id`, also when an error follows) and inserts its
// postings. Returns whether the document was added, or the error of the insertion.
common::Result<bool> add_document(postings::SpillableIndex& postings, std::string_view content,
                                  std::vector<uint32_t>& hashes, IndexBuildState& state,
                                  std::string_view path, std::optional<uint32_t>& document_id);

// The lines of a document and their summed length (terminators left out).
struct DocumentLines {
  uint64_t count = 0;
  uint64_t bytes = 0;
};
// Cuts `content` into lines and puts the n-gram hashes of them all into `hashes`, each once,
// grouped by the postings index's shards (SpillableIndex::shard_of, ascending).
DocumentLines collect_document_hashes(const ngrams::NgramScheme& scheme, std::string_view content,
                                      std::vector<uint32_t>& hashes);

// Indexes every file of `commit` (in `repo`) into `state` on `pool`; returns the number of files
// whose path the filter accepted. A failed walk returns the walk's error; files sent before the
// failure stay indexed in the streaming strategy. A failure of the whole build
// (`IndexBuildState::build_status`) is returned once the walk's files are done.
common::Result<uint64_t> index_commit_tree(IndexBuildState& state, const git::Repository& repo,
                                           const ObjectId& commit,
                                           std::optional<std::string> prefix,
                                           const filter::PathFilter& filter, WorkerPool& pool);

// The number that index_commit_tree would return, without reading a blob or indexing anything:
// the walk of the tree on the calling thread, with the filter. For an index that exists already.
common::Result<uint64_t> count_commit_tree(const git::Repository& repo, const ObjectId& commit,
                                           const std::optional<std::string>& prefix,
                                           const filter::PathFilter& filter);

}  // namespace dovra::builder
