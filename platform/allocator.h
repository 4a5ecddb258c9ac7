// Tuning of the process's general allocator. dovractl runs on mimalloc, which its executable
// links in (this library does not); in a process without it (tests, sanitizer builds) the calls
// here do nothing.
#pragma once

#include <chrono>

namespace platform {

// Memory freed to the general allocator goes back to the system only once it has stayed unused
// for `delay`. The allocator's default, a few tens of milliseconds, gives back the buffers of
// one file (a blob is a fresh buffer every time) before the next file needs them again: every
// page then faults in afresh, and every give-back makes the system flush the other threads'
// address translations. A longer delay keeps about one such round of buffers per thread.
void delay_returning_freed_memory(std::chrono::milliseconds delay);

}  // namespace platform
