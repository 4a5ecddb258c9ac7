// A one-way channel that carries at most one message, from the proxy child's output reader to
// the launching thread. The receiver waits with a deadline; a message sent after the receiver
// has gone is dropped, and a sender that goes without sending wakes the receiver at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sandbox::runner {

template <typename T>
class StartupChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> message;  // guarded by mutex
    bool sender_gone = false;  // guarded by mutex
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }

    void send(T message) {
      if (!state_)
        return;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->message)
          state_->message = std::move(message);
      }
      close();
    }

   private:
    void close() {
      if (!state_)
        return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The message, or none when the deadline passed or the sender went without one.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, deadline,
                                 [this] { return state_->message || state_->sender_gone; });
      return std::exchange(state_->message, std::nullopt);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace sandbox::runner
