#include "platform/allocator.h"

#include <mimalloc.h>

// A weak reference: resolved where the executable links mimalloc, null elsewhere.
#pragma weak mi_option_set

namespace platform {

void delay_returning_freed_memory(std::chrono::milliseconds delay) {
  if (&mi_option_set != nullptr)
    mi_option_set(mi_option_decommit_delay, static_cast<long>(delay.count()));
}

}  // namespace platform
