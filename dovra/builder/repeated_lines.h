// Recognises the lines of one document that repeat an earlier line of it byte for byte. Such a
// line has no n-gram that the document has not had already, so the per-file step skips hashing
// it and filtering its hashes: in source code about one byte in eight sits in repeated lines
// (closing braces, separators, the same statement again).
//
// An open-addressing set of the document's distinct lines, each kept as its hash, its length and
// where it starts in the document (the bytes themselves stay in the document), with linear
// probing. It is sized from the document's length, cleared for the next one, and doubled when
// half full; a set that a rare large document made grow is not kept for the next ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dovra::builder {

class RepeatedLines {
 public:
  // Forgets the previous document; the lines passed from now on are views into `content`.
  void start(std::string_view content);
  // True when `line` (not empty) equals a line passed before since start; otherwise remembers it.
  bool seen_before(std::string_view line);
  // Gives back the memory of a set that a large document made grow.
  void trim();

 private:
  struct Entry {
    uint32_t hash;
    uint32_t length;
    uint32_t end;  // where the line ends in the document; 0: free (a line is never empty)
  };

  void grow();

  std::string_view content_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace dovra::builder
