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

// Only the first thread that stops the process goes on; any other waits for the end.
void claim_the_stop() {
  if (stopping.exchange(true)) {
    for (;;)
      pause();
  }
}

}  // namespace

void FatalCleanup::run_registered(bool wait_for_registry) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex, std::defer_lock);
  // An internal stop may come from a thread that holds the registry; a signal's thread never does.
  if (wait_for_registry) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it)
    (*it)->cleanup_();
}

void fatal(std::string_view message) {
  claim_the_stop();
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  FatalCleanup::run_registered(/*wait_for_registry=*/false);
  _exit(kFatalExitStatus);
}

void exit_after_cleanups(int status) {
  claim_the_stop();
  FatalCleanup::run_registered(/*wait_for_registry=*/true);
  _exit(status);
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
