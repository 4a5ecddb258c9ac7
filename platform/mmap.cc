/*
 * Maps the leading bytes of a file read-only and gives the mapping to a move-only object that
 * unmaps it. A null pointer marks an object that owns nothing, so destroying it or assigning to it
 * skips munmap.
 */
#include "platform/mmap.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

namespace platform {

ReadOnlyMap::~ReadOnlyMap() {
  if (data_ != nullptr)
    ::munmap(data_, size_);
}

ReadOnlyMap& ReadOnlyMap::operator=(ReadOnlyMap&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr)
      ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

common::Result<ReadOnlyMap> ReadOnlyMap::map(const File& file, uint64_t size) {
  // The upper bound matters where size_t is narrower than 64 bits: the casts below would cut the
  // size short.
  if (size == 0 || size > std::numeric_limits<size_t>::max())
    return common::fail_errno(EINVAL);
  void* data =
      ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.native_handle(), 0);
  if (data == MAP_FAILED)
    return common::fail_errno(errno);
  return ReadOnlyMap(data, static_cast<size_t>(size));
}

}  // namespace platform
