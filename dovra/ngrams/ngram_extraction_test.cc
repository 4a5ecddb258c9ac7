#include "dovra/ngrams/ngram_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dovra::ngrams {
namespace {

using Ngram = std::pair<uint64_t, uint64_t>;  // end bigrams p < q

std::vector<Ngram> all_ngrams(const std::vector<uint32_t>& weights) {
  std::vector<Ngram> out;
  std::vector<NgramStackEntry<uint64_t>> stack(weights.size());
  for_each_ngram(weights.data(), weights.size(), stack.data(),
                 [&](uint64_t p, uint64_t q) { out.emplace_back(p, q); });
  return out;
}

std::vector<Ngram> covering_ngrams(const std::vector<uint32_t>& weights) {
  std::vector<Ngram> out;
  std::vector<NgramStackEntry<uint64_t>> queue;
  for_each_covering_ngram(weights.data(), weights.size(), queue,
                          [&](uint64_t p, uint64_t q) { out.emplace_back(p, q); });
  return out;
}

std::vector<std::string> texts_of(const std::vector<Ngram>& ngrams, const std::string& text) {
  std::vector<std::string> out;
  for (auto [p, q] : ngrams) {
    out.push_back(text.substr(p, q + 2 - p));
  }
  return out;
}

// The definition read literally: p < q is an n-gram when every bigram strictly between weighs
// less than both ends; in emission order (by q, then by descending p).
bool is_ngram(const std::vector<uint32_t>& w, uint64_t p, uint64_t q) {
  for (uint64_t k = p + 1; k < q; ++k) {
    if (w[k] >= w[p] || w[k] >= w[q]) {
      return false;
    }
  }
  return p < q;
}

std::vector<Ngram> brute_force_ngrams(const std::vector<uint32_t>& w) {
  std::vector<Ngram> out;
  for (uint64_t q = 1; q < w.size(); ++q) {
    for (uint64_t p = q; p-- > 0;) {
      if (is_ngram(w, p, q)) {
        out.emplace_back(p, q);
      }
    }
  }
  return out;
}

// Abstract weights: w0, w1, ... for the bigrams of the text.
struct Example {
  std::string text;
  std::vector<uint32_t> weights;
  std::vector<std::string> expected;
};

TEST(AllNgrams, WorkedExamples) {
  const Example examples[] = {
      {"abcde", {3, 1, 2, 4}, {"abc", "bcd", "abcd", "cde", "abcde"}},  // w1 < w2 < w0 < w3
      {"abcd", {1, 1, 2}, {"abc", "bcd"}},                              // w0 = w1 < w2
      {"abcde", {2, 1, 1, 3}, {"abc", "bcd", "cde", "abcde"}},          // w1 = w2 < w0 < w3
      {"abc", {5, 5}, {"abc"}},
      {"aaaa", {7, 7, 7}, {"aaa", "aaa"}},
      {"ab", {1}, {}},
  };
  for (const Example& e : examples) {
    EXPECT_EQ(texts_of(all_ngrams(e.weights), e.text), e.expected) << e.text;
  }
}

TEST(CoveringNgrams, WorkedExamples) {
  const Example examples[] = {
      {"abcde", {3, 1, 2, 4}, {"abcde"}},              // w1 < w2 < w0 < w3
      {"abcd", {3, 2, 1}, {"bcd", "abc"}},             // w0 > w1 > w2
      {"abcde", {1, 1, 1, 2}, {"cde", "bcd", "abc"}},  // w0 = w1 = w2 < w3
      {"abcdef", {3, 1, 3, 1, 2}, {"cdef", "abcd"}},   // w0 = w2 > w4 > w1 = w3
      {"abc", {5, 5}, {"abc"}},
      {"aaaa", {7, 7, 7}, {"aaa", "aaa"}},
      {"ab", {1}, {}},
  };
  for (const Example& e : examples) {
    EXPECT_EQ(texts_of(covering_ngrams(e.weights), e.text), e.expected) << e.text;
  }
}

TEST(CoveringNgrams, WindowOnFallingWeights) {
  // 44 bytes, 43 strictly falling weights.
  std::vector<uint32_t> weights;
  for (uint32_t i = 0; i < 43; ++i) {
    weights.push_back(100 - i);
  }
  std::vector<Ngram> expected;
  for (uint64_t i = 29; i < 43; ++i) {
    expected.emplace_back(i - 29, i - 28);
  }
  for (uint64_t q = 42; q > 14; --q) {
    expected.emplace_back(q - 1, q);
  }
  EXPECT_EQ(covering_ngrams(weights), expected);
}

TEST(AllNgrams, MatchesDefinitionOnRandomWeights) {
  std::mt19937 rng(1);
  for (int round = 0; round < 3000; ++round) {
    const size_t count = rng() % 40;
    const uint32_t range = 1 + rng() % (round % 3 == 0 ? 3 : 1000);
    std::vector<uint32_t> weights(count);
    for (uint32_t& w : weights) {
      w = rng() % range;
    }
    if (round % 7 == 0) {  // a long falling run, then bigrams that pop many entries at once
      std::sort(weights.begin(), weights.begin() + static_cast<ptrdiff_t>(count / 2),
                std::greater<>());
    }
    if (round % 11 == 0 && count > 0) {
      weights[rng() % count] = 0xFFFF0000;  // the heaviest bigram there is
    }
    ASSERT_EQ(all_ngrams(weights), brute_force_ngrams(weights)) << round;
    ASSERT_LE(all_ngrams(weights).size(), 2 * count);
  }
}

TEST(CoveringNgrams, AreShortNgramsThatCoverTheText) {
  std::mt19937 rng(2);
  for (int round = 0; round < 3000; ++round) {
    const size_t count = 2 + rng() % 120;
    const uint32_t range = 1 + rng() % (round % 3 == 0 ? 3 : 1000);
    std::vector<uint32_t> weights(count);
    for (uint32_t& w : weights) {
      w = rng() % range;
    }
    if (round % 5 == 0) {  // long falling runs reach the window
      std::sort(weights.begin(), weights.end(), std::greater<>());
    }
    std::vector<bool> covered(count + 1);
    for (auto [p, q] : covering_ngrams(weights)) {
      ASSERT_TRUE(is_ngram(weights, p, q)) << round << ": " << p << " " << q;
      ASSERT_LE(q + 2 - p, COVERING_WINDOW + 1) << round;
      std::fill(covered.begin() + static_cast<ptrdiff_t>(p),
                covered.begin() + static_cast<ptrdiff_t>(q + 2), true);
    }
    ASSERT_EQ(std::count(covered.begin(), covered.end(), false), 0) << round;
  }
}

}  // namespace
}  // namespace dovra::ngrams
