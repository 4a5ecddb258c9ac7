/*
 * Runs the commit-graph reader against a file that git itself writes for a small repository with
 * one merge. The fixture adds one more commit after writing the file, which gives a commit the
 * file does not hold. The tests compare counts with the known history, take the file out of use,
 * and then damage its bytes in memory to see that a count stays bounded or is withheld.
 */
#include "dovra/git/commit_graph.h"

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/git/repository.h"
#include "dovra/git/testing/git_fixture.h"

namespace dovra::git {
namespace {

using test_support::commit_all;
using test_support::git;
using test_support::init_repo;
using test_support::TempDir;
using test_support::write_file;

// A file that cannot be opened gives an empty vector; the size assertions in the tests catch that.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// main: R - A - B - M (M merges side: S1 - S2, branched from R), then C after the graph.
class CommitGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(dir_.path());
    root_ = commit_all(dir_.path(), "R");
    // Branching before a and b are committed leaves R as the only commit both lines share.
    git(dir_.path(), {"checkout", "-q", "-b", "side"});
    for (const char* name : {"s1", "s2"}) {
      write_file(dir_ / name, name);
      commit_all(dir_.path(), name);
    }
    git(dir_.path(), {"checkout", "-q", "main"});
    for (const char* name : {"a", "b"}) {
      write_file(dir_ / name, name);
      commit_all(dir_.path(), name);
    }
    // Merging while on main makes B the first parent of M and S2 the second, so the chain from M
    // runs through A and B.
    git(dir_.path(), {"merge", "-q", "--no-ff", "-m", "M", "side"});
    merge_ = test_support::rev_parse(dir_.path(), "HEAD");
    side_ = test_support::rev_parse(dir_.path(), "side");
    // Must run after the merge and before C: the file then holds six commits, and C is missing
    // from it.
    git(dir_.path(), {"commit-graph", "write", "--reachable"});
    write_file(dir_ / "c", "c");
    after_graph_ = commit_all(dir_.path(), "C");
  }

  std::string graph_path() const { return dir_ / ".git/objects/info/commit-graph"; }
  std::string common_dir() const { return dir_ / ".git/"; }

  TempDir dir_;
  ObjectId root_{};
  ObjectId merge_{};
  ObjectId side_{};
  ObjectId after_graph_{};
};

TEST_F(CommitGraphTest, CountsTheFirstParentChainAsTheCommitsDo) {
  auto repo = Repository::open(dir_.path());
  ASSERT_TRUE(repo.has_value());
  const struct {
    ObjectId commit;
    // M counts M, B, A and R; side counts S2, S1 and R; the root counts itself.
    uint64_t count;
  } cases[] = {{merge_, 4}, {side_, 3}, {root_, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(first_parent_count_from_commit_graph(common_dir(), c.commit), c.count);
    // The repository asks the graph file first as well, so its own walk over the commits is
    // reached only by the C case below.
    EXPECT_EQ(repo->count_first_parent_commits(c.commit), c.count);
  }
  // Not in the file: the repository reads the commits instead.
  EXPECT_EQ(first_parent_count_from_commit_graph(common_dir(), after_graph_), std::nullopt);
  EXPECT_EQ(repo->count_first_parent_commits(after_graph_), 5u);
}

TEST_F(CommitGraphTest, NoCountWithoutAUsableFile) {
  // Shallow history and grafts change parents behind the file's back.
  for (const char* marker : {"shallow", "info/grafts"}) {
    SCOPED_TRACE(marker);
    // An empty marker is enough, because only its existence is tested.
    write_file(dir_ / (std::string(".git/") + marker), "");
    EXPECT_EQ(first_parent_count_from_commit_graph(common_dir(), merge_), std::nullopt);
    std::filesystem::remove(dir_ / (std::string(".git/") + marker));
  }
  // With both markers gone the count is back, which shows that the markers alone had suppressed
  // it.
  EXPECT_EQ(first_parent_count_from_commit_graph(common_dir(), merge_), 4u);
  std::filesystem::remove(graph_path());
  EXPECT_EQ(first_parent_count_from_commit_graph(common_dir(), merge_), std::nullopt);
}

TEST_F(CommitGraphTest, DamagedFilesGiveNoCountOrABoundedOne) {
  const std::vector<uint8_t> graph = read_bytes(graph_path());
  ASSERT_GT(graph.size(), 100u);
  // The intact bytes must give 4 first, or the results for damaged copies would say nothing.
  ASSERT_EQ(first_parent_count_in_graph(graph, merge_), 4u);
  const uint64_t commits = 6;  // R, A, B, S1, S2, M

  // Every cut of the file.
  for (size_t size = 0; size < graph.size(); ++size) {
    const auto count = first_parent_count_in_graph(std::span(graph).first(size), merge_);
    if (count) {
      EXPECT_LE(*count, commits);
    }
  }
  // Random bytes changed, bounded in time.
  std::mt19937 random(20);
  // The generator has a fixed seed, so each run makes the same changes and a failure can be
  // repeated.
  for (int round = 0; round < 20000; ++round) {
    // A fresh copy each round keeps the damage at one to four changes.
    std::vector<uint8_t> damaged = graph;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
      damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    const auto count = first_parent_count_in_graph(damaged, merge_);
    // A changed parent position can still form a valid chain of another length, so only the upper
    // bound is checked.
    if (count) {
      EXPECT_LE(*count, commits);
    }
  }
}

TEST_F(CommitGraphTest, AChainThatLoopsGivesNoCount) {
  // Every first parent pointed at the commit itself.
  std::vector<uint8_t> graph = read_bytes(graph_path());
  const size_t chunk_count = graph[6];
  size_t data = 0;
  for (size_t i = 0; i < chunk_count; ++i) {
    const uint8_t* entry = graph.data() + 8 + 12 * i;
    // Bytes 4 to 11 of an entry hold the offset. The last two suffice for a file this small: 0x04
    // and 0x80 give 1152.
    if (std::string_view(reinterpret_cast<const char*>(entry), 4) == "CDAT")
      data = static_cast<size_t>(entry[10]) << 8 | entry[11];
  }
  ASSERT_NE(data, 0u);
  for (uint32_t position = 0; position < 6; ++position) {
    // Records are 36 bytes long with the first parent at byte 20, the same layout the reader uses.
    uint8_t* parent = graph.data() + data + 36 * position + 20;
    parent[0] = 0;
    parent[1] = 0;
    parent[2] = 0;
    parent[3] = static_cast<uint8_t>(position);
  }
  // Starting at M the count climbs to 7, more than the six commits in the file, and the reader
  // gives up.
  EXPECT_EQ(first_parent_count_in_graph(graph, merge_), std::nullopt);
}

}  // namespace
}  // namespace dovra::git
