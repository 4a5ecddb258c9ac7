/*
 * Lets tests watch a process end by reading its state from /proc and polling a condition against a
 * steady clock.
 */
#include "platform/testing/processes.h"

#include <fstream>
#include <string>
#include <thread>

namespace platform::test_support {

bool process_gone(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return true;
  // The state follows the name in parentheses, which may itself hold ')'.
  const size_t paren = text.rfind(')');
  // In "42 (a) b) Z" the last ')' is at index 8 and the state at index 10.
  return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tested before the deadline, so even a zero limit checks it once.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace platform::test_support
