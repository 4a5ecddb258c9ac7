// Peak resident memory of the postings index in a build under the 64 MiB budget: 8 threads
// insert the hashed corpus (corpus.h), then the postings are merged and read to the end. The
// corpus is hashed first and the kernel's peak mark reset after it, so that the figure is what
// the build adds: the maps, the segment writes and the merge.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dovra/ngrams/sparse_freq_scheme.h"
#include "dovra/postings/bench/corpus.h"
#include "dovra/postings/merged_postings.h"
#include "dovra/postings/spillable_index.h"
#include "platform/fs.h"

namespace dovra::postings::bench {
namespace {

// A "VmHWM:" or "VmRSS:" figure of /proc/self/status, in bytes.
double status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key))
      return std::stod(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Sets the peak mark to the current resident size (Linux 4.0 and later).
void reset_peak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// Merges `index`, reads the stream to the end and releases it; returns the peak resident size
// above `baseline` by then.
double merge_and_drain(std::unique_ptr<SpillableIndex> index, double baseline) {
  auto merged = into_merged_postings(std::move(index));
  if (!merged)
    std::abort();
  while (auto item = (*merged)->next())
    benchmark::DoNotOptimize(item);
  merged->reset();
  return status_bytes("VmHWM:") - baseline;
}

void BM_BuildPeakMemory(benchmark::State& state) {
  hashed_corpus();  // hashed before the peak mark is reset
  const auto threads = static_cast<unsigned>(state.range(0));
  double added = 0;
  double insert_peak = 0;
  uint64_t budget = 0;
  size_t segments = 0;
  for (auto _ : state) {
    reset_peak();
    const double baseline = status_bytes("VmRSS:");
    auto index = std::make_unique<SpillableIndex>(ngrams::make_sparse_freq_scheme(), 64,
                                                  SpillDir(scratch_dir()));
    budget = index->limit_bytes();
    insert_corpus(*index, threads);
    insert_peak = status_bytes("VmHWM:") - baseline;
    segments = index->segments().size();
    added = merge_and_drain(std::move(index), baseline);
  }
  state.counters["budget_MiB"] = static_cast<double>(budget) / 1048576;
  state.counters["peak_MiB"] = added / 1048576;
  state.counters["peak/budget"] = added / static_cast<double>(budget);
  state.counters["insert_peak/budget"] = insert_peak / static_cast<double>(budget);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_BuildPeakMemory)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same build with the workers reading and hashing the files, as in dovractl: inserting is
// slower, so less of the next generation fills while a segment is written. The figure includes
// the workers' file and n-gram buffers.
void BM_BuildPeakMemoryHashing(benchmark::State& state) {
  const auto files = corpus_files();
  const auto threads = static_cast<unsigned>(state.range(0));
  double added = 0;
  uint64_t budget = 0;
  for (auto _ : state) {
    reset_peak();
    const double baseline = status_bytes("VmRSS:");
    auto index = std::make_unique<SpillableIndex>(ngrams::make_sparse_freq_scheme(), 64,
                                                  SpillDir(scratch_dir()));
    budget = index->limit_bytes();
    std::atomic<size_t> next{0};
    run_workers(threads, [&] {
      std::vector<uint32_t> hashes;
      for (size_t i; (i = next++) < files.size();) {
        auto content = platform::read_small_file(files[i], 2097152);
        if (!content)
          continue;
        document_hashes(index->scheme(), *content, hashes);
        if (!index->insert_postings(static_cast<uint32_t>(i), hashes))
          std::abort();
      }
    });
    added = merge_and_drain(std::move(index), baseline);
  }
  state.counters["budget_MiB"] = static_cast<double>(budget) / 1048576;
  state.counters["peak_MiB"] = added / 1048576;
  state.counters["peak/budget"] = added / static_cast<double>(budget);
}
BENCHMARK(BM_BuildPeakMemoryHashing)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::postings::bench

BENCHMARK_MAIN();
