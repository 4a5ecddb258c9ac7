/*
 * Runs one task at a time on all threads of a pool. A broadcast publishes the task and a new
 * generation under the mutex, wakes the workers and sleeps until the last of them has counted
 * itself out.
 */
#include "dovra/builder/worker_pool.h"

#include <system_error>

#include "common/fatal.h"

namespace dovra::builder {
namespace {

thread_local const WorkerPool* current_pool = nullptr;

}  // namespace

common::Result<std::unique_ptr<WorkerPool>> WorkerPool::create(size_t thread_count) {
  auto pool = std::make_unique<WorkerPool>(PrivateTag{});
  if (thread_count == 0)
    thread_count = 1;
  pool->threads_.reserve(thread_count);
  for (size_t i = 0; i < thread_count; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get(), i] { p->worker_loop(i); });
    } catch (const std::system_error& e) {
      return common::fail_errno(e.code().value());  // the destructor ends the started threads
    }
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a worker about to sleep cannot miss the wake-up.
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_)
    thread.join();
}

void WorkerPool::broadcast(const std::function<void(size_t)>& task) {
  common::check(current_pool != this, "a worker cannot broadcast to its own pool");
  std::lock_guard serial(broadcast_mutex_);
  std::unique_lock lock(mutex_);
  task_ = &task;
  running_ = threads_.size();
  ++generation_;
  work_ready_.notify_all();
  work_done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
}

void WorkerPool::worker_loop(size_t index) {
  current_pool = this;
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing generations keeps a worker that finished early, or woke without cause, from
    // running the same task twice. None can be skipped, as the next broadcast waits for every
    // worker.
    work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_)
      return;
    seen = generation_;
    const auto* task = task_;
    lock.unlock();
    (*task)(index);
    lock.lock();
    if (--running_ == 0)
      work_done_.notify_one();
  }
}

}  // namespace dovra::builder
