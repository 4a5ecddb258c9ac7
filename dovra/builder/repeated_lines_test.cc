/*
 * Tests the set of repeated lines directly, then through the collection of a whole document's
 * hashes. The direct tests split a text into views and compare the answer for each line with the
 * expected one, across reuse, growth and trimming. The last test hashes every line without
 * skipping and requires the same set of hashes from the collecting function.
 */
#include "dovra/builder/repeated_lines.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/builder/index_builder.h"
#include "dovra/ngrams/sparse_freq_scheme.h"

namespace dovra::builder {
namespace {

// The document's lines in order (no terminators), each a view into `content`.
std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  // The comparison includes the end, so a text ending in a newline yields a last empty line, and
  // an empty text yields one empty line.
  while (at <= content.size()) {
    const size_t end = std::min(content.find('\n', at), content.size());
    lines.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(RepeatedLinesTest, TellsRepeatsFromNewLines) {
  const struct {
    std::string content;
    std::vector<bool> seen;
  } rows[] = {
      {"abc\nabc", {false, true}},
      {"abc\nabcd\nab c\nabc\nabcd", {false, false, false, true, true}},
      {"  }\n}\n  }\n  }", {false, false, true, true}},
      {"x = 1;\nx = 2;\nx = 1;", {false, false, true}},
      {std::string("\xff\xfe\n\xff\xfe\x00", 6), {false, false}},  // a longer line
  };
  // One set serves all rows, so start must forget the row before: the second row begins with
  // \"abc\" again and expects it to be new.
  RepeatedLines repeated;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    repeated.start(row.content);
    std::vector<bool> seen;
    for (const std::string_view line : lines_of(row.content))
      seen.push_back(repeated.seen_before(line));
    EXPECT_EQ(seen, row.seen);
  }
}

TEST(RepeatedLinesTest, ManyLinesGrowTheSetAndStartForgetsThem) {
  std::string content;
  for (int i = 0; i < 20000; ++i)
    content += "line " + std::to_string(i) + "\n";
  // The doubled text has 417780 bytes, which gives 32768 entries at the start. The 20000 distinct
  // lines pass half of that, so the set doubles once, at the 16385th, and must still find the
  // lines placed before.
  content += content;  // every line once more
  const std::vector<std::string_view> lines = lines_of(content);
  RepeatedLines repeated;
  repeated.start(std::string_view(content).substr(0, 64));  // sized for a small one first
  repeated.start(content);
  // Stops short of the last element, the empty line after the final newline, which seen_before
  // does not accept.
  for (size_t i = 0; i < 40000; ++i)
    ASSERT_EQ(repeated.seen_before(lines[i]), i >= 20000) << i;
  repeated.trim();
  repeated.start(content);
  EXPECT_FALSE(repeated.seen_before(lines[0]));
}

// Skipping repeated lines leaves the document's hashes as hashing every line gives them.
TEST(RepeatedLinesTest, DocumentHashesAreThoseOfEveryLine) {
  const auto scheme = ngrams::make_sparse_freq_scheme();
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += "  if (x == " + std::to_string(i % 7) + ") {\n    return;\n  }\r\n\n";
    if (i % 100 == 0)
      content += "a line of its own " + std::to_string(i) + "\n";
  }
  // The short sizes cut the text inside a line: 2 leaves only two spaces, and 40 ends within \"a
  // line of its own 0\".
  for (const size_t size : {size_t{0}, size_t{2}, size_t{40}, size_t{1000}, content.size()}) {
    const std::string_view document = std::string_view(content).substr(0, size);
    std::vector<uint32_t> expected;
    for (std::string_view line : lines_of(document)) {
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      scheme->extend_ngram_hashes(line, expected);
    }
    std::sort(expected.begin(), expected.end());
    // Only the expected hashes are made unique, so a duplicate among the collected ones fails the
    // comparison.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    std::vector<uint32_t> hashes;
    collect_document_hashes(*scheme, document, hashes);
    // The order by shard has to be checked before the sort below destroys it.
    for (size_t i = 1; i < hashes.size(); ++i)
      ASSERT_LE(postings::SpillableIndex::shard_of(hashes[i - 1]),
                postings::SpillableIndex::shard_of(hashes[i]));
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, expected) << size;
  }
}

}  // namespace
}  // namespace dovra::builder
