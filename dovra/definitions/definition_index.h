// The definitions index of one build: the builder collects, per definition name, every place the
// name is defined, plus the length of every document it was given; write_definition_index turns
// that into definitions.bin, a zero-copy archive (dovra/archive/archive.h) that readers map and
// use in place.
//
// Concurrency. Build workers extract a file's definitions outside the builder's lock
// (extract_file_definitions) and only insert them under it (add_extracted), so parsing is not
// serialised. Arrival order does not show in the file: names and entries are sorted when
// written, entries with a stable sort, so even ties keep the order extraction reported them in.
//
// Layout of definitions.bin, version 1. Little-endian; no header; the root record is the last 20
// bytes. The parts follow each other in this order, with only the zero padding named between them:
//   1. At offset 0: the document lengths, one DocumentLength (u32 document_id, u32 length) per
//      document, ascending by document_id.
//   2. Per name, in names-array order: the name's bytes when it is longer than 8 (unaligned,
//      unterminated); zero padding to 4; the name's StoredDefinition array, ascending by
//      (document_id, start_line, start_column). A StoredDefinition is 24 bytes: u32 document_id,
//      u32 start_line, u32 start_column, u32 end_line, u32 end_column (columns in UTF-16 code
//      units, end exclusive), u8 kind_code (DefinitionKind number + 1), 3 zero bytes.
//   3. The names array: one 16-byte StoredName per distinct name, ascending by the name's bytes
//      (unsigned; a prefix first): an archived string (8 bytes) and a relative array of its
//      StoredDefinitions (i32 offset from the field, u32 count).
//   4. The root, 20 bytes: u32 version = 1; relative array of the document lengths (i32 offset
//      counted from root + 4, u32 count); relative array of the names (i32 offset counted from
//      root + 12, u32 count).
// An empty builder therefore writes 20 bytes: 1, -4, 0, -12, 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "dovra/definitions/definition_extraction.h"

namespace dovra::definitions {

inline constexpr uint32_t kDefinitionIndexVersion = 1;
// The largest definitions.bin that is written.
inline constexpr size_t kMaxDefinitionIndexBytes = 268435456;

// One place where a name is defined.
struct DefinitionEntry {
  uint32_t document_id = 0;
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
  DefinitionKind kind = DefinitionKind::kAnnotation;

  bool operator==(const DefinitionEntry&) const = default;
};

// What one file contributes to a builder, extracted without holding the builder's lock.
struct FileDefinitions {
  // The content length; none when it does not fit in 32 bits, and the file is left out whole.
  std::optional<uint32_t> content_length;
  std::vector<Definition> definitions;
};

FileDefinitions extract_file_definitions(std::string_view path, std::string_view content,
                                         LanguageQueryCache& cache);

// Not thread-safe: a build keeps it behind one mutex.
class DefinitionIndexBuilder {
 public:
  // Records the document's length (replacing an earlier one for the same id) and appends its
  // definitions. Same result as add_extracted(id, extract_file_definitions(path, content, cache)).
  void add_file(uint32_t document_id, std::string_view path, std::string_view content,
                LanguageQueryCache& cache);
  void add_extracted(uint32_t document_id, FileDefinitions file);

  size_t document_count() const { return document_lengths_.size(); }
  size_t name_count() const { return names_.size(); }

 private:
  friend common::Result<std::vector<uint8_t>> serialize_definition_index(
      DefinitionIndexBuilder&& builder);

  std::unordered_map<std::string, std::vector<DefinitionEntry>> names_;
  std::unordered_map<uint32_t, uint32_t> document_lengths_;
};

// The bytes of definitions.bin. Fails with "failed to serialize definition index" for a name of
// 2^30 bytes or more, and with "definition index exceeds 268435456 byte limit" when the file
// would be larger than kMaxDefinitionIndexBytes (found before anything is built).
common::Result<std::vector<uint8_t>> serialize_definition_index(DefinitionIndexBuilder&& builder);

// Serialises the builder and writes it to `path` in one write, creating or truncating the file;
// a failed serialisation writes nothing. A write failure gives "failed to write definition
// index" with the system's error as cause, and may leave a partial file for the caller to remove.
common::Status write_definition_index(DefinitionIndexBuilder&& builder, const std::string& path);

}  // namespace dovra::definitions
