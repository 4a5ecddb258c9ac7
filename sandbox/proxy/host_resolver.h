// Host-name lookups for the proxy's one I/O thread. The system resolver blocks, so lookups run
// on a small pool of threads of their own (a slow name then holds up only one of them, not
// every other lookup) and their results are posted back to the I/O thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sandbox/policy/ip_address.h"

namespace sandbox::proxy {

class HostResolver {
 public:
  // Threads start as lookups need them, up to `max_threads`.
  explicit HostResolver(size_t max_threads = 4);
  ~HostResolver();  // joins the threads; a lookup under way is waited for
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // The distinct addresses of `host`: an address text is its own result without a lookup; a
  // name goes to the system resolver. A failed lookup gives an empty list. The order is the
  // resolver's, without repeats.
  boost::asio::awaitable<std::vector<policy::IpAddress>> resolve_host_ips(const std::string& host,
                                                                          uint16_t port);

 private:
  using Job = std::move_only_function<void()>;
  void submit(Job job);
  void worker(std::stop_token stop);

  const size_t max_threads_;
  std::mutex mutex_;  // guards the queue, idle_ and threads_
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  size_t idle_ = 0;
  std::vector<std::jthread> threads_;  // last: stopped and joined before the queue goes
};

// Blocking lookup through the system resolver; the distinct addresses in the resolver's order.
std::vector<policy::IpAddress> lookup_host_blocking(const std::string& host, uint16_t port);

}  // namespace sandbox::proxy
