// The documents of the postings benchmarks: every file up to 2 MiB under $DOVRA_BENCH_CORPUS
// (default: /usr/include, about the size of a large repository), cut into lines and hashed with
// the real n-gram scheme, the way the index builder adds a file.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dovra/ngrams/ngram_scheme.h"
#include "dovra/postings/spillable_index.h"

namespace dovra::postings::bench {

std::vector<std::string> corpus_files();
// The sorted, duplicate-free n-gram hashes of `content`; `hashes` is reused.
void document_hashes(const ngrams::NgramScheme& scheme, std::string_view content,
                     std::vector<uint32_t>& hashes);

struct HashedCorpus {
  std::vector<std::vector<uint32_t>> documents;
  uint64_t postings = 0;
  uint64_t distinct_ngrams = 0;
};
const HashedCorpus& hashed_corpus();

// Runs `work` on `threads` threads and waits for them.
template <typename Work>
void run_workers(unsigned threads, const Work& work) {
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back(work);
  for (auto& worker : workers)
    worker.join();
}

// Inserts the hashed corpus's documents into `index` from `threads` threads.
void insert_corpus(SpillableIndex& index, unsigned threads);

// A fresh, empty directory for spill segments.
std::string scratch_dir();

}  // namespace dovra::postings::bench
