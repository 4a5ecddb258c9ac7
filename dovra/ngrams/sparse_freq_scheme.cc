/*
 * Turns a line of text into its sparse n-grams, either as CRC-32C hashes or as views into the
 * text. The portable path weighs each adjacent byte pair, lets the extraction routines report
 * pairs of bigram positions, and cuts the bytes between them out of the text. Hashing all n-grams
 * goes to an x86 kernel instead when the CPU and the text length allow it, on scratch kept per
 * thread. Texts under three bytes yield nothing, and the public methods test for that before any
 * weights are computed.
 */
#include "dovra/ngrams/sparse_freq_scheme.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "dovra/ngrams/bigram_frequency.h"
#include "dovra/ngrams/crc32c.h"
#include "dovra/ngrams/ngram_extraction.h"

#if DOVRA_NGRAMS_X86
#include "dovra/ngrams/crc32c_x86.h"
#endif

namespace dovra::ngrams {
namespace {

// Per-thread scratch of extend_ngram_hashes, reused across lines. A rare huge line would pin
// its size for the thread's life, so anything above kKeptEntries is given back after the call.
constexpr size_t kKeptEntries = size_t{1} << 18;

struct Scratch {
  // Left uninitialised: every entry is written before it is read, and zeroing the scratch of a
  // long line cost a tenth of its hashing time.
  std::unique_ptr<uint32_t[]> states;
  std::unique_ptr<NgramStackEntry<uint32_t>[]> stack;
  size_t capacity = 0;

