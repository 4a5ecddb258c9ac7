// Opening definitions.bin (layout in definition_index.h) for use in place: the file is mapped
// read-only and its structure checked once, so that every later read stays inside the file and
// every name is valid UTF-8; nothing is copied or decoded.
//
// Opened indexes stay in a process-wide list of the 32 most recently used, keyed by path (compared
// component by component, nothing resolved on disk). A hit does not look at the file again, so a
// file replaced on disk keeps being served until its entry is evicted; failures are not cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/file.h"
#include "platform/mmap.h"

namespace dovra::definitions {

inline constexpr size_t kDefinitionIndexCacheCapacity = 32;

struct DocumentLength {
  uint32_t document_id = 0;
  uint32_t length = 0;
};

// A stored definition as read back; kind_code is the DefinitionKind number + 1 and is not checked.
struct StoredDefinition {
  uint32_t document_id = 0;
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
  uint8_t kind_code = 0;
};

// Reads the bytes of a definitions.bin whose structure has been checked. Does not own them.
class DefinitionIndexView {
 public:
  // Checks that the parts lie in the order the writer puts them, inside the bytes and without
  // overlapping, and that every name is valid UTF-8. Record values, padding and sort orders are
  // not examined. Fails with "failed to deserialize definition index".
  static common::Result<DefinitionIndexView> check(std::span<const uint8_t> bytes);

  uint32_t version() const;
  uint32_t document_count() const { return document_count_; }
  DocumentLength document_length_at(uint32_t index) const;
  uint32_t name_count() const { return name_count_; }
  std::string_view name_at(uint32_t index) const;
  uint32_t definition_count(uint32_t name_index) const;
  StoredDefinition definition_at(uint32_t name_index, uint32_t index) const;

 private:
  DefinitionIndexView() = default;
  size_t name_position(uint32_t index) const { return names_ + 16 * size_t{index}; }
  size_t entries_position(uint32_t name_index) const;

  std::span<const uint8_t> bytes_;
  size_t root_ = 0;
  size_t document_lengths_ = 0;
  uint32_t document_count_ = 0;
  size_t names_ = 0;
  uint32_t name_count_ = 0;
};

// An opened definitions.bin; immutable and safe to read from any thread.
class LoadedDefinitionIndex {
 public:
  LoadedDefinitionIndex(platform::File file, platform::ReadOnlyMap map, DefinitionIndexView view)
      : file_(std::move(file)), map_(std::move(map)), view_(view) {}

  const DefinitionIndexView& view() const { return view_; }

 private:
  // Released in reverse order: unmapped, then closed.
  platform::File file_;
  platform::ReadOnlyMap map_;
  DefinitionIndexView view_;
};

// The index at `path`, from the cache or freshly opened and checked. Errors: "failed to open
// definition index" and "failed to mmap definition index" (with the system's error as cause),
// "failed to deserialize definition index", "unsupported definition index version".
common::Result<std::shared_ptr<const LoadedDefinitionIndex>> open_definition_index(
    const std::string& path);

}  // namespace dovra::definitions
