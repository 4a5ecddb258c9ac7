// Writing a whole index directory from a synthetic postings stream of realistic shape: most
// n-grams occur in a few documents, some in many. Throughput counts the bytes of postings.bin and
// index.bin together. The directory goes to $DOVRA_BENCH_DIR (default: /tmp), and includes the
// fsyncs before the rename, as a real build does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dovra/index/index_dir_writer.h"
#include "platform/fs.h"

namespace dovra::index {
namespace {

class SyntheticStream : public postings::PostingsStream {
 public:
  explicit SyntheticStream(uint32_t ngrams) : ngrams_(ngrams) {}

  std::optional<common::Result<postings::PostingEntry>> next() override {
    if (next_ == ngrams_) {
      return std::nullopt;
    }
    const uint32_t i = next_++;
    // A cheap mixer gives every n-gram its own list length and ids.
    uint64_t x = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    const uint32_t count = (x & 0xF) == 0 ? 8 + static_cast<uint32_t>(x >> 8 & 0x3F)
                                          : 1 + static_cast<uint32_t>(x >> 4 & 3);
    postings::PostingList ids;
    ids.reserve(count);
    uint32_t id = static_cast<uint32_t>(x >> 40 & 0xFFF);
    for (uint32_t k = 0; k < count; ++k) {
      ids.push_back(id);
      id += 1 + static_cast<uint32_t>((x >> (k % 32)) & 0x1FF);
    }
    // Hashes spread over the u32 range and strictly ascending.
    return common::Result<postings::PostingEntry>(
        postings::PostingEntry{i * 419u + 7u, std::move(ids)});
  }
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    return {ngrams_ - next_, ngrams_ - next_};
  }

 private:
  uint32_t ngrams_;
  uint32_t next_ = 0;
};

void BM_WriteDiskIndex(benchmark::State& state) {
  const char* base = std::getenv("DOVRA_BENCH_DIR");
  const std::string cache =
      platform::join_path(base ? base : "/tmp", "dovra_index_bench_" + std::to_string(::getpid()));
  const auto ngrams = static_cast<uint32_t>(state.range(0));
  std::vector<std::string> paths;
  for (int i = 0; i < 4096; ++i) {
    paths.push_back("src/module_" + std::to_string(i / 64) + "/file_" + std::to_string(i) + ".rs");
  }
  ObjectId commit{};
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::remove_all_quietly(cache);
    state.ResumeTiming();
    auto index =
        write_disk_index(cache, commit, 1, paths, std::make_unique<SyntheticStream>(ngrams),
                         "rovaru-sparse-freq", std::nullopt, {}, nullptr);
    if (!index) {
      state.SkipWithError(index.error().chain().c_str());
      break;
    }
    state.PauseTiming();
    bytes += platform::file_size(index->postings_path()).value_or(0) +
             platform::file_size(index->index_path()).value_or(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ngrams/s"] = benchmark::Counter(static_cast<double>(ngrams),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  platform::remove_all_quietly(cache);
}
BENCHMARK(BM_WriteDiskIndex)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The synthetic stream alone, to tell its cost from the writer's.
void BM_DrainStream(benchmark::State& state) {
  const auto ngrams = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    SyntheticStream stream(ngrams);
    uint64_t sum = 0;
    while (auto item = stream.next()) {
      sum += (*item)->ids.size();
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DrainStream)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace dovra::index

BENCHMARK_MAIN();
