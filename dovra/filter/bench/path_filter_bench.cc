// Cost of one PathFilter::accepts call, the check every tracked file of every commit goes through.
// Each iteration asks about one path of a list shaped like a mixed repository (or the paths of a
// real one, one per line, from the file named by DOVRA_BENCH_PATH_LIST), so the time per
// iteration is the cost per path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dovra/filter/path_filter.h"

namespace dovra::filter {
namespace {

// Builds 20000 paths from the same seed on each run, so timings of different runs are about the
// same list. Names without an extension and hidden parts such as ".github" are included so that
// the filters both accept and reject.
std::vector<std::string> synthetic_paths() {
  const char* const dirs[] = {"src",
                              "lib",
                              "include/zember",
                              "test",
                              "docs",
                              "scripts",
                              "third_party/zlib",
                              "web/components",
                              "packages/core/src",
                              "cmd/server",
                              "internal/store",
                              ".github/workflows",
                              "assets/images",
                              "build/gen",
                              "vendor/golang.org/x/sys/unix"};
  const char* const stems[] = {"main",       "index",  "util",  "parser", "http_client", "Button",
                               "store_test", "config", "types", "README", "schema",      "logo"};
  const char* const extensions[] = {".rs",   ".ts",    ".tsx",  ".js",  ".json", ".md",
                                    ".c",    ".h",     ".cc",   ".py",  ".go",   ".java",
                                    ".yml",  ".txt",   ".png",  ".svg", ".snap", ".min.js",
                                    ".d.ts", ".proto", ".lock", ""};
  const char* const names[] = {"Makefile",   "README.md",  "LICENSE",      "CMakeLists.txt",
                               "Dockerfile", ".gitignore", "package.json", "go.mod",
                               "Cargo.toml", "COPYING"};
  std::vector<std::string> paths;
  // The generator is a xorshift, which must not start at zero: it would then return zero forever.
  uint64_t state = 0x9e3779b97f4a7c15;
  auto next = [&](size_t bound) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<size_t>(state % bound);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string path = dirs[next(std::size(dirs))];
    // About a third of the paths get one more level, "/sub0" to "/sub19".
    if (next(3) == 0)
      path += "/sub" + std::to_string(next(20));
    path += '/';
    // About one path in ten ends in a well-known whole file name; the rest join a stem and an
    // extension, as in "src/sub7/main.rs".
    if (next(10) == 0) {
      path += names[next(std::size(names))];
    } else {
      path += stems[next(std::size(stems))];
      path += extensions[next(std::size(extensions))];
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

const std::vector<std::string>& bench_paths() {
  // Built on first use and then shared, so each filter is measured on the same list.
  static const std::vector<std::string> paths = [] {
    if (const char* list = std::getenv("DOVRA_BENCH_PATH_LIST")) {
      std::vector<std::string> lines;
      std::ifstream in(list);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty())
          lines.push_back(line);
      }
      // A file that cannot be read or has only blank lines leaves the list empty and falls through
      // to the synthetic paths. The benchmark loop relies on a list that is not empty.
      if (!lines.empty())
        return lines;
    }
    return synthetic_paths();
  }();
  return paths;
}

void accepts(benchmark::State& state, FilterKind kind) {
  // The filter and the list are prepared before the timed loop, so their cost is not counted.
  const auto filter = make_path_filter(kind);
  const auto& paths = bench_paths();
  size_t i = 0;
  size_t accepted = 0;
  for (auto _ : state) {
    accepted += filter->accepts(paths[i]) ? 1 : 0;
    // Wraps by comparison, which avoids adding a division to each measured call.
    if (++i == paths.size())
      i = 0;
  }
  // Uses the total, so the compiler cannot drop the calls as having no effect.
  benchmark::DoNotOptimize(accepted);
  // Reports the list length, which shows whether a list other than the 20000 synthetic paths was
  // used.
  state.counters["paths"] = static_cast<double>(paths.size());
}

// Accepting everything measures the loop and the virtual call, a baseline for the other two.
BENCHMARK_CAPTURE(accepts, no_filter, FilterKind::kNoFilter);
BENCHMARK_CAPTURE(accepts, hidden_file_filter, FilterKind::kHiddenFileFilter);
BENCHMARK_CAPTURE(accepts, ripgrep_default_filter, FilterKind::kRipgrepDefaultFilter);

// Times the setup done once per build run; each iteration also destroys the filter it made.
void build_default_filter(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(make_path_filter(FilterKind::kRipgrepDefaultFilter));
}
BENCHMARK(build_default_filter);

}  // namespace
}  // namespace dovra::filter

BENCHMARK_MAIN();
