// Reading the root pids from the arguments of "zember_proclist_scan_async".
#pragma once

#include <cstdint>
#include <vector>

#include <napi.h>

namespace proclist::addon {

// The root pids of argument 0 (an array; anything else gives the host process alone), by the
// rules of root_pid_list.h. A Node-API call that fails leaves its error pending as a JavaScript
// exception and the reading goes on: a failed array test or length read ends it, a failed
// element read skips the element.
std::vector<uint32_t> parse_root_pids(const Napi::CallbackInfo& info);

}  // namespace proclist::addon
