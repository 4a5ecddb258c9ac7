#include "dovra/builder/index_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "common/fatal.h"
#include "common/utf8.h"
#include "dovra/builder/bounded_channel.h"
#include "dovra/builder/hash_dedup.h"
#include "dovra/builder/repeated_lines.h"
#include "dovra/definitions/definition_extraction.h"
#include "dovra/ngrams/recent_hashes.h"
#include "platform/fs.h"

namespace dovra::builder {

namespace {

// What the workers of one tree walk share.
struct FileStepContext {
  // The submodule's path relative to the main worktree; none for the main commit.
  const std::optional<std::string>& prefix;
  const filter::PathFilter& filter;
  // Files whose path passed the filter.
  std::atomic<uint64_t>& accepted_files;
  IndexBuildState& state;
};

// One worker's scratch state for one tree walk, never shared.
struct FileWorkerState {
  explicit FileWorkerState(git::Repository repo) : repository(std::move(repo)) {}

  // The blob being indexed; released at the end of its step.
  git::OdbObject blob;
  std::vector<uint32_t> ngram_hashes;
  // Made on the first file that needs definitions.
  std::optional<definitions::LanguageQueryCache> query_cache;
  git::Repository repository;
};

// Files the walker may be ahead of the workers in the streaming strategy.
constexpr size_t kTrackedFileChannelCapacity = 256;

// Per-document buffers keep their capacity between documents, but not what a rare large one made
// them grow to: every worker would hold that for the rest of the walk. A quarter of a megabyte
// covers documents up to about 200 KB; the few larger ones grow them afresh.
constexpr size_t kKeptBufferEntries = size_t{1} << 16;

// A document's share of the build's DocumentBudget, given back once its blob is released.
class BudgetShare {
 public:
  BudgetShare(DocumentBudget& budget, uint64_t bytes, git::OdbObject& blob)
      : budget_(budget), bytes_(bytes), blob_(blob) {
    budget_.take(bytes_);
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() {
    blob_.reset();
    budget_.give_back(bytes_);
  }

 private:
  DocumentBudget& budget_;
  uint64_t bytes_;
  git::OdbObject& blob_;
};

class TrimAfter {
 public:
  explicit TrimAfter(std::vector<uint32_t>& buffer) : buffer_(buffer) {}
  TrimAfter(const TrimAfter&) = delete;
  TrimAfter& operator=(const TrimAfter&) = delete;
  ~TrimAfter() {
    if (buffer_.capacity() > kKeptBufferEntries)
      std::vector<uint32_t>().swap(buffer_);
  }

