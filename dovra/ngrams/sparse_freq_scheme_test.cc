/*
 * Checks the sparse scheme against hand-worked examples and against a slow reference that hashes
 * each n-gram from its bytes. Small cases pin down the exact hashes and their order, while random
 * and very long texts compare the fast path with the reference. The filtering variant is compared
 * with hashing first and filtering afterwards. Buffers handed to the writers carry one sentinel
 * entry past the promised room, so that an overrun shows up.
 */
#include "dovra/ngrams/sparse_freq_scheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dovra/ngrams/bigram_frequency.h"
#include "dovra/ngrams/crc32c.h"
#include "dovra/ngrams/ngram_extraction.h"

namespace dovra::ngrams {
namespace {

// All-n-grams hashes the slow way: weights one by one, each n-gram hashed from its bytes.
std::vector<uint32_t> reference_hashes(std::string_view text) {
  std::vector<uint32_t> hashes;
  if (text.size() < 3) {
    return hashes;
  }
  std::vector<uint32_t> weights;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    weights.push_back(bigram_weight(text, i));
  }
  std::vector<NgramStackEntry<uint64_t>> stack(weights.size());
  // Hashes with crc32c_portable and uses 64-bit stack entries, so the reference shares neither the
  // hashing kernel nor its scratch with the code it checks.
  for_each_ngram(weights.data(), weights.size(), stack.data(), [&](uint64_t p, uint64_t q) {
    hashes.push_back(crc32c_portable(text.substr(p, q + 2 - p)));
  });
  return hashes;
}

// Keeps the given order and any duplicates, so a list compared with extend_ngram_hashes must be in
// emission order.
std::vector<uint32_t> hashes_of(std::initializer_list<std::string_view> ngrams) {
  std::vector<uint32_t> out;
  for (std::string_view ngram : ngrams) {
    out.push_back(crc32c(ngram));
  }
  return out;
}

TEST(SparseFreqScheme, NameAndClone) {
  auto scheme = make_sparse_freq_scheme();
  EXPECT_EQ(scheme->scheme_name(), "rovaru-sparse-freq");
  EXPECT_EQ(scheme->clone_scheme()->scheme_name(), "rovaru-sparse-freq");
}

TEST(SparseFreqScheme, SmallTexts) {
  SparseFreqScheme scheme;
  for (std::string_view text : {"", "a", "ab"}) {
    // The 42 put in beforehand shows that extend_ngram_hashes appends and leaves earlier entries
    // alone, even when it has nothing to add.
    std::vector<uint32_t> hashes = {42};
    scheme.extend_ngram_hashes(text, hashes);
    EXPECT_EQ(hashes, std::vector<uint32_t>{42});
    EXPECT_TRUE(scheme.ngram_texts(text).empty());
    EXPECT_TRUE(scheme.covering_ngram_hashes(text).empty());
    EXPECT_TRUE(scheme.covering_ngram_texts(text).empty());
  }

  // Three bytes are the shortest text with an n-gram: its two bigrams are the two ends, with none
  // between them.
  std::vector<uint32_t> hashes = {42};
  scheme.extend_ngram_hashes("xyz", hashes);
  EXPECT_EQ(hashes, (std::vector<uint32_t>{42, crc32c("xyz")}));
  EXPECT_EQ(scheme.covering_ngram_hashes("xyz"), hashes_of({"xyz"}));
  auto texts = scheme.ngram_texts("xyz");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.at(crc32c("xyz")), "xyz");
  auto covering = scheme.covering_ngram_texts("xyz");
  ASSERT_EQ(covering.size(), 1u);
  EXPECT_EQ(covering.at({crc32c("xyz"), crc32c("xyz")}), "xyz");
}

TEST(SparseFreqScheme, RepeatedAndRealWeightExamples) {
  SparseFreqScheme scheme;
  std::vector<uint32_t> hashes;
  scheme.extend_ngram_hashes("aaaa", hashes);
  // The three bigrams weigh the same, so the middle one is not lighter than the ends and "aaaa" as
  // a whole is no n-gram. Each neighbouring pair gives "aaa", once in the full list per position
  // but once only in the map and the covering set.
  EXPECT_EQ(hashes, hashes_of({"aaa", "aaa"}));
  EXPECT_EQ(scheme.ngram_texts("aaaa").size(), 1u);
  EXPECT_EQ(scheme.covering_ngram_hashes("aaaa"), hashes_of({"aaa"}));

  // Bigram weights 32, 2, 33.
  hashes.clear();
  scheme.extend_ngram_hashes(" in ", hashes);
  // The inner weight 2 is below both 32 and 33, so the whole text qualifies besides the two
  // three-byte n-grams. The covering set needs only the whole text, which contains the other two.
  EXPECT_EQ(hashes, hashes_of({" in", "in ", " in "}));
  EXPECT_EQ(scheme.covering_ngram_hashes(" in "), hashes_of({" in "}));
  auto texts = scheme.covering_ngram_texts(" in ");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.begin()->second, " in ");
}

