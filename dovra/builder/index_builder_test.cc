/*
 * Checks the building of a commit's index against small git repositories made on the spot, and the
 * per-document rules through direct calls to add_document. A typical tree test writes files,
 * commits them, runs index_commit_tree through the fixture's index(), then inspects the paths and
 * postings left in the state. Document ids depend on thread timing, so results are compared as
 * sets of paths, with ids translated back through the state's path list. Decoding the postings
 * takes them out of the state, so it can happen only once per state and only after indexing has
 * finished.
 */
#include "dovra/builder/index_builder.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/git/testing/git_fixture.h"
#include "dovra/ngrams/sparse_freq_scheme.h"
#include "dovra/postings/merged_postings.h"

namespace dovra::builder {
namespace {

using git::test_support::commit_all;
using git::test_support::git;
using git::test_support::init_repo;
using git::test_support::loose_object_path;
using git::test_support::rev_parse;
using git::test_support::TempDir;
using git::test_support::write_file;

// Refuses paths that start with the prefix and accepts the rest. It looks at the path exactly as
// the indexer hands it over, so a submodule's files are matched with their joined path.
class RejectPrefixFilter final : public filter::PathFilter {
 public:
  // The default is a control byte that starts no path in these tests, so it accepts them all. An
  // empty prefix would do the opposite: every string starts with it, and every file would be
  // refused.
  explicit RejectPrefixFilter(std::string prefix = "\x01") : prefix_(std::move(prefix)) {}
  bool accepts(std::string_view path) const override { return !path.starts_with(prefix_); }

 private:
  std::string prefix_;
};

// A build state over a fresh spill directory inside `dir`.
std::unique_ptr<IndexBuildState> make_state(const TempDir& dir, uint64_t limit_bytes = 1 << 30) {
  // The default limit is 1 GiB, far more than these tests' postings need; a test that wants a
  // spill passes a tiny one.
  const std::string spill = dir / "spill";
  // An existing directory is not an error here, so a test may call this again with the same `dir`
  // for each of its builds.
  std::filesystem::create_directory(spill);
  auto postings = std::make_unique<postings::SpillableIndex>(
      ngrams::make_sparse_freq_scheme(), postings::SpillableIndex::ExactLimit{limit_bytes},
      postings::SpillDir(spill));
  // The state's own commit id stays at its default: index_commit_tree takes the commit to walk as
  // an argument.
  return std::make_unique<IndexBuildState>(std::move(postings), dir.path(), ObjectId{});
}

std::unique_ptr<WorkerPool> make_pool(size_t threads) {
  auto pool = WorkerPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// Hash -> the paths of its documents, so that builds that number documents differently compare.
std::map<uint32_t, std::set<std::string>> decoded_postings(IndexBuildState& state) {
  // Moves the postings out of the state, whose pointer is null afterwards. The path list stays
  // behind and is still needed to turn ids into paths.
  std::map<uint32_t, std::set<std::string>> decoded;
  auto merged = postings::into_merged_postings(std::move(state.postings));
  EXPECT_TRUE(merged.has_value()) << merged.error().message();
  if (!merged)
    return decoded;
  // Two layers end the loop: an empty item means the merge is finished, while an item holding an
  // error records a test failure and stops with what was decoded so far.
  while (auto item = (*merged)->next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item)
      break;
    auto& paths = decoded[(*item)->ngram_hash];
    for (uint32_t id : (*item)->ids.ids())
      paths.insert(state.paths.at(id));
  }
  return decoded;
}

// Drops the id order, which varies from run to run. It also folds duplicate paths together, so
// tests that care about the number of documents check paths.size() as well.
std::set<std::string> path_set(const IndexBuildState& state) {
  return {state.paths.begin(), state.paths.end()};
}

// The expected hashes of a document, computed line by line straight from the scheme, without the
// repeated-line and run-wise filtering of collect_document_hashes. Sorting and removing duplicates
// matches its promise that each hash appears once.
std::vector<uint32_t> line_hashes(const std::vector<std::string>& lines) {
  std::vector<uint32_t> hashes;
  ngrams::SparseFreqScheme scheme;
  for (const auto& line : lines)
    scheme.extend_ngram_hashes(line, hashes);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

// Text of exactly `length` bytes without line feeds, varied enough to have n-grams.
std::string text_line(size_t length) {
  static constexpr std::string_view kWords = "the quick brown fox jumps over a lazy dog; ";
  std::string line;
  while (line.size() < length)
    line += kWords;
  // The loop overshoots by up to one phrase; the cut makes the length exact. A length of 0 gives
  // an empty line.
  line.resize(length);
  return line;
}

TEST(AddDocumentTest, LinesAndTheAverageLengthRule) {
  const std::string l1024 = text_line(1024);
  const std::string l1025 = text_line(1025);
  // The average is rounded down and must not exceed 1024. Lines of 1025 and 1024 bytes sum to
  // 2049, and 2049 / 2 = 1024, so that document is added although one line is over the limit; two
  // lines of 1025 average 1025 and are refused. The carriage return before a line feed is not
  // counted. The rows with fewer than three bytes in each line are refused because they yield no
  // hash.
  const struct {
    std::string content;
    bool added;
    std::vector<std::string> lines;  // whose hashes the document gets
  } rows[] = {
      {"", false, {}},
      {"ab", false, {}},
      {"\n", false, {}},
      {"abc", true, {"abc"}},
      {"abc\n", true, {"abc"}},
      {"abc\r\n", true, {"abc"}},
      {"abc\n\n", true, {"abc", ""}},
      {"one\rtwo\r\nthree\r", true, {"one\rtwo", "three\r"}},
      {"first line\nsecond line", true, {"first line", "second line"}},
      {l1024, true, {l1024}},
      {l1025, false, {}},
      {l1025 + "\n" + l1024 + "\n", true, {l1025, l1024}},
      {l1025 + "\r\n" + l1025, false, {}},
  };
  TempDir dir;
  auto state = make_state(dir);
  // Shared by all rows, as a worker shares its buffer between files: hashes left over from an
  // earlier row would show up in the comparison.
  std::vector<uint32_t> hashes;
  uint32_t next_id = 0;
  for (const auto& row : rows) {
    // Fresh for each row, because add_document leaves the id untouched when it refuses a document.
    std::optional<uint32_t> id;
    auto added = add_document(*state->postings, row.content, hashes, *state, "p", id);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, row.added) << row.content.substr(0, 40);
    if (!row.added) {
      EXPECT_FALSE(id.has_value());
      continue;
    }
    // Refused rows use up no id, so the ids of the added ones stay consecutive from 0.
    EXPECT_EQ(id, next_id++);
    std::sort(hashes.begin(), hashes.end());  // grouped by shard, not sorted
    EXPECT_EQ(hashes, line_hashes(row.lines)) << row.content.substr(0, 40);
  }
  EXPECT_EQ(state->paths.size(), next_id);
}

TEST(AddDocumentTest, RefusesIdsBeyondTheLimit) {
  TempDir dir;
  auto state = make_state(dir);
  state->max_documents = 2;
  std::vector<uint32_t> hashes;
  std::optional<uint32_t> id;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(add_document(*state->postings, "some text", hashes, *state, "p", id).has_value());
  }
  // Ids 0 and 1 are taken, so this call fails before it appends a path or inserts postings. The
  // error also stays in the state, which is why build_status reports it below.
  auto third = add_document(*state->postings, "some text", hashes, *state, "p", id);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "too many documents for one index (at most 2)");
  EXPECT_EQ(state->paths.size(), 2u);
  EXPECT_FALSE(state->build_status().has_value());
}

