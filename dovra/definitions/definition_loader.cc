/*
 * Opens index files, validates their structure once and serves reads straight from the mapped
 * bytes. open_definition_index first searches a process-wide list of recently used indexes; on a
 * miss, load maps the file and DefinitionIndexView::check tests its ranges, alignment and name
 * encoding. The view's accessors then repeat the same offset arithmetic without testing it again,
 * so any position they follow must be covered by check. Callers share a loaded index through
 * shared_ptr, which lets it outlive its place in the cache.
 */
#include "dovra/definitions/definition_loader.h"

#include <list>
#include <mutex>
#include <utility>

#include "common/little_endian.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "dovra/archive/archive.h"
#include "dovra/definitions/definition_index.h"

namespace dovra::definitions {
namespace {

constexpr int64_t kRootSize = 20;

std::unexpected<common::Error> deserialize_failure() {
  return common::fail("failed to deserialize definition index");
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  return common::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct DefinitionIndexCache {
  std::mutex mutex;
  // Most recently used first; paths are distinct.
  std::list<std::pair<std::string, std::shared_ptr<const LoadedDefinitionIndex>>> entries;
};

DefinitionIndexCache& definition_index_cache() {
  // Created on the first call; the language guarantees that concurrent first calls initialise it
  // once.
  static DefinitionIndexCache cache;
  return cache;
}

common::Result<std::shared_ptr<const LoadedDefinitionIndex>> load(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file)
    return common::fail("failed to open definition index", std::move(file.error()));
  auto size = file->size();
  if (!size)
    return common::fail("failed to mmap definition index", std::move(size.error()));
  // An empty file cannot even be mapped; it is as malformed as any other short one.
  if (*size < static_cast<uint64_t>(kRootSize))
    return deserialize_failure();
  auto map = platform::ReadOnlyMap::map(*file, *size);
  if (!map)
    return common::fail("failed to mmap definition index", std::move(map.error()));
  // Must come before version(), which reads at the root position that check establishes. A file
  // whose layout fails here is reported as malformed, whatever version number it holds.
  auto view = DefinitionIndexView::check(map->bytes());
  if (!view)
    return common::fail(std::move(view.error()));
  if (view->version() != kDefinitionIndexVersion) {
    return common::fail("unsupported definition index version");
  }
  // The view refers to the mapped bytes, so the mapping is handed over along with it.
  return std::make_shared<const LoadedDefinitionIndex>(std::move(*file), std::move(*map), *view);
}

}  // namespace

common::Result<DefinitionIndexView> DefinitionIndexView::check(std::span<const uint8_t> bytes) {
  // Positions as signed 64-bit numbers: no sum of a position below 2^62 and a stored 32-bit
  // value can overflow, and a negative result is simply out of the file.
  using common::load_i32;
  using common::load_u32;
  const auto length = static_cast<int64_t>(bytes.size());
  if (length < kRootSize)
    return deserialize_failure();
  // The root is found from the end: a file of 148 bytes has it at 128. The writer aligns it to 4,
  // so any other position is malformed.
  const int64_t root = length - kRootSize;
  if (root % 4 != 0)
    return deserialize_failure();
  auto at = [](int64_t position) { return static_cast<size_t>(position); };

  // The offset counts from its own field: with the root at 128, a stored -132 at 132 gives 0.
  const int64_t lengths_start = root + 4 + load_i32(bytes, at(root + 4));
  // The count is widened before multiplying, so even the largest 32-bit count cannot overflow.
  const int64_t lengths_end = lengths_start + 8 * int64_t{load_u32(bytes, at(root + 8))};
  // Counts are unsigned, so the end is never below the start, and testing these two bounds covers
  // the whole range.
  if (lengths_start < 0 || lengths_start % 4 != 0 || lengths_end > root) {
    return deserialize_failure();
  }
  const int64_t names_start = root + 12 + load_i32(bytes, at(root + 12));
  const uint32_t name_count = load_u32(bytes, at(root + 16));
  const int64_t names_end = names_start + 16 * int64_t{name_count};
  // The names array has to lie between the end of the lengths and the root; a gap is allowed, an
  // overlap is not.
  if (names_start < lengths_end || names_start % 4 != 0 || names_end > root) {
    return deserialize_failure();
  }

  // Each name's bytes and entries must start at or after the end of the previous part.
  int64_t next = lengths_end;
  // Since next never moves back, two names cannot share bytes or entries. That also keeps the
  // out-of-line UTF-8 checking within the size of the file, however many names there are.
  for (uint32_t j = 0; j < name_count; ++j) {
    const int64_t field = names_start + 16 * int64_t{j};
    if (archive::is_out_of_line_string(bytes[at(field)])) {
      const int64_t name_length = archive::out_of_line_string_length(load_u32(bytes, at(field)));
      // A name that would fit inline must be stored inline, so a shorter length is rejected here.
      if (name_length <= static_cast<int64_t>(archive::kInlineStringBytes)) {
        return deserialize_failure();
      }
      // The offset is stored 4 bytes into the record but counts from its start: a record at 84
      // holding -52 puts the name at 32.
      const int64_t name_start = field + load_i32(bytes, at(field + 4));
      if (name_start < next || name_start + name_length > names_start) {
        return deserialize_failure();
      }
      if (!is_valid_utf8(bytes.subspan(at(name_start), at(name_length)))) {
        return deserialize_failure();
      }
      // Not rounded up, because the alignment test on entries_start covers the padding: a name
      // ending at 41 can have its entries at 44.
      next = name_start + name_length;
    } else {
      // An inline name lies within the names array, whose bounds are already checked. Only its
      // encoding needs testing, and next stays where it is.
      const auto inline_bytes = bytes.subspan(at(field)).first<archive::kArchivedStringSize>();
      if (!is_valid_utf8(inline_bytes.first(archive::inline_string_length(inline_bytes)))) {
        return deserialize_failure();
      }
    }
    // Here the offset counts from the array field itself, 8 bytes into the record: 104 - 80 = 24.
    const int64_t entries_start = field + 8 + load_i32(bytes, at(field + 8));
    const int64_t entries_end = entries_start + 24 * int64_t{load_u32(bytes, at(field + 12))};
    if (entries_start < next || entries_end > names_start || entries_start % 4 != 0) {
      return deserialize_failure();
    }
    next = entries_end;
  }

  // Filled in only after every test has passed. The view keeps positions into bytes rather than a
  // copy, so the bytes must outlive it.
  DefinitionIndexView view;
  view.bytes_ = bytes;
  view.root_ = at(root);
  view.document_lengths_ = at(lengths_start);
  view.document_count_ = load_u32(bytes, at(root + 8));
  view.names_ = at(names_start);
  view.name_count_ = name_count;
  return view;
}

uint32_t DefinitionIndexView::version() const {
  return common::load_u32(bytes_, root_);
}

// The caller keeps index below the document count.
DocumentLength DefinitionIndexView::document_length_at(uint32_t index) const {
  const size_t position = document_lengths_ + 8 * size_t{index};
  return {common::load_u32(bytes_, position), common::load_u32(bytes_, position + 4)};
}

// Both forms return a view into the index bytes, usable only while those stay mapped.
std::string_view DefinitionIndexView::name_at(uint32_t index) const {
  const size_t field = name_position(index);
  const auto* data = reinterpret_cast<const char*>(bytes_.data());
  if (archive::is_out_of_line_string(bytes_[field])) {
    // check requires name bytes to end before the names array, so the offset is negative and the
    // sum is made in signed 64 bits.
    const size_t start =
        static_cast<size_t>(static_cast<int64_t>(field) + common::load_i32(bytes_, field + 4));
    return {data + start, archive::out_of_line_string_length(common::load_u32(bytes_, field))};
  }
  const auto inline_bytes = bytes_.subspan(field).first<archive::kArchivedStringSize>();
  return {data + field, archive::inline_string_length(inline_bytes)};
}

size_t DefinitionIndexView::entries_position(uint32_t name_index) const {
  const size_t field = name_position(name_index) + 8;
  return static_cast<size_t>(static_cast<int64_t>(field) + common::load_i32(bytes_, field));
}

uint32_t DefinitionIndexView::definition_count(uint32_t name_index) const {
  return common::load_u32(bytes_, name_position(name_index) + 12);
}

// Both indexes must be below their counts. The kind code is returned as stored, and the 3 padding
// bytes after it are not read.
StoredDefinition DefinitionIndexView::definition_at(uint32_t name_index, uint32_t index) const {
  const size_t position = entries_position(name_index) + 24 * size_t{index};
  return {common::load_u32(bytes_, position),      common::load_u32(bytes_, position + 4),
          common::load_u32(bytes_, position + 8),  common::load_u32(bytes_, position + 12),
          common::load_u32(bytes_, position + 16), bytes_[position + 20]};
}

common::Result<std::shared_ptr<const LoadedDefinitionIndex>> open_definition_index(
    const std::string& path) {
  DefinitionIndexCache& cache = definition_index_cache();
  // Held during load as well, so two threads that miss on the same path cannot both load it. In
  // return, other opens wait until the load is done.
  std::lock_guard lock(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (common::paths_equal(it->first, path)) {
      // splice relinks the node without copying it, so the iterator is still valid for the return.
      cache.entries.splice(cache.entries.begin(), cache.entries, it);
      return it->second;
    }
  }
  auto loaded = load(path);
  // A failure is not cached, so the next call tries the file again.
  if (!loaded)
    return loaded;
  cache.entries.emplace_front(path, *loaded);
  // Drops the least recently used entries. Only the cache's reference goes away: callers keep
  // theirs, and a later open of that path loads a new object.
  while (cache.entries.size() > kDefinitionIndexCacheCapacity)
    cache.entries.pop_back();
  return loaded;
}

}  // namespace dovra::definitions
