// N-gram hashing on real source text, and CRC-32C alone. The corpus is every file under
// $DOVRA_BENCH_CORPUS (default: the C++ standard library headers), up to 16 MiB, cut into lines
// the way the index builder cuts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dovra/ngrams/crc32c.h"
#include "dovra/ngrams/sparse_freq_scheme.h"

namespace dovra::ngrams {
namespace {

// The views in `lines` point into `text`, so `text` must not change once the lines are cut.
struct Corpus {
  std::string text;
  std::vector<std::string_view> lines;
};

// Loaded once, on the first call, and shared by the benchmarks. They call it before their timing
// loop, so reading files isn't measured.
const Corpus& corpus() {
  static const Corpus loaded = [] {
    Corpus c;
    const char* root = std::getenv("DOVRA_BENCH_CORPUS");
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With an error code the walk doesn't throw: a missing root gives no files, and a failing step
    // ends the walk with the files found so far.
    for (auto it =
             std::filesystem::recursive_directory_iterator(root ? root : "/usr/include/c++/12", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) {
        files.push_back(it->path());
      }
    }
    // Directory order is unspecified, and the size limit below makes the order decide which files
    // get in. Sorting keeps the corpus the same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      c.text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // Checked after a whole file is appended, so the last file is never cut and may carry the
      // text past the limit.
      if (c.text.size() > (size_t{16} << 20)) {
        break;
      }
    }
    std::string_view rest = c.text;
    while (!rest.empty()) {
      // Without a line feed `find` returns `npos`, and the minimum turns that into the rest of the
      // text. For "a\r\nb" the first round finds 2, keeps "a" and drops 3 bytes; the second keeps
      // "b" and drops 1.
      size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      c.lines.push_back(line);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return c;
  }();
  return loaded;
}

void BM_ExtendNgramHashes(benchmark::State& state) {
  const Corpus& c = corpus();
  // An empty corpus would also make the n-grams per byte below a division by zero.
  if (c.lines.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  SparseFreqScheme scheme;
  std::vector<uint32_t> hashes;
  size_t ngrams = 0;
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      scheme.extend_ngram_hashes(line, hashes);
      // Clearing keeps the vector's capacity, so after the first rounds the loop measures hashing
      // rather than allocation. The count is taken first, as the hashes are gone afterwards.
      if (hashes.size() > 65536) {
        ngrams += hashes.size();
        hashes.clear();
      }
    }
    ngrams += hashes.size();
    hashes.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
  // `ngrams` adds up over all iterations, so the bytes it is divided by must do so too.
  state.counters["ngrams_per_byte"] =
      static_cast<double>(ngrams) / static_cast<double>(state.iterations() * c.text.size());
}
BENCHMARK(BM_ExtendNgramHashes)->Unit(benchmark::kMillisecond);

// The same, written into one buffer the way the index builder collects a document's hashes.
void BM_WriteNgramHashes(benchmark::State& state) {
  const Corpus& c = corpus();
  SparseFreqScheme scheme;
  std::vector<uint32_t> buffer(65536);
  for (auto _ : state) {
    size_t used = 0;
    for (std::string_view line : c.lines) {
      // The hashes go through a bare pointer that can't grow the buffer, so room for the most a
      // line can yield must be there before the call. At least doubling keeps resizes rare.
      if (buffer.size() < used + max_ngram_hashes(line.size()))
        buffer.resize(std::max(2 * buffer.size(), used + max_ngram_hashes(line.size())));
      used += scheme.write_ngram_hashes(line, buffer.data() + used);
      // Starts over at the front as if a new document began; the buffer keeps its size.
      if (used > 65536)
        used = 0;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_WriteNgramHashes)->Unit(benchmark::kMillisecond);

// The corpus as lines of 1 MiB (line feeds made blanks), as in minified files: long lines have
// n-grams of many kilobytes, hashed without reading their bytes.
void BM_ExtendNgramHashesLongLines(benchmark::State& state) {
  const Corpus& c = corpus();
  // A copy, because the shared corpus has to keep its line feeds for the other benchmarks.
  std::string text = c.text;
  std::replace(text.begin(), text.end(), '\n', ' ');
  SparseFreqScheme scheme;
  std::vector<uint32_t> hashes;
  constexpr size_t kLine = size_t{1} << 20;
  for (auto _ : state) {
    for (size_t offset = 0; offset < text.size(); offset += kLine) {
      // Each long line starts with an empty vector, so hashes don't pile up over the text.
      hashes.clear();
      scheme.extend_ngram_hashes(std::string_view(text).substr(offset, kLine), hashes);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtendNgramHashesLongLines)->Unit(benchmark::kMillisecond);

// CRC-32C over pieces of the corpus of the given length.
template <uint32_t (*Crc)(std::string_view)>
void BM_Crc32c(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto length = static_cast<size_t>(state.range(0));
  if (c.text.size() < length) {
    state.SkipWithError("no corpus");
    return;
  }
  // Only whole pieces count: 1000 bytes at length 64 make 15 pieces, and the last 40 bytes are
  // neither hashed nor reported. The check above ensures at least one piece.
  const size_t pieces = c.text.size() / length;
  uint32_t sink = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < pieces; ++i) {
      // Folding every result into `sink` keeps the compiler from dropping the calls.
      sink ^= Crc(std::string_view(c.text).substr(i * length, length));
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pieces * length));
}
BENCHMARK(BM_Crc32c<crc32c>)->Arg(5)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32c<crc32c_portable>)->Arg(5)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::ngrams

BENCHMARK_MAIN();
