// Processes in tests: whether a process has ended, and waiting for a condition with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::test_support {

// True when process `pid` no longer exists, or has ended and waits as a zombie for a parent that
// does not collect it.
bool process_gone(uint32_t pid);

// Polls `condition` every 10 ms until it holds (true) or `limit` has passed (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace platform::test_support