class IndexCommitTreeTest : public ::testing::Test {
 protected:
  // Indexes `commit` of the repository at `repo_dir`; the state stays for inspection.
  common::Result<uint64_t> index(const std::string& repo_dir, const ObjectId& commit,
                                 size_t threads, std::optional<std::string> prefix = std::nullopt,
                                 const filter::PathFilter& filter = RejectPrefixFilter()) {
    // A test that needs special limits or settings puts its own state here first. A second call on
    // the same state adds to what the first one indexed.
    if (!state_)
      state_ = make_state(spill_parent_);
    auto repo = git::Repository::open(repo_dir);
    EXPECT_TRUE(repo.has_value());
    auto pool = make_pool(threads);
    return index_commit_tree(*state_, *repo, commit, std::move(prefix), filter, *pool);
  }

  // Declared before the state so that it is destroyed after it: the state's postings spill into a
  // directory inside this one.
  TempDir spill_parent_;
  std::unique_ptr<IndexBuildState> state_;
};

TEST_F(IndexCommitTreeTest, PerFileRules) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "README", "read me first\n");
  write_file(dir / "src/main.c", "int main(void) { return 0; }\n");
  write_file(dir / "src/lib/util.c", "int util(void) { return 1; }\n");
  write_file(dir / "copy.c", "int main(void) { return 0; }\n");
  std::filesystem::create_symlink("src/main.c", dir / "link");
  write_file(dir / "empty", "");
  write_file(dir / "short", "ab");
  write_file(dir / "binary.bin", std::string("abc\xff\xfe def\n", 10));
  write_file(dir / "skip-me.txt", "filtered out\n");
  write_file(dir / "bad\xff-name.txt", "not a utf-8 path\n");
  // Lines of 100 bytes with their line feed fill the file up to 2097100 bytes; the last line then
  // brings 51 bytes and a line feed to reach 2097152. Short lines keep the file clear of the
  // average length rule, so only the size limit is at work.
  std::string exact;
  while (exact.size() + 100 <= kMaxIndexedFileBytes)
    exact += text_line(99) + "\n";
  exact += text_line(kMaxIndexedFileBytes - exact.size() - 1) + "\n";
  ASSERT_EQ(exact.size(), kMaxIndexedFileBytes);
  write_file(dir / "big/exact.txt", exact);
  write_file(dir / "big/over.txt", exact + "x");
  // Has to run before the submodule link is put into the index: there is no `ext` in the worktree,
  // so a later `add -A` would drop the entry again.
  git(dir.path(), {"add", "-A"});
  // Mode 160000 makes a submodule link whose id names no object in this repository. The file step
  // counts it and returns before reading; a read would fail the whole build.
  git(dir.path(), {"update-index", "--add", "--cacheinfo",
                   "160000,1111111111111111111111111111111111111111,ext"});
  const ObjectId commit = git::test_support::commit_index(dir.path());

  auto count = index(dir.path(), commit, 4, std::nullopt, RejectPrefixFilter("skip"));
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // Everything but the filtered file and the non-UTF-8 path is counted.
  EXPECT_EQ(*count, 11u);
  // Of the 11 counted paths, five become no document: `empty` and `short` have no n-gram,
  // `binary.bin` is not UTF-8, `big/over.txt` is one byte too large and `ext` is a submodule link.
  EXPECT_EQ(path_set(*state_), (std::set<std::string>{"README", "copy.c", "link", "src/main.c",
                                                      "src/lib/util.c", "big/exact.txt"}));
  // The symbolic link is indexed by its target text.
  const auto link_hashes = line_hashes({"src/main.c"});
  const auto postings = decoded_postings(*state_);
  EXPECT_TRUE(postings.at(link_hashes.front()).contains("link"));
  // Same content, two documents.
  EXPECT_EQ(postings.at(line_hashes({"int main(void) { return 0; }"}).front()),
            (std::set<std::string>{"src/main.c", "copy.c"}));
}

