// Definition extraction throughput on real code found on the machine: this project's sources and
// the pinned npm sources, the C headers, the Python standard library and the JavaScript of the
// globally installed npm (override with DOVRA_BENCH_CODE_DIRS, colon-separated). Files of a
// language are taken up to a per-language budget so that the mixed sample is not dominated by one
// language. One thread: the figures are per core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dovra/definitions/definition_extraction.h"

namespace dovra::definitions {
namespace {

constexpr size_t kLanguageBudgetBytes = size_t{6} << 20;

struct SourceFile {
  std::string path;
  std::string content;
  DefinitionLanguage language;
};

std::vector<std::string> code_dirs() {
  if (const char* dirs = std::getenv("DOVRA_BENCH_CODE_DIRS")) {
    std::vector<std::string> out;
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
      if (!dir.empty())
        out.push_back(dir);
    }
    return out;
  }
  return {DOVRA_SOURCE_DIR, "/usr/include", "/usr/lib/python3.11", "/usr/lib/node_modules"};
}

const std::vector<SourceFile>& sample() {
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    std::map<DefinitionLanguage, size_t> taken;
    for (const std::string& dir : code_dirs()) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(
               dir, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec))
          continue;
        const std::string path = it->path().string();
        const auto language = definition_language_for_path(path);
        if (!language || path.find("/build/") != std::string::npos)
          continue;
        const auto size = it->file_size(ec);
        if (ec || size == 0 || size > kMaxDefinitionSourceBytes)
          continue;
        if (taken[*language] >= kLanguageBudgetBytes)
          continue;
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find('\0') != std::string::npos)
          continue;
        taken[*language] += content.size();
        out.push_back({path, std::move(content), *language});
      }
    }
    return out;
  }();
  return files;
}

void run(benchmark::State& state, std::optional<DefinitionLanguage> only) {
  LanguageQueryCache cache;
  size_t bytes = 0, files = 0, definitions = 0;
  for (const SourceFile& f : sample()) {
    if (!only || f.language == *only) {
      bytes += f.content.size();
      ++files;
    }
  }
  if (files == 0) {
    state.SkipWithError("no files of this language in the sample");
    return;
  }
  for (auto _ : state) {
    definitions = 0;
    for (const SourceFile& f : sample()) {
      if (only && f.language != *only)
        continue;
      definitions += extract_definitions(f.content, f.path, cache).size();
    }
    benchmark::DoNotOptimize(definitions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["definitions"] = static_cast<double>(definitions);
}

void BM_ExtractMixed(benchmark::State& state) {
  run(state, std::nullopt);
}
BENCHMARK(BM_ExtractMixed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ExtractLanguage(benchmark::State& state) {
  run(state, static_cast<DefinitionLanguage>(state.range(0)));
}
BENCHMARK(BM_ExtractLanguage)
    ->ArgName("language")
    ->DenseRange(0, kDefinitionLanguageCount - 1)
    ->Unit(benchmark::kMillisecond);

// Minified code: about 500 KB on one line holding thousands of names, where a column computed
// from the line start for every name would cost quadratic time.
void BM_ExtractLongLine(benchmark::State& state) {
  std::string source;
  for (int i = 0; source.size() < kMaxDefinitionSourceBytes - 64; ++i) {
    source += "var v" + std::to_string(i) + "='\xC3\xA9';function f" + std::to_string(i) + "(){}";
  }
  LanguageQueryCache cache;
  size_t definitions = 0;
  for (auto _ : state) {
    definitions = extract_definitions(source, "bundle.min.js", cache).size();
    benchmark::DoNotOptimize(definitions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["definitions"] = static_cast<double>(definitions);
}
BENCHMARK(BM_ExtractLongLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::definitions

BENCHMARK_MAIN();
