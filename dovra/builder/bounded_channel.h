// A bounded first-in first-out channel between one sender and many receivers: a full channel
// blocks the sender, so memory stays flat however fast the sender produces; closing it lets the
// receivers drain what is left and then see the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dovra::builder {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Waits while the channel is full.
  void send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return count_ < slots_.size(); });
    push(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

  // Sends `item` unless the channel is full; a full channel leaves `item` with the caller.
  bool try_send(T& item) {
    std::unique_lock lock(mutex_);
    if (count_ == slots_.size())
      return false;
    push(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits while the channel is empty and open; none once it is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return count_ > 0 || closed_; });
    if (count_ == 0)
      return std::nullopt;
    std::optional<T> item(std::move(slots_[head_]));
    head_ = (head_ + 1) % slots_.size();
    --count_;
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  // Ends sending; receivers still get every item sent before.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }

  size_t capacity() const { return slots_.size(); }

 private:
  void push(T&& item) {
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }

  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

// The sending end: releasing it closes the channel, on every way out of the sender's scope.
template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(BoundedChannel<T>& channel) : channel_(&channel) {}
  ~ChannelSender() { close(); }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;

  void send(T item) { channel_->send(std::move(item)); }
  bool try_send(T& item) { return channel_->try_send(item); }
  void close() {
    if (channel_ != nullptr)
      std::exchange(channel_, nullptr)->close();
  }

 private:
  BoundedChannel<T>* channel_;
};

}  // namespace dovra::builder
