/*
 * Decodes the two files of an index directory into plain values that tests can compare. The header
 * file holds a table of n-gram records followed by an archive, whose document paths are read and
 * hashed first. Each record then leads to a posting list, whose ids pick out those path hashes for
 * the fingerprint.
 */
#include "dovra/tool/testing/index_reader.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/little_endian.h"
#include "platform/testing/files.h"

namespace dovra::tool::test_support {
namespace {

uint32_t u32_at(const std::string& bytes, size_t pos) {
  if (pos + 4 > bytes.size())
    return 0;
  return common::load_le<uint32_t>(bytes.data() + pos);
}

int32_t i32_at(const std::string& bytes, size_t pos) {
  return static_cast<int32_t>(u32_at(bytes, pos));
}

// The archived string whose 8-byte field starts at `pos` of `archive`.
std::string archived_string(const std::string& archive, size_t pos) {
  // A first byte of 0x80 to 0xBF cannot start UTF-8 text, so it marks a string stored elsewhere,
  // at a signed distance from this field.
  const auto first = static_cast<unsigned char>(archive[pos]);
  if (first >= 0x80 && first <= 0xBF) {
    const uint32_t word = u32_at(archive, pos);
    // The marker bits 6 and 7 are cut out of the length: bytes A4 01 00 00 give 0x24 | (1 << 6) =
    // 100.
    const size_t length = (word & 0x3F) | ((word >> 8) << 6);
    const auto start = static_cast<size_t>(static_cast<int64_t>(pos) + i32_at(archive, pos + 4));
    return archive.substr(start, length);
  }
  std::string text = archive.substr(pos, 8);
  // A short string sits in the field itself, and 0xff, which UTF-8 never uses, ends it before 8
  // bytes.
  const size_t end = text.find('\xff');
  return end == std::string::npos ? text : text.substr(0, end);
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

uint64_t hash_text(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text)
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

}  // namespace

DecodedIndex read_index(const std::string& index_dir) {
  DecodedIndex index;
  const std::string header = platform::test_support::read_text(index_dir + "/index.bin");
  const std::string postings = platform::test_support::read_text(index_dir + "/postings.bin");
  if (header.size() < 16 + 76 || header.compare(0, 4, "DVR2") != 0 || u32_at(header, 4) != 6) {
    ADD_FAILURE() << "not a narrow index.bin in " << index_dir;
    return index;
  }
  const uint32_t count = u32_at(header, 8);
  const uint32_t metadata_offset = u32_at(header, 12);
  EXPECT_EQ(metadata_offset, 16 + 8 * count);

  const std::string archive = header.substr(metadata_offset);
  // The root record is the archive's last 76 bytes, so its fields are located from the end.
  const size_t root = archive.size() - 76;
  index.commit_hex =
      common::to_hex(std::span(reinterpret_cast<const uint8_t*>(archive.data() + root), 20));
  index.scheme_name = archived_string(archive, root + 20);
  const uint32_t file_count = u32_at(archive, root + 32);
  const auto entries =
      static_cast<size_t>(static_cast<int64_t>(root + 40) + i32_at(archive, root + 40));
  std::vector<uint64_t> path_hashes;
  for (uint32_t i = 0; i < file_count; ++i) {
    index.paths.push_back(archived_string(archive, entries + 8 * i));
    path_hashes.push_back(hash_text(index.paths.back()));
  }
  index.ngram_count = count;

  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t hash = u32_at(header, 16 + 8 * i);
    size_t pos = u32_at(header, 20 + 8 * i);
    EXPECT_EQ(postings[pos], '\0') << "encoding byte of record " << i;
    ++pos;
    auto leb128 = [&] {
      uint64_t value = 0;
      // Seven bits per byte, lowest first, up to a byte without the top bit: AC 02 gives 0x2C + (2
      // << 7) = 300.
      for (int shift = 0; pos < postings.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(postings[pos++]);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
          break;
      }
      return value;
    };
    const uint64_t payload = leb128();
    const size_t end = pos + payload;
    uint64_t id = 0;
    while (pos < end) {
      // Ids are stored as gaps from the previous one, starting from 0: gaps 3, 2 mean ids 3, 5.
      id += leb128();
      if (id >= index.paths.size()) {
        ADD_FAILURE() << "document id " << id << " out of range";
        return index;
      }
      // Unsigned addition wraps and gives the same sum in any order, and equal pairs do not cancel
      // out as they would under XOR.
      index.fingerprint += mix(path_hashes[id] ^ mix(hash));
      ++index.posting_count;
    }
  }
  return index;
}

}  // namespace dovra::tool::test_support
