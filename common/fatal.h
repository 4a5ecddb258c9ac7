// Internal stops. A broken invariant ends the process at once: the message goes to standard
// error, every registered cleanup runs (so that, for example, a spill directory does not outlive
// the process), and the process exits with status 101. Callable from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace common {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal(std::string_view message);

// Runs `cleanup` if the process stops through `fatal` while this object lives.
class FatalCleanup {
 public:
  explicit FatalCleanup(std::function<void()> cleanup);
  ~FatalCleanup();
  FatalCleanup(const FatalCleanup&) = delete;
  FatalCleanup& operator=(const FatalCleanup&) = delete;

 private:
  friend void fatal(std::string_view message);
  std::function<void()> cleanup_;
};

// Stops the process with `message` when `condition` is false.
inline void check(bool condition, std::string_view message) {
  if (!condition) [[unlikely]] {
    fatal(message);
  }
}

}  // namespace common
