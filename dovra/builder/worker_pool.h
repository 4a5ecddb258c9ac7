// The build's own pool of worker threads. Every thread is started when the pool is made, and a
// broadcast runs its task on all of them at once: the streaming build needs every consumer
// running while one worker walks the tree, which a task library that may run consumers one after
// another cannot promise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace dovra::builder {

class WorkerPool {
 public:
  // Starts `thread_count` threads (at least 1). A thread that cannot be started ends the ones
  // already started and fails with the system's error.
  static common::Result<std::unique_ptr<WorkerPool>> create(size_t thread_count);

  // Tells the threads to end and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t thread_count() const { return threads_.size(); }

  // Runs `task(worker_index)` once on every worker, all at the same time, and returns when every
  // copy has returned. One broadcast runs at a time; a worker must not broadcast (it would wait
  // for itself).
  void broadcast(const std::function<void(size_t)>& task);

  struct PrivateTag {};
  explicit WorkerPool(PrivateTag) {}

 private:
  void worker_loop(size_t index);

  std::mutex broadcast_mutex_;  // one broadcast at a time
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  const std::function<void(size_t)>* task_ = nullptr;
  uint64_t generation_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dovra::builder
