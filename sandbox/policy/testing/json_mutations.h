// Random edits of JSON texts for the readers' robustness tests: each text handed to the check is
// a seed with one to four edits (a byte replaced, inserted or erased, or a piece repeated), drawn
// from bytes that matter to a JSON reader.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace sandbox::policy::test_support {

// Calls `check` on mutated copies of `seeds` (random order seeded by `random_seed`) for up to
// 200,000 texts or two seconds, whichever ends first; returns how many texts were checked.
size_t check_mutations(std::span<const std::string> seeds, uint32_t random_seed,
                       const std::function<void(const std::string&)>& check);

}  // namespace sandbox::policy::test_support
