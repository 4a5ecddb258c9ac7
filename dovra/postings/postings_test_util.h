// Shared pieces of the postings tests: a stand-in n-gram scheme, a scratch spill directory and
// helpers that read streams and files whole.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/little_endian.h"
#include "dovra/ngrams/ngram_scheme.h"
#include "dovra/postings/merged_postings.h"
#include "dovra/postings/spillable_index.h"
#include "platform/fs.h"

namespace dovra::postings::test_support {

// Postings only need the scheme to be owned; none of its operations run here.
class StubScheme final : public ngrams::NgramScheme {
 public:
  std::string_view scheme_name() const override { return "stub"; }
  void extend_ngram_hashes(std::string_view, std::vector<uint32_t>&) const override {}
  std::unordered_map<uint32_t, std::string_view> ngram_texts(std::string_view) const override {
    return {};
  }
  std::vector<uint32_t> covering_ngram_hashes(std::string_view) const override { return {}; }
  std::unordered_map<std::pair<uint32_t, uint32_t>, std::string_view, ngrams::HashPairHash>
  covering_ngram_texts(std::string_view) const override {
    return {};
  }
  std::unique_ptr<ngrams::NgramScheme> clone_scheme() const override {
    return std::make_unique<StubScheme>();
  }
};

using Postings = std::map<uint32_t, std::vector<uint32_t>>;
using Items = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

// A fresh directory under the test temp dir; its parent goes away with the fixture.
class SpillTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = testing::TempDir() + "postings_test_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
    ASSERT_TRUE(platform::create_directories(root_));
    dir_ = platform::join_path(root_, "dovra-spill-test");
    ASSERT_TRUE(platform::create_directory(dir_));
  }
  void TearDown() override { platform::remove_all_quietly(root_); }

  // Starts the spill directory over, empty (for tests that build several indexes in a loop).
  void reset_dir() {
    platform::remove_all_quietly(dir_);
    ASSERT_TRUE(platform::create_directory(dir_));
  }

  std::unique_ptr<SpillableIndex> make_index(uint64_t limit_bytes) {
    return std::make_unique<SpillableIndex>(
        std::make_unique<StubScheme>(), SpillableIndex::ExactLimit{limit_bytes}, SpillDir(dir_));
  }

  std::string root_;
  std::string dir_;
};

// The items of `stream` up to its end or its first error item.
struct Drained {
  Items items;
  std::optional<common::Error> error;
};
inline Drained drain_to_error(PostingsStream& stream) {
  Drained drained;
  while (auto item = stream.next()) {
    if (!item->has_value()) {
      drained.error = item->error();
      break;
    }
    auto ids = (*item)->ids.ids();
    drained.items.emplace_back((*item)->ngram_hash, std::vector<uint32_t>(ids.begin(), ids.end()));
  }
  return drained;
}

// Every item of `stream`; an error item fails the test.
inline Items drain(PostingsStream& stream) {
  Drained drained = drain_to_error(stream);
  if (drained.error)
    ADD_FAILURE() << "error item: " << drained.error->chain();
  return std::move(drained.items);
}

inline Items to_items(const Postings& postings) {
  return Items(postings.begin(), postings.end());
}

inline std::vector<uint32_t> read_words(const std::string& path) {
  auto bytes = platform::read_small_file(path, 1 << 30);
  EXPECT_TRUE(bytes) << path;
  if (!bytes)
    return {};
  EXPECT_EQ(bytes->size() % 4, 0u);
  std::vector<uint32_t> words(bytes->size() / 4);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = common::load_le<uint32_t>(bytes->data() + i * 4);
  return words;
}

inline void write_words(const std::string& path, const std::vector<uint32_t>& words) {
  std::string bytes(words.size() * 4, '\0');
  for (size_t i = 0; i < words.size(); ++i)
    common::store_le(bytes.data() + i * 4, words[i]);
  auto file = platform::File::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(bytes));
}

}  // namespace dovra::postings::test_support
