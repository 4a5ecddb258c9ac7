// The document ids of one n-gram. Most n-grams occur in few documents, so up to four ids live
// inside the list itself; from the fifth id on they move to a heap block whose capacity doubles
// (8, 16, 32, ...).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace dovra::postings {

class PostingList {
 public:
  static constexpr uint32_t kInlineCapacity = 4;

  PostingList() = default;
  explicit PostingList(uint32_t id) : size_(1) { inline_[0] = id; }
  PostingList(PostingList&& other) noexcept { *this = std::move(other); }
  PostingList& operator=(PostingList&& other) noexcept {
    heap_ = std::move(other.heap_);
    std::memcpy(inline_, other.inline_, sizeof inline_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, kInlineCapacity);
    return *this;
  }
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  uint32_t* data() { return heap_ ? heap_.get() : inline_; }
  const uint32_t* data() const { return heap_ ? heap_.get() : inline_; }
  std::span<uint32_t> ids() { return {data(), size_}; }
  std::span<const uint32_t> ids() const { return {data(), size_}; }

  void push_back(uint32_t id) {
    if (size_ == capacity_)
      grow(capacity_ * 2);
    data()[size_++] = id;
  }
  // Makes room for `n` ids in all (used when the count is known up front).
  void reserve(uint32_t n) {
    if (n > capacity_)
      grow(std::bit_ceil(n));
  }
  void append(std::span<const uint32_t> ids) {
    reserve(size_ + static_cast<uint32_t>(ids.size()));
    std::copy(ids.begin(), ids.end(), data() + size_);
    size_ += static_cast<uint32_t>(ids.size());
  }

 private:
  void grow(uint32_t capacity) {
    auto block = std::make_unique_for_overwrite<uint32_t[]>(capacity);
    std::copy(data(), data() + size_, block.get());
    heap_ = std::move(block);
    capacity_ = capacity;
  }

  std::unique_ptr<uint32_t[]> heap_;
  uint32_t inline_[kInlineCapacity];
  uint32_t size_ = 0;
  uint32_t capacity_ = kInlineCapacity;
};

}  // namespace dovra::postings
