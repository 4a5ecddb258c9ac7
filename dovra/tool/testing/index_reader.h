// Reads an index directory back for tests. Document ids depend on thread timing, so two builds of
// one commit are compared by their (n-gram hash, document path) pairs, summed into a
// fingerprint that does not depend on the ids. Only the narrow index.bin layout, which every
// test index uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovra::tool::test_support {

struct DecodedIndex {
  std::string commit_hex;
  std::string scheme_name;
  std::vector<std::string> paths;  // by document id
  uint64_t ngram_count = 0;
  uint64_t posting_count = 0;  // (n-gram, document) pairs
  uint64_t fingerprint = 0;    // sum of a mix of every pair's n-gram hash and path
};

// Fails the current test (and returns what it could read) when the files are malformed.
DecodedIndex read_index(const std::string& index_dir);

}  // namespace dovra::tool::test_support
