// A wake-up for tasks of the proxy's one thread: a task waits until another task notifies it.
// Built on a timer that never expires by itself; notify() cancels the wait.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::proxy {

class AsyncEvent {
 public:
  explicit AsyncEvent(const boost::asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Returns after the next notify(), or at once when one came since the last wait; every waiter
  // wakes and checks its own condition again. operation_aborted when the waiting task was
  // cancelled instead.
  boost::asio::awaitable<boost::system::error_code> wait() {
    if (pending_) {
      pending_ = false;
      co_return boost::system::error_code{};
    }
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!pending_)
      co_return boost::asio::error::operation_aborted;
    pending_ = false;
    co_return boost::system::error_code{};
  }

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace sandbox::proxy
