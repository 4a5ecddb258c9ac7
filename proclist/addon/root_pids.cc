#include "proclist/addon/root_pids.h"

#include <algorithm>

#include "platform/system.h"
#include "proclist/addon/root_pid_list.h"

namespace proclist::addon {

std::vector<uint32_t> parse_root_pids(const Napi::CallbackInfo& info) {
  RootPidList list;
  if (info.Length() > 0 && info[0].IsArray()) {
    const auto array = info[0].As<Napi::Array>();
    const uint32_t count = std::min(array.Length(), kMaxArgumentElements);
    for (uint32_t i = 0; i < count && !list.full(); ++i) {
      const Napi::Value element = array.Get(i);
      // Holes, strings, boxed numbers and big integers are no pids; a failed read gives 0,
      // which is none either.
      if (element.IsEmpty() || element.Type() != napi_number)
        continue;
      list.offer(element.As<Napi::Number>().DoubleValue());
    }
  }
  return std::move(list).take(platform::process_id());
}

}  // namespace proclist::addon
