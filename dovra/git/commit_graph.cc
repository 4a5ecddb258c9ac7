/*
 * Counts a first-parent chain straight from the bytes of a commit-graph file. The entry point that
 * takes a directory turns away repositories with shallow or graft markers, maps the file and
 * passes its bytes on. From there the chunks are located, the starting commit is found by binary
 * search, and parent positions are followed until a commit has none. The chunk sizes are checked
 * against each other once, up front, and the later reads rely on that.
 */
#include "dovra/git/commit_graph.h"

#include <cstring>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/mmap.h"

namespace dovra::git {
namespace {

constexpr size_t kHeaderBytes = 8;
constexpr size_t kChunkEntryBytes = 12;
constexpr size_t kIdBytes = 20;
constexpr size_t kFanoutBytes = 256 * 4;
constexpr size_t kCommitDataBytes = kIdBytes + 16;
constexpr uint32_t kNoParent = 0x70000000;

// Each byte is widened before the shift, since a high byte shifted by 24 as an int would reach the
// sign bit. Reading bytewise also needs no alignment, which the 12-byte entries would not give.
uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) {
  return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

uint32_t chunk_id(const char (&name)[5]) {
  return load_be32(reinterpret_cast<const uint8_t*>(name));
}

// Views into the caller's bytes, valid only as long as those are. A chunk that the table does not
// list stays empty.
struct Chunks {
  std::span<const uint8_t> fanout;
  std::span<const uint8_t> ids;
  std::span<const uint8_t> data;
};

// The three chunks, each checked to lie within the file and to have its expected size.
std::optional<Chunks> find_chunks(std::span<const uint8_t> graph) {
  // The size test comes first so that the reads of the header bytes stay in range.
  if (graph.size() < kHeaderBytes || std::memcmp(graph.data(), "CGPH", 4) != 0 || graph[4] != 1 ||
      graph[5] != 1 || graph[7] != 0) {
    return std::nullopt;
  }
  const size_t chunk_count = graph[6];
  // One entry more than the count is needed, as each chunk ends where the next entry says: 3
  // chunks take 8 + 4 * 12 = 56 bytes.
  if (graph.size() < kHeaderBytes + (chunk_count + 1) * kChunkEntryBytes)
    return std::nullopt;
  Chunks found;
  for (size_t i = 0; i < chunk_count; ++i) {
    const uint8_t* entry = graph.data() + kHeaderBytes + i * kChunkEntryBytes;
    const uint64_t begin = load_be64(entry + 4);
    const uint64_t end = load_be64(entry + kChunkEntryBytes + 4);  // where the next one starts
    if (begin > end || end > graph.size())
      return std::nullopt;
    const auto bytes = graph.subspan(begin, end - begin);
    const uint32_t id = load_be32(entry);
    if (id == chunk_id("OIDF"))
      found.fanout = bytes;
    else if (id == chunk_id("OIDL"))
      found.ids = bytes;
    else if (id == chunk_id("CDAT"))
      found.data = bytes;
  }
  // This also catches a missing fanout, whose size is 0, before its last count is read.
  if (found.fanout.size() != kFanoutBytes)
    return std::nullopt;
  // The last cumulative count is the total. Held in 64 bits, it cannot wrap in the products below.
  const uint64_t commits = load_be32(found.fanout.data() + kFanoutBytes - 4);
  if (found.ids.size() != commits * kIdBytes || found.data.size() != commits * kCommitDataBytes)
    return std::nullopt;
  return found;
}

// The position of `id` among the sorted ids, by its first byte's range in the fanout.
std::optional<uint32_t> find_commit(const Chunks& chunks, const ObjectId& id) {
  // For a first byte of 5 the range runs from count 4 to count 5; byte 0 has no count before it
  // and starts at 0.
  const uint32_t begin = id[0] == 0 ? 0 : load_be32(chunks.fanout.data() + 4 * (id[0] - 1));
  const uint32_t end = load_be32(chunks.fanout.data() + 4 * id[0]);
  uint32_t low = begin;
  uint32_t high = end;
  // Only the last fanout count has been checked so far, so a damaged one in between could still
  // point backwards or past the ids.
  if (low > high || uint64_t{high} * kIdBytes > chunks.ids.size())
    return std::nullopt;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const int order =
        std::memcmp(chunks.ids.data() + uint64_t{middle} * kIdBytes, id.data(), kIdBytes);
    if (order == 0)
      return middle;
    if (order < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> first_parent_count_in_graph(std::span<const uint8_t> graph,
                                                    const ObjectId& commit) {
  const auto chunks = find_chunks(graph);
  if (!chunks)
    return std::nullopt;
  const auto start = find_commit(*chunks, commit);
  if (!start)
    return std::nullopt;
  const uint64_t commits = chunks->ids.size() / kIdBytes;
  uint64_t count = 0;
  for (uint32_t position = *start;;) {
    // A chain longer than the file's commits has gone round in a loop: the file is damaged.
    if (++count > commits)
      return std::nullopt;
    // The first parent follows the 20-byte tree id. The second parent after it is not read, which
    // keeps merged branches out of the count.
    const uint32_t parent =
        load_be32(chunks->data.data() + uint64_t{position} * kCommitDataBytes + kIdBytes);
    // Has to come before the range check, which would otherwise take the marker of a root commit
    // for a bad position.
    if (parent == kNoParent)
      return count;
    if (parent >= commits)
      return std::nullopt;
    position = parent;
  }
}

std::optional<uint64_t> first_parent_count_from_commit_graph(const std::string& common_git_dir,
                                                             const ObjectId& commit) {
  // Grafts and shallow history change parents in ways the file does not show.
  if (platform::exists(platform::join_path(common_git_dir, "shallow")) ||
      platform::exists(platform::join_path(common_git_dir, "info/grafts"))) {
    return std::nullopt;
  }
  auto file =
      platform::File::open_read(platform::join_path(common_git_dir, "objects/info/commit-graph"));
  if (!file)
    return std::nullopt;
  auto size = file->size();
  if (!size || *size < kHeaderBytes)
    return std::nullopt;
  auto map = platform::ReadOnlyMap::map(*file, *size);
  if (!map)
    return std::nullopt;
  return first_parent_count_in_graph(map->bytes(), commit);
}

}  // namespace dovra::git
