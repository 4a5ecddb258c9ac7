// One scanned process, as the add-on hands it to JavaScript.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace proclist::scan {

struct ProcessRecord {
  uint32_t pid = 0;
  uint32_t ppid = 0;                    // 0 when the process is not in the table
  std::string name;                     // UTF-8; "<unknown>" when the table has none
  std::vector<std::string> extra_list;  // never filled
  uint64_t cpu_time_ms = 0;             // user plus system time; 0 when not readable
  uint64_t working_set_mib = 0;         // whole MiB; 0 when not readable
  std::string extra_text_a;             // never filled
  std::string extra_text_b;             // never filled
  std::string extra_text_c;             // never filled
};

}  // namespace proclist::scan