  // Makes room for at least n + 1 entries and drops the old contents when it grows. Doubling keeps
  // slowly lengthening lines from reallocating each time: with capacity 101, n = 101 gives
  // max(102, 202) = 202.
  void reserve(size_t n) {
    if (capacity < n + 1) {
      capacity = std::max(n + 1, 2 * capacity);
      states = std::make_unique_for_overwrite<uint32_t[]>(capacity);
      stack = std::make_unique_for_overwrite<NgramStackEntry<uint32_t>[]>(capacity);
    }
  }
  // Assigning an empty Scratch frees both arrays and sets capacity back to 0, so the next reserve
  // allocates afresh. A capacity of exactly kKeptEntries is kept.
  void trim() {
    if (capacity > kKeptEntries) {
      *this = Scratch();
    }
  }
};

// One scratch per thread lets const methods of a shared scheme run at the same time without a
// lock.
thread_local Scratch t_scratch;

#if DOVRA_NGRAMS_X86
// Runs `kernel` on this thread's scratch, sized for `text`, when the CPU computes CRC-32C itself;
// nothing when the portable path must do the work.
template <typename Kernel>
std::optional<size_t> with_hardware_kernel(std::string_view text, Kernel&& kernel) {
  // The kernel's stack entries hold 32-bit values, so a longer text takes the portable path with
  // its 64-bit entries.
  if (!crc32c_hardware_available() || text.size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  Scratch& scratch = t_scratch;
  scratch.reserve(text.size());
  // The pointers are taken after reserve, which may replace the arrays, and trim waits until the
  // kernel has finished with them.
  const size_t written = kernel(x86::NgramScratch{scratch.stack.get(), scratch.states.get()});
  scratch.trim();
  return written;
}
#endif

// Needs a non-empty text, since size() - 1 would wrap around for an empty one. A text of n bytes
// has n - 1 bigrams: "abcd" gives weights for ab, bc and cd.
std::vector<uint32_t> text_weights(std::string_view text) {
  std::vector<uint32_t> weights(text.size() - 1);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    weights[i] = bigram_weight(text, i);
  }
  return weights;
}

// Calls emit(view) for every all-n-grams emission, in order; the slow general path.
template <typename Emit>
void for_each_ngram_text(std::string_view text, Emit&& emit) {
  std::vector<uint32_t> weights = text_weights(text);
  std::vector<NgramStackEntry<uint64_t>> stack(weights.size());
  // p and q are the starts of the first and last bigram, and the last one also covers byte q + 1,
  // hence the length q + 2 - p. With p = 0 and q = 2 the view is 4 bytes long.
  for_each_ngram(weights.data(), weights.size(), stack.data(),
                 [&](uint64_t p, uint64_t q) { emit(text.substr(p, q + 2 - p)); });
}

template <typename Emit>
void for_each_covering_ngram_text(std::string_view text, Emit&& emit) {
  std::vector<uint32_t> weights = text_weights(text);
  std::vector<NgramStackEntry<uint64_t>> queue;
  for_each_covering_ngram(weights.data(), weights.size(), queue,
                          [&](uint64_t p, uint64_t q) { emit(text.substr(p, q + 2 - p)); });
}

}  // namespace

void SparseFreqScheme::extend_ngram_hashes(std::string_view text,
                                           std::vector<uint32_t>& hashes) const {
  if (text.size() < 3) {
    return;
  }
  const size_t old_size = hashes.size();
  // Grows to the worst case, lets the writer fill the new tail, then shrinks to what was written.
  // Hashes already in the vector stay in front, and data() is read only after this resize, which
  // may move the storage.
  hashes.resize(old_size + max_ngram_hashes(text.size()));
  hashes.resize(old_size + write_ngram_hashes(text, hashes.data() + old_size));
}

size_t SparseFreqScheme::write_ngram_hashes(std::string_view text, uint32_t* out) const {
  if (text.size() < 3) {
    return 0;
  }
#if DOVRA_NGRAMS_X86
  // The optional tells "the kernel did not run" apart from a count of zero, so only the former
  // falls through to the portable loop.
  if (const auto written = with_hardware_kernel(text, [&](const x86::NgramScratch& scratch) {
        return x86::hash_all_ngrams(text, scratch, out);
      })) [[likely]] {
    return *written;
  }
#endif
  uint32_t* cursor = out;
  for_each_ngram_text(text, [&](std::string_view ngram) { *cursor++ = crc32c(ngram); });
  return static_cast<size_t>(cursor - out);
}

size_t SparseFreqScheme::write_filtered_ngram_hashes(std::string_view text, uint32_t* out,
                                                     RecentHashes& recent) const {
  if (text.size() < 3) {
    return 0;
  }
#if DOVRA_NGRAMS_X86
  if (const auto written = with_hardware_kernel(text, [&](const x86::NgramScratch& scratch) {
        // The kernel works on the caller's table directly, so hashing and filtering take one pass;
        // the base class fallback gets the same table.
        return x86::hash_all_ngrams_filtered(text, scratch, recent.slots(), recent.mask(), out);
      })) [[likely]] {
    return *written;
  }
#endif
  return NgramScheme::write_filtered_ngram_hashes(text, out, recent);
}

std::unordered_map<uint32_t, std::string_view> SparseFreqScheme::ngram_texts(
    std::string_view text) const {
  std::unordered_map<uint32_t, std::string_view> texts;
  if (text.size() >= 3) {
    // The views share the storage of `text` and must not outlive it. When a hash comes up again
    // the later view replaces the earlier one.
    for_each_ngram_text(
        text, [&](std::string_view ngram) { texts.insert_or_assign(crc32c(ngram), ngram); });
  }
  return texts;
}

std::vector<uint32_t> SparseFreqScheme::covering_ngram_hashes(std::string_view text) const {
  std::vector<uint32_t> hashes;
  if (text.size() >= 3) {
    for_each_covering_ngram_text(text,
                                 [&](std::string_view ngram) { hashes.push_back(crc32c(ngram)); });
    // unique drops only adjacent equals, so the sort has to come first.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  }
  return hashes;
}

std::unordered_map<std::pair<uint32_t, uint32_t>, std::string_view, HashPairHash>
SparseFreqScheme::covering_ngram_texts(std::string_view text) const {
  std::unordered_map<std::pair<uint32_t, uint32_t>, std::string_view, HashPairHash> texts;
  if (text.size() >= 3) {
    for_each_covering_ngram_text(text, [&](std::string_view ngram) {
      uint32_t hash = crc32c(ngram);
      // Each n-gram here has a single hash, which fills both halves of the key.
      texts.insert_or_assign({hash, hash}, ngram);
    });
  }
  return texts;
}

std::unique_ptr<NgramScheme> SparseFreqScheme::clone_scheme() const {
  // The class adds no fields of its own, so a new object serves as a copy.
  return std::make_unique<SparseFreqScheme>();
}

std::unique_ptr<NgramScheme> make_sparse_freq_scheme() {
  return std::make_unique<SparseFreqScheme>();
}

}  // namespace dovra::ngrams
