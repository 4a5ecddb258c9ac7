/*
 * Runs blocking name lookups on threads started on demand and hands each result back to the
 * coroutine that waits for it. resolve_host_ips answers an address text at once; for a name it
 * wraps the coroutine's handler in a job, which submit queues and a worker runs. The job then
 * posts the handler to the coroutine's own executor. One mutex guards the shared queue, idle count
 * and thread list, and it is released while a job runs.
 */
#include "sandbox/proxy/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::proxy {

namespace asio = boost::asio;
using policy::IpAddress;

// With a limit of 0, submit would start no thread and a queued job would wait for ever.
HostResolver::HostResolver(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

HostResolver::~HostResolver() {
  {
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_)
      thread.request_stop();
  }
  wake_.notify_all();
  // Destroying the jthreads joins them. The mutex must be free by now, since a worker needs it to
  // wake up and leave.
  threads_.clear();
}

void HostResolver::submit(Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // A new thread finds the job by itself, as its wait checks the queue before sleeping. When all
  // threads are busy and the limit is reached, the notification wakes nobody and the job stays
  // queued until a worker comes back for it.
  if (idle_ == 0 && threads_.size() < max_threads_)
    threads_.emplace_back([this](std::stop_token stop) { worker(stop); });
  else
    wake_.notify_one();
}

void HostResolver::worker(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // After a stop request the wait still returns true while jobs are queued, so the workers empty
    // the queue before they end; false means stopped with nothing left.
    const bool have_job = wake_.wait(lock, stop, [this] { return !queue_.empty(); });
    --idle_;
    if (!have_job)
      return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::vector<IpAddress> lookup_host_blocking(const std::string& host, uint16_t port) {
  std::vector<IpAddress> result;
  // The resolver would stop reading at a NUL and look up another name.
  if (host.find('\0') != std::string::npos)
    return result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0)
    return result;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::optional<IpAddress> address;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> bytes;
      // sin_addr is in network byte order, so its bytes are already in the order of the written
      // address.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      address = IpAddress::v4(bytes);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      address = IpAddress::v6(bytes);
    }
    if (address && std::find(result.begin(), result.end(), *address) == result.end())
      result.push_back(*address);
  }
  return result;
}

asio::awaitable<std::vector<IpAddress>> HostResolver::resolve_host_ips(const std::string& host,
                                                                       uint16_t port) {
  if (auto address = IpAddress::parse(host))
    co_return std::vector<IpAddress>{*address};

  // The initiation captures nothing that needs destroying: g++ 12 may destroy temporaries of a
  // co_await expression twice.
  const std::string* name = &host;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::vector<IpAddress>)>(
      [this, name, port](auto handler) {
        // The guard keeps the executor's context from running out of work while the only thing
        // pending is a lookup on another thread. It travels with the handler until that has run.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The lookup runs on a pool thread; the result goes back to the I/O thread, where the
        // waiting task resumes.
        submit(
            [host = *name, port, work = std::move(work), handler = std::move(handler)]() mutable {
              std::vector<IpAddress> addresses = lookup_host_blocking(host, port);
              auto io_executor = work.get_executor();
              asio::post(io_executor, [handler = std::move(handler), work = std::move(work),
                                       addresses = std::move(addresses)]() mutable {
                std::move(handler)(std::move(addresses));
              });
            });
      },
      asio::use_awaitable);
}

}  // namespace sandbox::proxy
