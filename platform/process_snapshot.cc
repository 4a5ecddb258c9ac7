#include "platform/process_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "common/utf8.h"
#include "platform/file.h"
#include "platform/proc_stat.h"

namespace platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads the whole stat file of `fd` into `buffer` (which keeps its capacity between calls).
// False when the read fails, as it does for a process that has ended since the open.
bool read_stat_file(int fd, std::string& buffer) {
  buffer.resize(std::max<size_t>(buffer.capacity(), 1024));
  size_t length = 0;
  for (;;) {
    const size_t room = buffer.size() - length;
    const ssize_t n = ::read(fd, buffer.data() + length, room);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    length += static_cast<size_t>(n);
    // The kernel makes the line at once and hands out as much of it as asked for, so a read
    // that returns less than there was room for has given the whole file.
    if (static_cast<size_t>(n) < room)
      break;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(length);
  return true;
}

uint64_t ticks_to_ms(uint64_t ticks) {
  static const uint64_t ticks_per_second = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? static_cast<uint64_t>(hz) : 100;
  }();
  // floor(ticks * 1000 / hz) without the product overflowing.
  return ticks / ticks_per_second * 1000 + ticks % ticks_per_second * 1000 / ticks_per_second;
}

uint64_t pages_to_mib(uint64_t pages) {
  static const uint64_t page_size = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
  }();
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(pages, page_size, &bytes))
    return UINT64_MAX >> 20;
  return bytes >> 20;
}

ProcessUsage usage_of(const ProcStat& stat) {
  return {.cpu_time_ms = ticks_to_ms(stat.user_ticks + stat.system_ticks),
          .memory_mib = pages_to_mib(stat.rss_pages)};
}

// The pid that a /proc entry's name spells, 0 for every other entry ("self", "sys", ...).
uint32_t pid_of_entry(std::string_view name) {
  uint32_t pid = 0;
  const char* end = name.data() + name.size();
  const auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc() || ptr != end)
    return 0;
  return pid;
}

}  // namespace

bool visit_process_snapshot(const ProcessVisitor& visit) {
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc)
    return false;
  const int proc_fd = ::dirfd(proc.get());

  std::string buffer;
  std::string repaired_name;
  bool listed_any = false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    const uint32_t pid = pid_of_entry(entry->d_name);
    if (pid == 0)
      continue;

    const ProcStatPath path(pid);
    const File file =
        File::from_native_handle(::openat(proc_fd, path.relative(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open() || !read_stat_file(file.native_handle(), buffer))
      continue;  // ended since the directory was listed
    const std::optional<ProcStat> stat = parse_proc_stat(buffer);
    if (!stat)
      continue;

    SnapshotProcess process{
        .pid = pid, .ppid = stat->ppid, .name = stat->name, .usage = usage_of(*stat)};
    if (!common::is_valid_utf8(process.name)) {
      repaired_name = common::to_utf8_lossy(process.name);
      process.name = repaired_name;
    }
    visit(process);
    listed_any = true;
  }
  return listed_any;
}

std::optional<ProcessUsage> read_process_usage(uint32_t pid) {
  const ProcStatPath path(pid);
  const File file = File::from_native_handle(::open(path.absolute(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open())
    return std::nullopt;
  std::string buffer;
  if (!read_stat_file(file.native_handle(), buffer))
    return std::nullopt;
  const std::optional<ProcStat> stat = parse_proc_stat(buffer);
  // The file was opened and read: the process exists, even if its line were to surprise us.
  return stat ? usage_of(*stat) : ProcessUsage{};
}

}  // namespace platform
