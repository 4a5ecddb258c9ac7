// The per-document dedup of n-gram hashes before insertion, on the files under
// $DOVRA_BENCH_CORPUS (default /usr/include): dropping the repeats among the raw hashes of each
// file and grouping the rest by shard (and the dropping alone), in ns per raw hash; and the whole
// collection of a file's hashes as the per-file step does it, hashing included
// (collect_document_hashes), in ns per byte.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dovra/builder/hash_dedup.h"
#include "dovra/builder/index_builder.h"
#include "dovra/ngrams/sparse_freq_scheme.h"
#include "platform/fs.h"

namespace dovra::builder {
namespace {

const std::vector<std::string>& contents() {
  static const auto files = [] {
    const char* root = std::getenv("DOVRA_BENCH_CORPUS");
    std::vector<std::string> texts;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root ? root : "/usr/include", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->file_size(ec) > kMaxIndexedFileBytes)
        continue;
      auto content = platform::read_small_file(it->path().string(), kMaxIndexedFileBytes);
      if (content)
        texts.push_back(std::move(*content));
    }
    return texts;
  }();
  return files;
}

// The raw hashes of each file, line by line as the per-file step collects them.
const std::vector<std::vector<uint32_t>>& raw_documents() {
  static const auto documents = [] {
    const auto scheme = ngrams::make_sparse_freq_scheme();
    std::vector<std::vector<uint32_t>> docs;
    for (const std::string& content : contents()) {
      std::vector<uint32_t> hashes;
      std::string_view rest = content;
      while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        scheme->extend_ngram_hashes(rest.substr(0, end), hashes);
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      if (!hashes.empty())
        docs.push_back(std::move(hashes));
    }
    return docs;
  }();
  return documents;
}

template <typename Dedup>
void run_dedup(benchmark::State& state, const Dedup& dedup) {
  const auto& documents = raw_documents();
  std::vector<uint32_t> hashes;
  size_t raw = 0;
  for (const auto& document : documents)
    raw += document.size();
  for (auto _ : state) {
    for (const auto& document : documents) {
      hashes.assign(document.begin(), document.end());
      dedup(hashes);
      benchmark::DoNotOptimize(hashes.data());
    }
  }
  state.counters["ns/hash"] =
      benchmark::Counter(static_cast<double>(raw) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DedupAndGroupHashes(benchmark::State& state) {
  HashDedup dedup;
  std::vector<uint32_t> grouped;
  run_dedup(state, [&](std::vector<uint32_t>& hashes) {
    dedup.start(hashes.size() / 4, postings::SpillableIndex::kShardBits);
    dedup.group(hashes.data(), dedup.keep_new(hashes.data(), 0, hashes.size()), grouped);
  });
}
BENCHMARK(BM_DedupAndGroupHashes)->Unit(benchmark::kMillisecond);

// The dedup alone, without the grouping.
void BM_DedupHashes(benchmark::State& state) {
  HashDedup dedup;
  run_dedup(state, [&](std::vector<uint32_t>& hashes) {
    dedup.start(hashes.size() / 4, postings::SpillableIndex::kShardBits);
    hashes.resize(dedup.keep_new(hashes.data(), 0, hashes.size()));
  });
}
BENCHMARK(BM_DedupHashes)->Unit(benchmark::kMillisecond);

void BM_CollectDocumentHashes(benchmark::State& state) {
  const auto scheme = ngrams::make_sparse_freq_scheme();
  std::vector<uint32_t> hashes;
  size_t bytes = 0;
  for (const std::string& content : contents())
    bytes += content.size();
  for (auto _ : state) {
    for (const std::string& content : contents()) {
      benchmark::DoNotOptimize(collect_document_hashes(*scheme, content, hashes));
      benchmark::DoNotOptimize(hashes.data());
    }
  }
  state.counters["ns/byte"] =
      benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectDocumentHashes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::builder

BENCHMARK_MAIN();
