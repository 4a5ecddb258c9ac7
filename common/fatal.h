// Internal stops. A broken invariant ends the process at once: the message goes to standard
// error, every registered cleanup runs (so that, for example, a spill directory does not outlive
// the process), and the process exits with status 101. A termination signal ends it the same way
// with its own status. Callable from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace common {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal(std::string_view message);

// Ends the process with `status` as fatal does, registered cleanups first, but without a
// message: for a request to end from outside (a termination signal).
[[noreturn]] void exit_after_cleanups(int status);

// Runs `cleanup` if the process stops through `fatal` or `exit_after_cleanups` while this
// object lives.
class FatalCleanup {
 public:
  explicit FatalCleanup(std::function<void()> cleanup);
  ~FatalCleanup();
  FatalCleanup(const FatalCleanup&) = delete;
  FatalCleanup& operator=(const FatalCleanup&) = delete;

 private:
  friend void fatal(std::string_view message);
  friend void exit_after_cleanups(int status);
  // Runs every registered cleanup, the newest first; without `wait_for_registry`, none when
  // another thread holds the registry.
  static void run_registered(bool wait_for_registry);

  std::function<void()> cleanup_;
};

// Stops the process with `message` when `condition` is false.
inline void check(bool condition, std::string_view message) {
  if (!condition) [[unlikely]] {
    fatal(message);
  }
}

}  // namespace common
