/*
 * Turns extracted definitions into the bytes of an index and writes them to disk. Everything
 * enters the builder through add_extracted and collects in two hash maps, one by name and one by
 * document id. Serialising drains both into vectors, sorts them so that hash order cannot show,
 * plans the exact size, then emits the parts. The root comes last and the names array just before
 * it, because their relative offsets need the positions of what they point to.
 */
#include "dovra/definitions/definition_index.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "common/fatal.h"
#include "dovra/archive/archive.h"
#include "platform/file.h"

namespace dovra::definitions {
namespace {

constexpr size_t kDocumentLengthSize = 8;
constexpr size_t kStoredDefinitionSize = 24;
constexpr size_t kStoredNameSize = 16;
constexpr size_t kRootSize = 20;

// Rounds up to a multiple of 4: 41 becomes 44, and 44 stays 44. The size plan uses it to mirror
// the padding that out.align() writes.
constexpr uint64_t align4(uint64_t n) {
  return (n + 3) & ~uint64_t{3};
}

using NameEntries = std::pair<std::string, std::vector<DefinitionEntry>>;

std::unexpected<common::Error> serialize_failure() {
  return common::fail("failed to serialize definition index");
}

}  // namespace

FileDefinitions extract_file_definitions(std::string_view path, std::string_view content,
                                         LanguageQueryCache& cache) {
  // Lengths are stored as u32. The empty result carries no content_length, which makes
  // add_extracted skip the file.
  if (content.size() > std::numeric_limits<uint32_t>::max())
    return {};
  return FileDefinitions{static_cast<uint32_t>(content.size()),
                         extract_definitions(content, path, cache)};
}

void DefinitionIndexBuilder::add_file(uint32_t document_id, std::string_view path,
                                      std::string_view content, LanguageQueryCache& cache) {
  add_extracted(document_id, extract_file_definitions(path, content, cache));
}

void DefinitionIndexBuilder::add_extracted(uint32_t document_id, FileDefinitions file) {
  // Tests whether a length is present, not whether it is nonzero: an empty file has length 0 and
  // is still recorded as a document.
  if (!file.content_length)
    return;
  document_lengths_[document_id] = *file.content_length;
  for (Definition& definition : file.definitions) {
    // try_emplace leaves the name alone when the map already holds it.
    auto& entries = names_.try_emplace(std::move(definition.name)).first->second;
    entries.push_back(DefinitionEntry{document_id, definition.start_line, definition.start_column,
                                      definition.end_line, definition.end_column, definition.kind});
  }
}

common::Result<std::vector<uint8_t>> serialize_definition_index(DefinitionIndexBuilder&& builder) {
  std::vector<NameEntries> names;
  names.reserve(builder.names_.size());
  // Extracting the node allows the name to be moved out, since keys inside the map are const. Each
  // emptied node is freed at the end of its turn.
  while (!builder.names_.empty()) {
    auto node = builder.names_.extract(builder.names_.begin());
    names.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  std::vector<std::pair<uint32_t, uint32_t>> lengths(builder.document_lengths_.begin(),
                                                     builder.document_lengths_.end());
  builder.document_lengths_ = {};

  for (auto& [name, entries] : names) {
    // Entries that differ only in end position or kind count as ties.
    std::ranges::stable_sort(entries, [](const DefinitionEntry& a, const DefinitionEntry& b) {
      return std::tie(a.document_id, a.start_line, a.start_column) <
             std::tie(b.document_id, b.start_line, b.start_column);
    });
  }
  // Names are unique, so no tie can make the order depend on the map's.
  std::ranges::sort(names, {}, &NameEntries::first);
  // Ids are unique map keys, so the id alone decides every comparison of these pairs.
  std::ranges::sort(lengths);

  // Sizes first: a too-long name or a too-large file fails before anything is built, and the
  // buffer is allocated once.
  uint64_t size = kDocumentLengthSize * lengths.size();
  // Must visit names in the same order as the writing loop, because padding depends on the running
  // size. One document and a 9-byte name with one entry: 8 + 9 = 17, padded to 20, plus 24 is 44,
  // then 16 + 20 gives 80.
  for (const auto& [name, entries] : names) {
    if (name.size() > archive::kMaxStringBytes)
      return serialize_failure();
    if (name.size() > archive::kInlineStringBytes)
      size += name.size();
    size = align4(size) + kStoredDefinitionSize * entries.size();
  }
  size = align4(size) + kStoredNameSize * names.size() + kRootSize;
  if (size > kMaxDefinitionIndexBytes) {
    return common::fail("definition index exceeds " + std::to_string(kMaxDefinitionIndexBytes) +
                        " byte limit");
  }

  archive::AlignedBuffer out;
  // The cast loses nothing, since size has passed the limit check.
  out.reserve(static_cast<size_t>(size));
  for (const auto& [document_id, length] : lengths) {
    out.put_u32(document_id);
    out.put_u32(length);
  }
  // Where the parts of names[i] went, kept in placed[i] until the names array is written.
  struct Placed {
    size_t bytes_position;
    size_t entries_position;
  };
  std::vector<Placed> placed;
  placed.reserve(names.size());
  for (const auto& [name, entries] : names) {
    auto bytes_position = archive::append_string_bytes(out, name);
    if (!bytes_position)
      return serialize_failure();
    // Name bytes can end anywhere, but the loader rejects entries that do not start on a multiple
    // of 4. The position is read after the padding for that reason.
    out.align();
    placed.push_back({*bytes_position, out.position()});
    for (const DefinitionEntry& entry : entries) {
      out.put_u32(entry.document_id);
      out.put_u32(entry.start_line);
      out.put_u32(entry.start_column);
      out.put_u32(entry.end_line);
      out.put_u32(entry.end_column);
      // Adding 1 promotes to int, hence the outer cast. The entry comes to 5 * 4 + 1 + 3 = 24
      // bytes.
      out.put_u8(static_cast<uint8_t>(static_cast<uint8_t>(entry.kind) + 1));
      out.put_zeros(3);
    }
  }
  out.align();
  const size_t names_position = out.position();
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [name, entries] = names[i];
    if (!archive::put_archived_string(out, name, placed[i].bytes_position) ||
        !archive::put_relative_array(out, placed[i].entries_position,
                                     static_cast<uint32_t>(entries.size()))) {
      return serialize_failure();
    }
  }
  out.align();
  // The reader finds the root by counting back from the end of the file, so nothing may be written
  // after it.
  out.put_u32(kDefinitionIndexVersion);
  if (!archive::put_relative_array(out, 0, static_cast<uint32_t>(lengths.size())) ||
      !archive::put_relative_array(out, names_position, static_cast<uint32_t>(names.size()))) {
    return serialize_failure();
  }
  // A layout change made only in the size plan or only in the writing code breaks this equality.
  common::check(out.position() == size, "definition index size should match its plan");
  return std::move(out).take();
}

common::Status write_definition_index(DefinitionIndexBuilder&& builder, const std::string& path) {
  auto bytes = serialize_definition_index(std::move(builder));
  // The file has not been created yet, so an existing one at path stays as it was.
  if (!bytes)
    return common::fail(std::move(bytes.error()));
  // Gathers create, write and close failures under one outer message. The result of close() counts
  // too, because a delayed write error may surface only there.
  auto written = [&]() -> common::Status {
    auto file = platform::File::create(path);
    if (!file)
      return common::fail(std::move(file.error()));
    if (auto status = file->write_all(std::as_bytes(std::span(*bytes))); !status)
      return status;
    return file->close();
  }();
  if (!written)
    return common::fail("failed to write definition index", std::move(written.error()));
  return {};
}

}  // namespace dovra::definitions