TEST(SparseFreqScheme, ViewsPointIntoTheText) {
  SparseFreqScheme scheme;
  const std::string text = "int main(int argc, char** argv) { return argc; }";
  std::vector<uint32_t> hashes;
  scheme.extend_ngram_hashes(text, hashes);
  auto texts = scheme.ngram_texts(text);
  // The map has one entry per distinct hash, whereas the vector repeats a hash for each
  // occurrence.
  EXPECT_EQ(texts.size(), std::set<uint32_t>(hashes.begin(), hashes.end()).size());
  for (const auto& [hash, view] : texts) {
    // Both ends of the view must lie within `text`; a view of a temporary copy would fail here.
    EXPECT_GE(view.data(), text.data());
    EXPECT_LE(view.data() + view.size(), text.data() + text.size());
    EXPECT_EQ(hash, crc32c(view));
  }
  auto covering = scheme.covering_ngram_hashes(text);
  EXPECT_TRUE(std::is_sorted(covering.begin(), covering.end()));
  // No equal neighbours in a sorted list means no duplicates at all.
  EXPECT_EQ(std::adjacent_find(covering.begin(), covering.end()), covering.end());
  for (uint32_t hash : covering) {  // covering n-grams are n-grams of the text
    EXPECT_EQ(texts.count(hash), 1u);
  }
}

TEST(SparseFreqScheme, HighBytesAreNeverInsideAsciiEndedNgrams) {
  SparseFreqScheme scheme;
  const std::string text = "let caf\xC3\xA9 = \"na\xC3\xAFve\"; // \xE2\x9C\x93 done";
  for (const auto& [hash, view] : scheme.ngram_texts(text)) {
    // Where plain char is signed, a byte such as 0xC3 is negative and would pass for ASCII without
    // the cast.
    auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    size_t n = view.size();
    // Looks at both bytes of the first and last bigram. In a three-byte n-gram the two bigrams
    // share the middle byte, so view[1] and view[n - 2] are the same.
    if (ascii(view[0]) && ascii(view[1]) && ascii(view[n - 2]) && ascii(view[n - 1])) {
      EXPECT_TRUE(std::all_of(view.begin(), view.end(), ascii)) << view;
    }
  }
}

// The hashing kernel derives hashes from register states; it must agree with hashing bytes.
TEST(SparseFreqScheme, FastHashingMatchesReference) {
  SparseFreqScheme scheme;
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  const std::string alphabet = "ab \n\t{}();=xyzAB\x7F\xC3\xA9\xFF";
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    // Every tenth text may reach 2999 bytes, the others 119, and a length of 0 to 2 covers texts
    // without n-grams. Even rounds draw from the first six characters only, which makes repeated
    // bigrams common.
    std::string text(rng() % (i % 10 == 0 ? 3000 : 120), ' ');
    for (char& c : text) {
      c = alphabet[rng() % (i % 2 == 0 ? 6 : alphabet.size())];
    }
    texts.push_back(std::move(text));
  }
  // N-grams of about 5000 bytes and of more than 4 MiB: a heavy first bigram, a light run, then
  // a heavier one.
  texts.push_back("\xFE\xFE" + std::string(5000, 'a') + "\xFF\xFF");
  // 4500004 bytes also exceed the scratch size a thread keeps, so with the kernel in use this text
  // goes through the release of the scratch as well.
  texts.push_back("\xFE\xFE" + std::string(4500000, 'a') + "\xFF\xFF");

  std::vector<uint32_t> hashes;
  for (const std::string& text : texts) {
    hashes.assign({7, 8});
    scheme.extend_ngram_hashes(text, hashes);
    std::vector<uint32_t> expected = {7, 8};
    std::vector<uint32_t> reference = reference_hashes(text);
    expected.insert(expected.end(), reference.begin(), reference.end());
    ASSERT_EQ(hashes, expected) << text.size();
    // The same hashes written into a buffer, with nothing past the room it was promised.
    const size_t room = max_ngram_hashes(text.size());
    // The extra entry sits just past the room and must still hold its mark after the call.
    std::vector<uint32_t> written(room + 1, 0xDEADBEEF);
    const size_t count = scheme.write_ngram_hashes(text, written.data());
    ASSERT_EQ(written[room], 0xDEADBEEF) << text.size();
    written.resize(count);
    ASSERT_EQ(written, reference) << text.size();
  }
}

// The kernel that filters as it hashes must leave exactly what hashing first and filtering the
// written hashes after leaves, with one table carried from line to line as the builder does.
TEST(SparseFreqScheme, FilteredHashingMatchesHashingThenFiltering) {
  SparseFreqScheme scheme;
  std::mt19937 rng(5);
  const std::string alphabet = "ab \n\t{}();=xyzAB\xC3\xA9";
  RecentHashes fast;
  RecentHashes reference;
  for (const size_t expected : {size_t{10}, size_t{100000}}) {
    // Both tables start with the same expected count and then see the same lines in the same
    // order, so any difference comes from the filtering itself.
    fast.start(expected);
    reference.start(expected);
    for (int i = 0; i < 300; ++i) {
      std::string text(rng() % (i % 10 == 0 ? 2000 : 80), ' ');
      for (char& c : text)
        c = alphabet[rng() % (i % 2 == 0 ? 5 : alphabet.size())];
      const size_t room = max_ngram_hashes(text.size());
      std::vector<uint32_t> filtered(room + 1, 0xDEADBEEF);
      const size_t count = scheme.write_filtered_ngram_hashes(text, filtered.data(), fast);
      ASSERT_EQ(filtered[room], 0xDEADBEEF) << text.size();
      filtered.resize(count);
      std::vector<uint32_t> all(room);
      // The inner call writes all hashes into `all`; drop_recent then filters them in place and
      // returns how many remain.
      all.resize(reference.drop_recent(all.data(), 0, scheme.write_ngram_hashes(text, all.data())));
      ASSERT_EQ(filtered, all) << text.size();
    }
  }
}

}  // namespace
}  // namespace dovra::ngrams
