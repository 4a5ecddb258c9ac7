// Throughput of the postings index on real n-grams (corpus.h): inserting whole documents from 1
// and 8 threads, writing one spill segment, merging a build's segments back, and the end of a
// build (merge and index writer) with 1 and 8 producer threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dovra/index/index_dir_writer.h"
#include "dovra/ngrams/sparse_freq_scheme.h"
#include "dovra/postings/bench/corpus.h"
#include "dovra/postings/merged_postings.h"
#include "dovra/postings/spill_segment.h"
#include "dovra/postings/spillable_index.h"
#include "platform/fs.h"

namespace dovra::postings::bench {
namespace {

constexpr uint64_t kBudget = uint64_t{64} << 20;

std::unique_ptr<SpillableIndex> make_index(uint64_t limit_bytes) {
  return std::make_unique<SpillableIndex>(ngrams::make_sparse_freq_scheme(),
                                          SpillableIndex::ExactLimit{limit_bytes},
                                          SpillDir(scratch_dir()));
}

void set_corpus_rates(benchmark::State& state) {
  const auto& corpus = hashed_corpus();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["docs/s"] = benchmark::Counter(
      static_cast<double>(corpus.documents.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["ngrams/s"] = benchmark::Counter(static_cast<double>(corpus.postings) * iterations,
                                                  benchmark::Counter::kIsRate);
}

// Everything stays in memory: the map alone.
void BM_Insert(benchmark::State& state) {
  hashed_corpus();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto index = make_index(uint64_t{1} << 50);
    state.ResumeTiming();
    insert_corpus(*index, threads);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  set_corpus_rates(state);
  state.counters["postings"] = static_cast<double>(hashed_corpus().postings);
  state.counters["distinct"] = static_cast<double>(hashed_corpus().distinct_ngrams);
}
BENCHMARK(BM_Insert)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole build under the 64 MiB budget: inserting with spills, then the merge.
void BM_InsertSpillMerge(benchmark::State& state) {
  hashed_corpus();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto index = make_index(kBudget);
    insert_corpus(*index, threads);
    auto merged = into_merged_postings(std::move(index));
    if (!merged)
      std::abort();
    while (auto item = (*merged)->next())
      benchmark::DoNotOptimize(item);
  }
  set_corpus_rates(state);
}
BENCHMARK(BM_InsertSpillMerge)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

uint64_t total_size(const std::vector<std::string>& paths) {
  uint64_t bytes = 0;
  for (const auto& path : paths)
    bytes += *platform::file_size(path);
  return bytes;
}

// Writing one segment of a full 64 MiB generation.
void BM_SpillWrite(benchmark::State& state) {
  const auto& documents = hashed_corpus().documents;
  const SpillDir dir(scratch_dir());
  const std::string path = platform::join_path(dir.path(), spill_segment_name(0));
  double held = 0;
  size_t ngrams = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // One table per shard, sharing a pool, as the index fills them.
    std::vector<PostingTable> tables;
    const auto pool = std::make_shared<PagePool>();
    for (size_t i = 0; i < SpillableIndex::kShardCount; ++i) {
      tables.emplace_back(kBudget / PostingTable::kNgramEntryCost / SpillableIndex::kShardCount, 1,
                          pool);
    }
    uint64_t estimate = 0;
    for (uint32_t doc = 0; doc < documents.size() && estimate < kBudget; ++doc) {
      for (const uint32_t hash : documents[doc])
        estimate += tables[SpillableIndex::shard_of(hash)].add(hash, doc);
    }
    held = 0;
    ngrams = 0;
    for (const PostingTable& table : tables) {
      held += static_cast<double>(table.reserved_bytes());
      ngrams += table.size();
    }
    state.ResumeTiming();
    SpillJob job(std::move(tables));
    if (!write_spill_segment(path, job))
      std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(*platform::file_size(path)) *
                          static_cast<int64_t>(state.iterations()));
  state.counters["held_MiB"] = held / 1048576;
  state.counters["ngrams"] = static_cast<double>(ngrams);
}
BENCHMARK(BM_SpillWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

// Merging the segments of the corpus built under the 64 MiB budget.
void BM_Merge(benchmark::State& state) {
  uint64_t segment_bytes = 0;
  size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = make_index(kBudget);
    insert_corpus(*index, 8);
    segments = index->segments().size();
    segment_bytes = total_size(index->segments());
    state.ResumeTiming();
    auto merged = into_merged_postings(std::move(index));
    if (!merged)
      std::abort();
    while (auto item = (*merged)->next())
      benchmark::DoNotOptimize(item);
    state.PauseTiming();
    merged->reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(segment_bytes) *
                          static_cast<int64_t>(state.iterations()));
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_Merge)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The end of a build: merging the postings (all in memory, or spilled under the 64 MiB budget)
// and writing the index directory from them, with 1 or 8 producer threads. The directory goes
// to the scratch directory; the fsyncs are included, as in a real build.
void BM_MergeWrite(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const bool spill = state.range(1) != 0;
  const auto& corpus = hashed_corpus();
  std::vector<std::string> paths;
  for (size_t doc = 0; doc < corpus.documents.size(); ++doc)
    paths.push_back("file_" + std::to_string(doc));
  const SpillDir cache(scratch_dir());
  size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = make_index(spill ? kBudget : uint64_t{1} << 50);
    insert_corpus(*index, 8);
    segments = index->segments().size();
    platform::remove_all_quietly(platform::join_path(cache.path(), std::string(40, '0')));
    state.ResumeTiming();
    auto merged = into_merged_postings(std::move(index), threads);
    if (!merged)
      std::abort();
    auto written = index::write_disk_index(cache.path(), ObjectId{}, 1, paths, std::move(*merged),
                                           "rovaru-sparse-freq", std::nullopt, {}, nullptr);
    if (!written)
      std::abort();
  }
  state.counters["postings/s"] = benchmark::Counter(
      static_cast<double>(corpus.postings) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_MergeWrite)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"threads", "spill"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace dovra::postings::bench

BENCHMARK_MAIN();
