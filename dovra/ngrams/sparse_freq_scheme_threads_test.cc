/*
 * Runs one shared const scheme from eight threads over the same lines and expects the same hashes
 * from each.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dovra/ngrams/sparse_freq_scheme.h"

namespace dovra::ngrams {
namespace {

// Many threads share one scheme object, and their first calls race to build the rank table.
TEST(SparseFreqSchemeThreads, ConcurrentCallsAgree) {
  const SparseFreqScheme scheme;
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    lines.push_back("  for (int i = " + std::to_string(i * 7919) + "; i < n; ++i) { sum += i; }");
  }
  // Sized before the threads start: each thread holds a reference to its own element, which a
  // reallocation would leave dangling.
  std::vector<std::vector<uint32_t>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      for (const std::string& line : lines) {
        scheme.extend_ngram_hashes(line, result);
        auto covering = scheme.covering_ngram_hashes(line);
        result.insert(result.end(), covering.begin(), covering.end());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& result : results) {
    EXPECT_EQ(result, results[0]);
  }
  // Eight empty results would also be equal, so this makes sure there was something to compare.
  EXPECT_FALSE(results[0].empty());
}

}  // namespace
}  // namespace dovra::ngrams
