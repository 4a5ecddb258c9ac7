/*
 * Edits random copies of the seeds and hands each result to the check until the count or the time
 * runs out.
 */
#include "sandbox/policy/testing/json_mutations.h"

#include <chrono>
#include <random>

namespace sandbox::policy::test_support {

size_t check_mutations(std::span<const std::string> seeds, uint32_t random_seed,
                       const std::function<void(const std::string&)>& check) {
  // A given seed yields the same sequence of texts on each run; only the deadline can cut it at a
  // different place.
  std::mt19937 random(random_seed);
  const std::string alphabet = "{}[]\",:\\0123456789.eE+-truefalsn \t\n\x80\xff";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t runs = 0;
  while (runs < 200000 && std::chrono::steady_clock::now() < deadline) {
    // `seeds` must not be empty, or the remainder divides by zero.
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = text.empty() ? 0 : random() % text.size();
      switch (random() % 4) {
        case 0:
          if (!text.empty())
            text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 2:
          if (!text.empty())
            text.erase(at, 1 + random() % 3);
          break;
        default:
          // Repeats up to seven bytes in place; a draw of zero changes nothing.
          text.insert(at, text.substr(at, random() % 8));
      }
    }
    check(text);
    ++runs;
  }
  return runs;
}

}  // namespace sandbox::policy::test_support
