#include "sandbox/proxy/tunnel.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/std_streams.h"
#include "sandbox/policy/proxy_error.h"

namespace sandbox::proxy {
namespace {

namespace asio = boost::asio;

// A copy buffer that exists only while data flows in bulk: one that keeps filling its buffer
// doubles it up to a limit, so that bulk transfers need fewer system calls.
class RelayBuffer {
 public:
  static constexpr size_t kInitialSize = 8192;
  static constexpr size_t kMaxSize = 256 * 1024;

  std::span<char> get() {
    if (!data_)
      data_ = std::make_unique_for_overwrite<char[]>(size_);
    return {data_.get(), size_};
  }
  void filled(size_t n) {
    if (n == size_ && size_ < kMaxSize) {
      size_ *= 2;
      data_.reset();
    }
  }
  void release() {
    data_.reset();
    size_ = kInitialSize;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = kInitialSize;
};

// What a waiting direction reads into: small, since every open direction holds one, and big
// enough for the messages of a conversation (a request, a TLS handshake record or two).
constexpr size_t kWaitBufferSize = 2048;

struct RelayState {
  RelayFailure failure;
  error_code first_error;
};

// Copies one direction until its end. A direction that has nothing to read waits in a read of
// the small buffer, which spares the system calls of waiting separately and then reading; one
// that fills it goes on reading without waiting into the growing buffer, until a read comes
// back short (nothing more waiting) or finds nothing.
asio::awaitable<error_code> copy_direction(ByteStream& source, ByteStream& destination,
                                           RelayState& state) {
  std::array<char, kWaitBufferSize> waiting;
  RelayBuffer buffer;
  bool drained = true;
  error_code ec;
  for (;;) {
    std::span<char> space;
    size_t n = 0;
    if (drained) {
      space = waiting;
      auto [read_error, got] = co_await source.read_some(space);
      ec = read_error;
      n = got;
    } else {
      space = buffer.get();
      n = source.read_available(space, ec);
      if (ec == asio::error::would_block) {
        buffer.release();
        drained = true;
        continue;
      }
    }
    if (!ec && n == 0) {
      buffer.release();
      ec = co_await destination.shutdown_send();
      if (!ec)
        co_return ec;
    }
    if (!ec) {
      ec = co_await destination.write_all(space.first(n));
      if (!ec) {
        if (!drained)
          buffer.filled(n);
        drained = n < space.size();
        if (drained)
          buffer.release();
        continue;
      }
    }
    // Failed: with kEndsRelay the first failure stops the other direction too.
    if (state.failure == RelayFailure::kEndsRelay) {
      if (!state.first_error)
        state.first_error = ec;
      destination.abort();
      source.abort();
    }
    co_return ec;
  }
}

// The end of a task started with co_spawn, for another task to wait on: its completion
// handler calls finished().
class TaskJoin {
 public:
  explicit TaskJoin(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void finished(std::exception_ptr failure) {
    done_ = true;
    failure_ = std::move(failure);
    if (waiter_) {
      asio::post(executor_, [waiter = std::move(*waiter_)]() mutable { std::move(waiter)(); });
      waiter_.reset();
    }
  }

  // Returns the task's exception, if it ended with one.
  asio::awaitable<std::exception_ptr> wait() {
    if (!done_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
    co_return std::move(failure_);
  }

 private:
  asio::any_io_executor executor_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::optional<asio::any_completion_handler<void()>> waiter_;
};

}  // namespace

asio::awaitable<error_code> relay_streams(ByteStream& first, ByteStream& second,
                                          RelayFailure failure) {
  RelayState state{failure, {}};
  // The first direction runs as a task of its own, the second on this one; both end by
  // themselves (kEndsRelay aborts the streams, which ends the other direction too). This costs
  // less per tunnel than a parallel group, which is built for cancelling its members.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TaskJoin first_direction(executor);
  asio::co_spawn(executor, copy_direction(first, second, state),
                 [&first_direction](std::exception_ptr thrown, error_code) {
                   first_direction.finished(std::move(thrown));
                 });
  std::exception_ptr second_failure;
  try {
    co_await copy_direction(second, first, state);
  } catch (...) {
    second_failure = std::current_exception();
  }
  std::exception_ptr first_failure = co_await first_direction.wait();
  if (first_failure)
    std::rethrow_exception(first_failure);
  if (second_failure)
    std::rethrow_exception(second_failure);
  co_return state.first_error;
}

void report_tunnel_error(const std::string& session_id, const error_code& ec) {
  const policy::ProxyError error{policy::ProxyErrorKind::kRequest, io_error_text(ec)};
  (void)platform::write_standard_error("sandbox: CONNECT tunnel error (session=" + session_id +
                                       "): " + policy::fmt_proxy_error(error) + "\n");
}

asio::awaitable<void> run_connect_tunnel(ByteStream& client, ByteStream& target,
                                         const std::string& session_id) {
  const error_code ec = co_await relay_streams(client, target, RelayFailure::kEndsRelay);
  if (ec)
    report_tunnel_error(session_id, ec);
}

}  // namespace sandbox::proxy
