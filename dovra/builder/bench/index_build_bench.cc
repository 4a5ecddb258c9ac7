// The streaming build of a real repository's HEAD with 1 to 8 workers. The repository is
// DOVRA_BENCH_REPO when set, else this source checkout. Reports files/s and MB/s of the files
// read (blobs of at most 2 MiB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dovra/builder/index_builder.h"
#include "dovra/ngrams/sparse_freq_scheme.h"

namespace dovra::builder {
namespace {

std::string bench_repository() {
  const char* repo = std::getenv("DOVRA_BENCH_REPO");
  return repo != nullptr ? repo : DOVRA_SOURCE_DIR;
}

// Bytes of the blobs that the per-file step reads.
uint64_t readable_bytes(const git::Repository& repo, const ObjectId& commit) {
  // An object whose header cannot be read adds nothing, and the walk's own result is dropped, so a
  // walk that stops early leaves a smaller sum.
  uint64_t bytes = 0;
  (void)git::walk_commit_tree(repo, commit, [&](TrackedFile&& file) {
    auto header = repo.read_header(file.object_id);
    if (header && *header && (*header)->kind == git::ObjectKind::kBlob &&
        (*header)->size <= kMaxIndexedFileBytes) {
      bytes += (*header)->size;
    }
  });
  return bytes;
}

void BM_StreamingBuild(benchmark::State& bench) {
  const size_t threads = static_cast<size_t>(bench.range(0));
  auto repo = git::Repository::open(bench_repository());
  if (!repo) {
    bench.SkipWithError(repo.error().message().c_str());
    return;
  }
  auto commit = repo->head_commit();
  auto pool = WorkerPool::create(threads);
  if (!commit || !pool) {
    bench.SkipWithError("no HEAD commit or no pool");
    return;
  }
  // Summed before the loop, so these header reads stay out of the measured time.
  const uint64_t bytes = readable_bytes(*repo, *commit);
  const std::string spill = (std::filesystem::temp_directory_path() / "dovra-bench-spill").string();
  filter::AcceptAllPathFilter filter;
  uint64_t files = 0;
  for (auto _ : bench) {
    // An existing directory is no error here, so each iteration can repeat the call.
    std::filesystem::create_directories(spill);
    // A new index and state for each iteration: no build starts with the postings of the one
    // before. Creating and destroying them is part of the measured time.
    auto postings = std::make_unique<postings::SpillableIndex>(ngrams::make_sparse_freq_scheme(),
                                                               1024, postings::SpillDir(spill));
    IndexBuildState state(std::move(postings), bench_repository(), *commit);
    auto count = index_commit_tree(state, *repo, *commit, std::nullopt, filter, **pool);
    if (!count) {
      bench.SkipWithError(count.error().message().c_str());
      return;
    }
    files = *count;
  }
  bench.counters["files"] = static_cast<double>(files);
  // This flag multiplies the value by the iterations before dividing by the elapsed time: 1000
  // files built 5 times in 2 s give 2500 files/s.
  bench.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
  bench.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
// Each Arg is a worker count, read back through range(0). Rates use wall time, because the main
// thread's CPU time would leave out what the pool's threads do.
BENCHMARK(BM_StreamingBuild)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace dovra::builder

BENCHMARK_MAIN();
