// Read-only memory mapping of a whole file (POSIX implementation in mmap.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/error.h"
#include "platform/file.h"

namespace platform {

// A read-only, private view of a file's bytes; unmapped when released. The file may be closed
// independently, but its owner usually keeps it open for as long as the map lives.
class ReadOnlyMap {
 public:
  ReadOnlyMap() = default;
  ~ReadOnlyMap();
  ReadOnlyMap(ReadOnlyMap&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ReadOnlyMap& operator=(ReadOnlyMap&& other) noexcept;
  ReadOnlyMap(const ReadOnlyMap&) = delete;
  ReadOnlyMap& operator=(const ReadOnlyMap&) = delete;

  // Maps the first `size` bytes of `file`. A size of 0 cannot be mapped (EINVAL): callers that
  // accept empty files check the size first.
  static common::Result<ReadOnlyMap> map(const File& file, uint64_t size);

  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  ReadOnlyMap(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
