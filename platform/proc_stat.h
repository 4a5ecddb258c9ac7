// The line of Linux's /proc/<pid>/stat, as far as a process snapshot reads it, and the path of
// that file.
//
// Format (written by the kernel, one line): "pid (comm) state ppid pgrp session tty_nr tpgid
// flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice num_threads
// itrealvalue starttime vsize rss ...", fields separated by one blank. Example (fields 1 to 24):
//
//   "4242 (my (odd) name) S 1 4242 4242 0 -1 4194304 90 0 0 0 7 3 0 0 20 0 1 0 512 2629632 178"
//
// gives the name "my (odd) name", ppid 1, 7 + 3 clock ticks of user and system time and 178
// resident pages. comm may hold any byte but NUL (blanks, parentheses, newlines, bytes that are
// not UTF-8), so the name runs from the first '(' to the last ')'; every field after it is a
// number except the state letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct ProcStat {
  std::string_view name;      // comm as the kernel wrote it: raw bytes, not necessarily UTF-8
  uint32_t ppid = 0;          // field 4
  uint64_t user_ticks = 0;    // field 14, clock ticks
  uint64_t system_ticks = 0;  // field 15, clock ticks
  uint64_t rss_pages = 0;     // field 24, pages
};

// The fields of one stat line (views into `line`); nullopt when the line is not of this form.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// "/proc/<pid>/stat", written from the unsigned pid: 4294967295 stays itself and never turns
// into -1, the id that means every process to the calls that take a signed pid.
class ProcStatPath {
 public:
  explicit ProcStatPath(uint32_t pid);

  // "/proc/<pid>/stat".
  const char* absolute() const { return text_; }
  // "<pid>/stat", relative to the /proc directory.
  const char* relative() const { return text_ + kProcPrefix.size(); }

 private:
  static constexpr std::string_view kProcPrefix = "/proc/";
  char text_[32];  // "/proc/" + at most 10 digits + "/stat" + NUL
};

}  // namespace platform
