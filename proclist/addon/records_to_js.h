// The scan result as JavaScript sees it: an array with one element per record, each an array of
// exactly 9 entries:
//
//   0 pid (number)              3 extra_text_a (string)      6 extra_list (array of strings)
//   1 ppid (number)             4 cpu_time_ms (number)       7 extra_text_b (string)
//   2 name (string)             5 working_set_mib (number)   8 extra_text_c (string)
//
// Numbers are doubles: the pids exactly, the 64-bit counts rounded to the nearest double.
// Strings are made from the UTF-8 bytes of the field.
#pragma once

#include <vector>

#include <napi.h>

#include "proclist/scan/process_record.h"

namespace proclist::addon {

// A failing Node-API call leaves its error pending and an empty value in its place.
Napi::Array records_to_js(Napi::Env env, const std::vector<scan::ProcessRecord>& records);

}  // namespace proclist::addon