 private:
  std::vector<uint32_t>& buffer_;
};

// Text gives about one distinct hash per three bytes; the set is sized for one per two bytes, to
// leave room.
constexpr size_t kBytesPerDistinctHash = 2;
// Documents above this size (data, generated code, translations) repeat themselves more: one
// distinct hash per six bytes in the benchmark corpus's. Their sets, for which the system zero-
// fills fresh pages each time, are sized for one per four bytes: half the pages, and a set that
// grows for a few of them.
constexpr size_t kLargeDocumentBytes = size_t{256} << 10;
constexpr size_t kBytesPerDistinctHashLarge = 4;
// Raw hashes collected before they are filtered: a run that stays in the first cache levels.
constexpr size_t kHashesPerFilterRun = 4096;

thread_local HashDedup t_dedup;
thread_local ngrams::RecentHashes t_recent;
thread_local RepeatedLines t_repeated_lines;
thread_local std::vector<uint32_t> t_raw_hashes;

}  // namespace

common::Status IndexBuildState::build_status() {
  if (auto spill = postings->spill_error())
    return common::fail(std::move(*spill));
  std::lock_guard lock(paths_mutex);
  if (document_limit_error)
    return common::fail(*document_limit_error);
  if (file_error)
    return common::fail(*file_error);
  return {};
}

void IndexBuildState::fail_file(common::Error error) {
  std::lock_guard lock(paths_mutex);
  if (!file_error)
    file_error = std::move(error);
  file_failed.store(true, std::memory_order_relaxed);
}

BuiltIndex IndexBuildState::take_built_index() {
  BuiltIndex built;
  built.scheme_name = std::string(postings->scheme().scheme_name());
  built.postings = std::move(postings);
  built.paths = std::move(paths);
  built.definitions = std::move(definitions);
  return built;
}

DocumentLines collect_document_hashes(const ngrams::NgramScheme& scheme, std::string_view content,
                                      std::vector<uint32_t>& hashes) {
  // Repeats are dropped run by run while the lines are hashed. The postings index wants the
  // hashes grouped by shard, not sorted.
  HashDedup& dedup = t_dedup;
  const size_t expected =
      content.size() /
      (content.size() <= kLargeDocumentBytes ? kBytesPerDistinctHash : kBytesPerDistinctHashLarge);
  dedup.start(expected, postings::SpillableIndex::kShardBits);
  // Most repeats are dropped before the set sees them.
  ngrams::RecentHashes& recent = t_recent;
  recent.start(expected);
  // A line that repeats an earlier one brings no new hash: it is not hashed again.
  RepeatedLines& repeated = t_repeated_lines;
  repeated.start(content);
  // Lines are hashed into a buffer that only grows (a vector grown line by line would zero-fill
  // each line's room first): the hashes kept so far, then the run not yet filtered.
  std::vector<uint32_t>& raw = t_raw_hashes;
  const TrimAfter trim(raw);
  size_t collected = 0;
  size_t filtered = 0;
  DocumentLines lines;
  const char* const end = content.data() + content.size();
  const char* line = content.data();
  while (line < end) {
    const auto* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* line_end = newline != nullptr ? newline : end;
    // A carriage return belongs to the terminator only right before the line feed.
    if (newline != nullptr && line_end > line && line_end[-1] == '\r')
      --line_end;
    const std::string_view text(line, static_cast<size_t>(line_end - line));
    ++lines.count;
    lines.bytes += text.size();
    // Shorter lines have no n-gram.
    if (text.size() >= 3 && !repeated.seen_before(text)) {
      const size_t room = collected + ngrams::max_ngram_hashes(text.size());
      if (raw.size() < room)
        raw.resize(std::max(room, 2 * raw.size()));
      collected += scheme.write_filtered_ngram_hashes(text, raw.data() + collected, recent);
      if (collected - filtered >= kHashesPerFilterRun)
        collected = filtered = dedup.keep_new(raw.data(), filtered, collected);
    }
    if (newline == nullptr)
      break;
    line = newline + 1;
  }
  dedup.group(raw.data(), dedup.keep_new(raw.data(), filtered, collected), hashes);
  // A large document's sets are not kept for the next ones.
  dedup.trim();
  repeated.trim();
  return lines;
}

common::Result<bool> add_document(postings::SpillableIndex& postings, std::string_view content,
                                  std::vector<uint32_t>& hashes, IndexBuildState& state,
                                  std::string_view path, std::optional<uint32_t>& document_id) {
  const DocumentLines lines = collect_document_hashes(postings.scheme(), content, hashes);
  if (lines.count == 0 || hashes.empty() || lines.bytes / lines.count > kMaxAverageLineBytes)
    return false;

  {
    std::lock_guard lock(state.paths_mutex);
    if (state.paths.size() >= state.max_documents) {
      // Ids would wrap around and two documents would share one.
      if (!state.document_limit_error) {
        state.document_limit_error = common::Error("too many documents for one index (at most " +
                                                   std::to_string(state.max_documents) + ")");
      }
      return common::fail(*state.document_limit_error);
    }
    document_id = static_cast<uint32_t>(state.paths.size());
    state.paths.emplace_back(path);
  }

  if (auto st = postings.insert_postings(*document_id, hashes); !st) {
    return common::fail(std::move(st.error()));
  }
  return true;
}

// Steps 1 to 3 of the per-file step: the document path of `file` when its tree path is valid
// UTF-8 and the filter accepts it. A submodule's file gets its path joined in `joined`.
std::optional<std::string_view> accepted_document_path(const std::optional<std::string>& prefix,
                                                       const filter::PathFilter& filter,
                                                       const TrackedFile& file,
                                                       std::string& joined) {
  if (!common::is_valid_utf8(file.path))
    return std::nullopt;
  if (prefix)
    joined = platform::join_path(*prefix, file.path);
  const std::string_view path = prefix ? std::string_view(joined) : std::string_view(file.path);
  if (!filter.accepts(path))
    return std::nullopt;
  return path;
}

// A file whose blob is missing or cannot be read fails the build: an index without it would be
// reused as complete once the repository is repaired.
common::Error unreadable_file(std::string_view path, const ObjectId& id, common::Error cause) {
  return common::Error("failed to read " + std::string(path) + " (blob " + to_hex(id) + ")",
                       std::move(cause));
}

// The per-file step. A file that cannot be indexed is skipped without a word, except a blob that
// is missing or cannot be read: that fails the build (IndexBuildState::fail_file).
void index_tracked_file(const FileStepContext& context, FileWorkerState& worker, TrackedFile file) {
  if (context.state.file_failed.load(std::memory_order_relaxed))
    return;
  std::string joined;
  const auto accepted = accepted_document_path(context.prefix, context.filter, file, joined);
  if (!accepted)
    return;
  const std::string_view path = *accepted;
  context.accepted_files.fetch_add(1, std::memory_order_relaxed);

  // A submodule link names a commit of another repository: there is nothing to read here.
  if (git::is_submodule_link_mode(file.mode))
    return;
  auto header = worker.repository.read_header(file.object_id);
  if (!header || !*header) {
    context.state.fail_file(unreadable_file(
        path, file.object_id, header ? git::object_not_found(file.object_id) : header.error()));
    return;
  }
  if ((*header)->size > kMaxIndexedFileBytes)
    return;
  worker.blob.reset();
  // The blob and the buffers made for it count until the step ends.
  const BudgetShare share(context.state.document_budget, (*header)->size, worker.blob);
  auto object = worker.repository.read_object(file.object_id);
  if (!object || !*object) {
    context.state.fail_file(unreadable_file(
        path, file.object_id, object ? git::object_not_found(file.object_id) : object.error()));
    return;
  }
  if ((*object)->kind() != git::ObjectKind::kBlob)
    return;
  worker.blob = std::move(**object);
  const std::string_view content = worker.blob.data();
  // The only test for binary content.
  if (!common::is_valid_utf8(content))
    return;
  if (context.prefix && !common::is_valid_utf8(path))
    return;

  IndexBuildState& state = context.state;
  std::optional<uint32_t> document_id;
  auto added = [&] {
    const TrimAfter trim(worker.ngram_hashes);
    return add_document(*state.postings, content, worker.ngram_hashes, state, path, document_id);
  }();
  // A failed insertion is kept by the state (build_status) and fails the build.
  if (!added || !*added)
    return;
  if (state.definitions) {
    if (!worker.query_cache)
      worker.query_cache.emplace();
    // Parsing runs outside the lock; only the insertion into the builder is serialised.
    definitions::FileDefinitions definitions =
        definitions::extract_file_definitions(path, content, *worker.query_cache);
    std::lock_guard lock(state.definitions_mutex);
    state.definitions->add_extracted(*document_id, std::move(definitions));
  }
}

// Takes files from `channel` until it is closed and empty, running the per-file step on each.
void consume_tracked_files(const FileStepContext& context, FileWorkerState& worker,
                           BoundedChannel<TrackedFile>& channel) {
  while (auto file = channel.receive())
    index_tracked_file(context, worker, std::move(*file));
}

namespace {

// One handle per worker, opened before any worker starts.
common::Result<std::vector<git::Repository>> open_worker_handles(const git::Repository& repo,
                                                                 size_t count) {
  std::vector<git::Repository> handles;
  handles.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto handle = repo.thread_handle();
    if (!handle)
      return common::fail(std::move(handle.error()));
    handles.push_back(std::move(*handle));
  }
  return handles;
}

common::Result<uint64_t> stream_tree_files(const FileStepContext& context,
                                           const git::Repository& repo, const ObjectId& commit,
                                           WorkerPool& pool) {
  auto handles = open_worker_handles(repo, pool.thread_count());
  if (!handles)
    return common::fail(std::move(handles.error()));

  BoundedChannel<TrackedFile> channel(kTrackedFileChannelCapacity);
  std::atomic<bool> walker_taken = false;
  common::Status walk_status;
  pool.broadcast([&](size_t index) {
    FileWorkerState worker(std::move((*handles)[index]));
    if (!walker_taken.exchange(true)) {
      ChannelSender<TrackedFile> sender(channel);
      walk_status = git::walk_commit_tree(worker.repository, commit, [&](TrackedFile&& file) {
        if (!sender.try_send(file))
          index_tracked_file(context, worker, std::move(file));
      });
    }
    consume_tracked_files(context, worker, channel);
  });
  if (!walk_status)
    return common::fail(std::move(walk_status.error()));
  return context.accepted_files.load();
}

void run_batch_worker(std::vector<TrackedFile>& files, std::atomic<size_t>& claim_position,
                      size_t claim_size, const FileStepContext& context, FileWorkerState& worker) {
  const size_t count = files.size();
  for (;;) {
    const size_t first = claim_position.fetch_add(claim_size);
    if (first >= count)
      return;
    const size_t last = std::min(first + claim_size, count);
    for (size_t i = first; i < last; ++i)
      index_tracked_file(context, worker, std::move(files[i]));
  }
}

common::Result<uint64_t> batch_commit_tree(const FileStepContext& context,
                                           const git::Repository& repo, const ObjectId& commit,
                                           WorkerPool& pool) {
  std::vector<TrackedFile> files;
  auto walker = repo.thread_handle();
  if (!walker)
    return common::fail(std::move(walker.error()));
  if (auto st = git::walk_commit_tree(
          *walker, commit, [&](TrackedFile&& file) { files.push_back(std::move(file)); });
      !st) {
    return common::fail(std::move(st.error()));
  }
  if (files.empty())
    return 0;

  const size_t workers = std::min(
      {std::max<size_t>(pool.thread_count(), 1), context.state.batch_threads, files.size()});
  // Several files per claim keep the shared position cold; small runs still spread evenly.
  const size_t claim_size = std::clamp<size_t>(files.size() / (workers * 16), 1, 64);
  auto handles = open_worker_handles(repo, workers);
  if (!handles)
    return common::fail(std::move(handles.error()));
  std::atomic<size_t> claim_position = 0;
  pool.broadcast([&](size_t index) {
    if (index >= workers || claim_position.load() >= files.size())
      return;
    FileWorkerState worker(std::move((*handles)[index]));
    run_batch_worker(files, claim_position, claim_size, context, worker);
  });
  return context.accepted_files.load();
}

}  // namespace

common::Result<uint64_t> count_commit_tree(const git::Repository& repo, const ObjectId& commit,
                                           const std::optional<std::string>& prefix,
                                           const filter::PathFilter& filter) {
  auto walker = repo.thread_handle();
  if (!walker)
    return common::fail(std::move(walker.error()));
  uint64_t accepted = 0;
  std::string joined;
  if (auto st = git::walk_commit_tree(*walker, commit,
                                      [&](TrackedFile&& file) {
                                        if (accepted_document_path(prefix, filter, file, joined))
                                          ++accepted;
                                      });
      !st) {
    return common::fail(std::move(st.error()));
  }
  return accepted;
}

common::Result<uint64_t> index_commit_tree(IndexBuildState& state, const git::Repository& repo,
                                           const ObjectId& commit,
                                           std::optional<std::string> prefix,
                                           const filter::PathFilter& filter, WorkerPool& pool) {
  std::atomic<uint64_t> accepted_files = 0;
  const FileStepContext context{prefix, filter, accepted_files, state};
  state.postings->set_counting_threads(static_cast<unsigned>(pool.thread_count()));
  auto count = state.batch_threads == 0 ? stream_tree_files(context, repo, commit, pool)
                                        : batch_commit_tree(context, repo, commit, pool);
  if (!count)
    return count;
  if (auto st = state.build_status(); !st)
    return common::fail(std::move(st.error()));
  return count;
}

}  // namespace dovra::builder
