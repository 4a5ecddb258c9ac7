// The floor for a process scan: a plain walk of /proc/*/stat, each file read once, its name,
// parent, CPU ticks and resident pages kept. The comparison script drives it over a pipe: every
// line on standard input asks for one walk, answered with one line "<nanoseconds> <processes>"
// (the walk alone, timed inside this process).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Process {
  uint32_t pid;
  uint32_t ppid;
  std::string name;
  uint64_t ticks;
  uint64_t rss_pages;
};

// Field `count` blanks after `text` (field 3, the state, is 1 blank after the name's ')').
const char* skip_fields(const char* text, int count) {
  while (count > 0 && *text) {
    if (*text++ == ' ')
      --count;
  }
  return text;
}

void walk(std::vector<Process>& processes) {
  processes.clear();
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return;
  char path[64];
  char line[4096];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    std::snprintf(path, sizeof path, "/proc/%.20s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0)
      continue;
    line[n] = '\0';
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (!open || !close || close < open)
      continue;
    Process p;
    p.pid = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
    p.name.assign(open + 1, close);
    const char* field4 = skip_fields(close + 1, 2);  // " S 1234": state, then ppid
    p.ppid = static_cast<uint32_t>(std::strtoul(field4, nullptr, 10));
    const char* field14 = skip_fields(field4, 10);
    char* end = nullptr;
    const uint64_t utime = std::strtoull(field14, &end, 10);
    const uint64_t stime = std::strtoull(end, &end, 10);
    p.ticks = utime + stime;
    p.rss_pages = std::strtoull(skip_fields(end + 1, 9), nullptr, 10);
    processes.push_back(std::move(p));
  }
  ::closedir(proc);
}

}  // namespace

int main() {
  std::vector<Process> processes;
  std::string request;
  while (std::getline(std::cin, request)) {
    const auto start = std::chrono::steady_clock::now();
    walk(processes);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("%lld %zu\n", static_cast<long long>(ns), processes.size());
    std::fflush(stdout);
  }
  return 0;
}