TEST_F(IndexCommitTreeTest, OneAndEightWorkersGiveTheSameIndex) {
  TempDir dir;
  init_repo(dir.path());
  // More files than the channel holds, so that a single worker has to index while it walks.
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string name = "dir" + std::to_string(d) + "/sub" + std::to_string(f % 3) +
                               "/file" + std::to_string(f) + ".txt";
      write_file(dir / name, "file " + std::to_string(f) + " of directory " + std::to_string(d) +
                                 "\nshared line\n" + text_line(static_cast<size_t>(f * 7)) + "\n");
    }
  }
  const ObjectId commit = commit_all(dir.path());

  std::map<uint32_t, std::set<std::string>> expected;
  for (size_t threads : {1, 8}) {
    // 0 streams; the others cap the batch workers. With 8 threads and a batch of 3, three workers
    // claim runs of 600 / (3 * 16) = 12 files; with one thread the cap of 3 still leaves one
    // worker.
    for (size_t batch : {0, 1, 3}) {
      // Each combination needs a new state, since decoding has emptied the previous one of its
      // postings.
      state_ = make_state(spill_parent_);
      state_->batch_threads = batch;
      auto count = index(dir.path(), commit, threads);
      ASSERT_TRUE(count.has_value()) << count.error().message();
      EXPECT_EQ(*count, 600u);
      ASSERT_EQ(state_->paths.size(), 600u);
      if (batch == 1) {
        // One batch worker indexes in walk order: breadth first.
        EXPECT_EQ(state_->paths.front(), "dir0/sub0/file0.txt");
        EXPECT_EQ(state_->paths.back(), "dir5/sub2/file98.txt");
      }
      auto decoded = decoded_postings(*state_);
      // The first combination, one thread streaming, becomes the reference for the others.
      if (expected.empty()) {
        expected = std::move(decoded);
      } else {
        EXPECT_EQ(decoded, expected) << threads << " threads, batch " << batch;
      }
    }
  }
  // Without this, builds that all produced no postings would pass as equal.
  EXPECT_GT(expected.size(), 100u);
}

TEST_F(IndexCommitTreeTest, SubmodulePrefixIsJoinedForFilterAndPaths) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "src/a.c", "int a;\n");
  write_file(dir / "b.c", "int b;\n");
  const ObjectId commit = commit_all(dir.path());
  // The filter's prefix matches only the joined path `libs/x/src/a.c`. Matched against the bare
  // `src/a.c` it would refuse nothing, and the count would be 2.
  auto count = index(dir.path(), commit, 2, "libs/x", RejectPrefixFilter("libs/x/src"));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(state_->paths, std::vector<std::string>{"libs/x/b.c"});
}

