/*
 * Holds takers on one condition variable; each give-back wakes all, as a small request may fit
 * where a large one cannot.
 */
#include "dovra/builder/document_budget.h"

namespace dovra::builder {

void DocumentBudget::take(uint64_t bytes) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return taken_ == 0 || taken_ + bytes <= bytes_; });
  taken_ += bytes;
}

void DocumentBudget::give_back(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    taken_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace dovra::builder
