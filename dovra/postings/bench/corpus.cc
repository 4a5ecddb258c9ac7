/*
 * Collects the benchmark files, hashes them line by line and feeds the result to an index from
 * several threads. The hashed corpus is built once per process and shared; a document's number is
 * its position in that list.
 */
#include "dovra/postings/bench/corpus.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "dovra/ngrams/sparse_freq_scheme.h"
#include "platform/fs.h"
#include "platform/temp_dir.h"

namespace dovra::postings::bench {

std::vector<std::string> corpus_files() {
  const char* root = std::getenv("DOVRA_BENCH_CORPUS");
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code overloads report trouble in `ec` instead of throwing, and a failed step ends
  // the walk.
  for (auto it = std::filesystem::recursive_directory_iterator(root ? root : "/usr/include", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->file_size(ec) <= 2097152) {
      files.push_back(it->path().string());
    }
  }
  // Directory order is unspecified; sorting gives the files a stable order from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

void document_hashes(const ngrams::NgramScheme& scheme, std::string_view content,
                     std::vector<uint32_t>& hashes) {
  hashes.clear();
  while (!content.empty()) {
    // Without a newline, find returns npos and the minimum picks the rest. For "ab\ncd" the first
    // round takes 2 bytes and removes 3, the second takes and removes "cd".
    const size_t end = std::min(content.find('\n'), content.size());
    scheme.extend_ngram_hashes(content.substr(0, end), hashes);
    content.remove_prefix(std::min(end + 1, content.size()));
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

const HashedCorpus& hashed_corpus() {
  // Static initialisation runs once even if several threads arrive together.
  static const HashedCorpus corpus = [] {
    HashedCorpus c;
    const auto scheme = ngrams::make_sparse_freq_scheme();
    std::unordered_set<uint32_t> distinct;
    std::vector<uint32_t> hashes;
    for (const std::string& file : corpus_files()) {
      auto content = platform::read_small_file(file, 2097152);
      if (!content)
        continue;
      document_hashes(*scheme, *content, hashes);
      c.postings += hashes.size();
      distinct.insert(hashes.begin(), hashes.end());
      c.documents.push_back(hashes);
    }
    c.distinct_ngrams = distinct.size();
    return c;
  }();
  return corpus;
}

void insert_corpus(SpillableIndex& index, unsigned threads) {
  const auto& documents = hashed_corpus().documents;
  std::atomic<uint32_t> next{0};
  run_workers(threads, [&] {
    // The atomic increment hands each document to exactly one worker; a worker stops when its
    // number is past the end.
    for (uint32_t doc; (doc = next++) < documents.size();) {
      if (!index.insert_postings(doc, documents[doc]))
        std::abort();
    }
  });
}

std::string scratch_dir() {
  auto dir = platform::create_temp_directory(std::filesystem::temp_directory_path().string(),
                                             "dovra-spill-", 6, 65536);
  if (!dir)
    std::abort();
  return *dir;
}

}  // namespace dovra::postings::bench
