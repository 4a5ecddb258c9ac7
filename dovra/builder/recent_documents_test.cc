/*
 * Checks which documents the table still holds after a series of additions, and that an entry
 * already handed out survives its removal. The cases state their bounds through the same size
 * formula as the table, so they do not depend on the size of the struct. Each document's contents
 * derive from its small number, which lets a lookup be checked for returning the right entry.
 */
#include "dovra/builder/recent_documents.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dovra::builder {
namespace {

ObjectId id_of(uint8_t n) {
  ObjectId id{};
  id[0] = n;
  id[19] = static_cast<uint8_t>(n ^ 0x5A);
  return id;
}

// Every hash has the value n, so the first one is enough to tell whose entry came back. That check
// needs at least one hash in each document expected to be held.
std::shared_ptr<const RecentDocuments::Document> document(uint8_t n, size_t hashes) {
  return std::make_shared<const RecentDocuments::Document>(
      RecentDocuments::Document{id_of(n), n, 10u * n, std::vector<uint32_t>(hashes, n)});
}

// Bytes a document of `hashes` hashes counts for.
size_t bytes_of(size_t hashes) {
  return sizeof(RecentDocuments::Document) + hashes * sizeof(uint32_t);
}

TEST(RecentDocumentsTest, HoldsTheNewestWithinTheBound) {
  const struct {
    const char* name;
    size_t bound;
    std::vector<std::pair<uint8_t, size_t>> added;  // (blob, hashes), in order
    std::vector<uint8_t> held;
    std::vector<uint8_t> gone;
  } cases[] = {
      {"no bound holds nothing", 0, {{1, 1}}, {}, {1}},
      {"all fit", 3 * bytes_of(100), {{1, 100}, {2, 100}, {3, 100}}, {1, 2, 3}, {}},
      {"the oldest go first", 2 * bytes_of(100), {{1, 100}, {2, 100}, {3, 100}}, {2, 3}, {1}},
      {"a large one pushes out several",
       3 * bytes_of(100),
       {{1, 100}, {2, 100}, {3, 250}},
       {3},
       {1, 2}},
      {"larger than the bound is not kept", bytes_of(100), {{1, 100}, {2, 101}}, {1}, {2}},
      {"an id held already keeps its entry", 3 * bytes_of(100), {{1, 100}, {1, 7}}, {1}, {}},
  };
  // In the case with 250 hashes, let S be the struct's size, 64 bytes for instance. The bound is
  // 3S + 1200 = 1392 bytes and the third addition brings the total to 3S + 1800 = 1992. Dropping
  // blob 1 leaves 1528, still too much, so blob 2 goes as well.
  for (const auto& c : cases) {
    RecentDocuments recent;
    recent.set_bytes(c.bound);
    EXPECT_EQ(recent.enabled(), c.bound != 0) << c.name;
    for (const auto& [n, hashes] : c.added)
      recent.add(document(n, hashes));
    for (const uint8_t n : c.held) {
      const auto found = recent.find(id_of(n));
      ASSERT_NE(found, nullptr) << c.name << ": blob " << int{n};
      EXPECT_EQ(found->id, id_of(n)) << c.name;
      EXPECT_EQ(found->line_count, n) << c.name;
      EXPECT_EQ(found->line_bytes, 10u * n) << c.name;
      // The first added under the id.
      size_t hashes = 0;
      // Walking backwards makes the earliest addition assign last: for {1, 100}, {1, 7} the count
      // becomes 7, then 100.
      for (auto it = c.added.rbegin(); it != c.added.rend(); ++it) {
        if (it->first == n)
          hashes = it->second;
      }
      EXPECT_EQ(found->hashes.size(), hashes) << c.name;
      EXPECT_EQ(found->hashes.front(), n) << c.name;
    }
    for (const uint8_t n : c.gone)
      EXPECT_EQ(recent.find(id_of(n)), nullptr) << c.name << ": blob " << int{n};
  }
}

// An entry handed out stays whole after the table lets it go.
TEST(RecentDocumentsTest, EntriesOutliveTheirPlace) {
  RecentDocuments recent;
  recent.set_bytes(bytes_of(10));
  recent.add(document(1, 10));
  const auto first = recent.find(id_of(1));
  // The bound has room for exactly one document of ten hashes, so this addition pushes the first
  // out.
  recent.add(document(2, 10));
  EXPECT_EQ(recent.find(id_of(1)), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->hashes, std::vector<uint32_t>(10, 1));
}

}  // namespace
}  // namespace dovra::builder
