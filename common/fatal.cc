#include "common/fatal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace common {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<FatalCleanup*> entries;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: fatal may run during exit
  return *instance;
}

std::atomic<bool> stopping{false};

}  // namespace

void fatal(std::string_view message) {
  if (stopping.exchange(true)) {
    // Another thread is already stopping the process; let it finish.
    for (;;) pause();
  }
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  Registry& r = registry();
  std::unique_lock lock(r.mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) (*it)->cleanup_();
  }
  _exit(kFatalExitStatus);
}

FatalCleanup::FatalCleanup(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back(this);
}

FatalCleanup::~FatalCleanup() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.entries, this);
}

}  // namespace common