TEST_F(IndexCommitTreeTest, EmptyTreeAndWalkFailures) {
  TempDir dir;
  init_repo(dir.path());
  const ObjectId empty = commit_all(dir.path());
  write_file(dir / "a.txt", "first file\n");
  write_file(dir / "b/inner.txt", "inner file\n");
  write_file(dir / "c/later.txt", "later file\n");
  const ObjectId commit = commit_all(dir.path());
  const ObjectId subtree = rev_parse(dir.path(), "HEAD:c");
  const std::string hex = to_hex(subtree);
  // The commit and root tree still name the subtree, so the walk starts normally and fails only on
  // reaching `c`, after `a.txt` and `b/inner.txt` were handed over.
  std::filesystem::remove(loose_object_path(dir, subtree));

  for (size_t batch : {0, 2}) {
    state_ = make_state(spill_parent_);
    state_->batch_threads = batch;
    auto none = index(dir.path(), empty, 3);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    // Runs on the same state as the empty commit, which added nothing to it.
    auto failed = index(dir.path(), commit, 3);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "An object with id " + hex + " could not be found");
    // Streaming keeps what was sent before the failure; batch indexes nothing.
    const std::set<std::string> kept =
        batch == 0 ? std::set<std::string>{"a.txt", "b/inner.txt"} : std::set<std::string>{};
    EXPECT_EQ(path_set(*state_), kept);
  }
}

TEST_F(IndexCommitTreeTest, FailedSpillFailsTheBuild) {
  TempDir dir;
  init_repo(dir.path());
  write_file(dir / "a.txt", "some text to index\n");
  write_file(dir / "b.txt", "more text to index\n");
  const ObjectId commit = commit_all(dir.path());
  state_ = make_state(spill_parent_, 1);
  // Must follow make_state, which creates the directory. The one-byte limit forces a spill, and
  // the spill then has nowhere to write.
  std::filesystem::remove_all(spill_parent_ / "spill");
  auto count = index(dir.path(), commit, 2);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(state_->postings->spill_error().has_value());
  // build_status has already read the spill error once; it must still be there for this
  // comparison.
  EXPECT_EQ(count.error().message(), state_->postings->spill_error()->message());
}

TEST_F(IndexCommitTreeTest, DocumentLimitFailsTheBuild) {
  TempDir dir;
  init_repo(dir.path());
  for (int i = 0; i < 5; ++i)
    write_file(dir / ("f" + std::to_string(i)), "text of a file\n");
  const ObjectId commit = commit_all(dir.path());
  state_ = make_state(spill_parent_);
  state_->max_documents = 3;
  auto count = index(dir.path(), commit, 2);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message(), "too many documents for one index (at most 3)");
  // Which three files got an id depends on timing, so only their number is checked. The limit test
  // and the append share one lock, so two workers cannot both take the last id.
  EXPECT_EQ(state_->paths.size(), 3u);
}

TEST_F(IndexCommitTreeTest, DefinitionsOfEveryAddedDocument) {
  TempDir dir;
  init_repo(dir.path());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.c", "int alpha(void) { return 1; }\n"},
      {"b.py", "def beta():\n    return 2\n"},
      {"notes.txt", "no definitions here\n"},
  };
  for (const auto& [name, content] : files)
    write_file(dir / name, content);
  write_file(dir / "short", "ab");
  const ObjectId commit = commit_all(dir.path());

  for (size_t threads : {1, 3}) {
    state_ = make_state(spill_parent_);
    state_->definitions = std::make_unique<definitions::DefinitionIndexBuilder>();
    auto count = index(dir.path(), commit, threads);
    ASSERT_TRUE(count.has_value());
    // `short` passes the filter and is counted, but it has no n-gram and so gets no document and
    // no definitions.
    EXPECT_EQ(*count, 4u);
    ASSERT_EQ(state_->paths.size(), 3u);
    EXPECT_EQ(state_->definitions->document_count(), 3u);
    // The same definitions as adding every document once, one after another.
    definitions::DefinitionIndexBuilder expected;
    definitions::LanguageQueryCache cache;
    // Looks up each id's path first, because the builds number the files differently. Workers may
    // add definitions in any id order while this loop adds them ascending, so equal bytes below
    // also show that insertion order does not matter.
    for (uint32_t id = 0; id < state_->paths.size(); ++id) {
      const auto& path = state_->paths[id];
      const auto file =
          std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
      ASSERT_NE(file, files.end());
      expected.add_file(id, path, file->second, cache);
    }
    // `alpha` and `beta` have to be found, or the comparison could succeed on two indexes without
    // names.
    EXPECT_GE(expected.name_count(), 2u);
    auto built = definitions::serialize_definition_index(std::move(*state_->definitions));
    auto wanted = definitions::serialize_definition_index(std::move(expected));
    ASSERT_TRUE(built.has_value() && wanted.has_value());
    EXPECT_EQ(*built, *wanted);
  }
}

}  // namespace
}  // namespace dovra::builder
